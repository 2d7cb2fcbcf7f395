#include "drop/naming.h"

#include <QTest>

class TestNaming : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sanitizeName_data();
    void sanitizeName();
    void sanitizedIsAlwaysSafe_data();
    void sanitizedIsAlwaysSafe();
    void stripDiacriticsKeepsLength_data();
    void stripDiacriticsKeepsLength();
    void uniqueName_data();
    void uniqueName();
    void batchNamesMatchOneByOne_data();
    void batchNamesMatchOneByOne();
};

void TestNaming::sanitizeName_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("spaces and parentheses") << u"Informe Año 2024 (final).pdf"_qs << "Informe_Ano_2024_final_.pdf";
    QTest::newRow("accents and digits") << u"résumé (1).docx"_qs << "resume_1_.docx";
    QTest::newRow("grave and circumflex") << u"Crème brûlée.txt"_qs << "Creme_brulee.txt";
    QTest::newRow("capital cedilla") << u"Ça va.odt"_qs << "Ca_va.odt";
    QTest::newRow("tilde n") << u"ñandú.mp3"_qs << "nandu.mp3";
    QTest::newRow("capital grave not folded") << u"Àlex.txt"_qs << "lex.txt";
    QTest::newRow("sharp s") << u"straße.txt"_qs << "stra_e.txt";
    QTest::newRow("combining accent") << u"cafe\u0301.txt"_qs << "cafe_.txt";
    QTest::newRow("blanks then dotfile") << u"  .bashrc"_qs << "bashrc";
    QTest::newRow("inner doubled separators") << u"_draft__v2.txt"_qs << "draft__v2.txt";
    QTest::newRow("leading dash") << u"-rf.txt"_qs << "rf.txt";
    QTest::newRow("trailing dots") << u"file..."_qs << "file";
    QTest::newRow("separator before extension") << u"Año-Nuevo_.txt"_qs << "Ano-Nuevo_.txt";
    QTest::newRow("emoji") << u"\U0001F4F7 foto.png"_qs << "foto.png";
    QTest::newRow("only disallowed") << u"???"_qs << "archivo";
    QTest::newRow("empty") << QString() << "archivo";
    QTest::newRow("note name") << u"nota_093005.txt"_qs << "nota_093005.txt";
    QTest::newRow("cap drops extension") << QString(130, u'a') + u".pdf"_qs << QString(120, u'a');
    QTest::newRow("cap keeps trailing separator") << QString(119, u'a') + u" b"_qs
                                                  << QString(119, u'a') + u"_"_qs;
    // A surrogate pair and the lone surrogates around it make one run.
    QTest::newRow("lone and paired surrogates")
        << u"a"_qs + QChar(0xD800) + QChar(0xD83D) + QChar(0xDCF7) + QChar(0xDC00) + u"b"_qs
        << "a_b";
    // A local name's bytes that are not UTF-8, as the lone surrogates that keep them.
    QTest::newRow("bytes of a name not in UTF-8")
        << u"caf"_qs + QChar(0xDCE9) + u"."_qs + QChar(0xDCFF) + QChar(0xDC80) + u"txt"_qs << "caf_._txt";
    QTest::newRow("emoji between letters") << u"a\U0001F600\U0001F600b"_qs << "a_b";
    QTest::newRow("combining marks only") << u"\u0301\u0308"_qs << "archivo";
    QTest::newRow("decomposed tilde") << u"an\u0303o.txt"_qs << "an_o.txt";
    QTest::newRow("folded letters keep cap") << QString(125, QChar(0x00E9)) << QString(120, u'e');
    QTest::newRow("slashes") << u"a/b\\c"_qs << "a_b_c";
}

void TestNaming::sanitizeName()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(naming::sanitizeName(input), expected);
}

void TestNaming::sanitizedIsAlwaysSafe_data()
{
    QTest::addColumn<QString>("input");
    QTest::newRow("separators only") << u"._-._-"_qs;
    QTest::newRow("long disallowed") << QString(5000, QChar(0x4E2D));
    QTest::newRow("mixed") << u"..Ärger über Öl..."_qs;
}

void TestNaming::sanitizedIsAlwaysSafe()
{
    QFETCH(QString, input);
    const QString out = naming::sanitizeName(input);
    QVERIFY(!out.isEmpty());
    QVERIFY(out.size() <= naming::maxNameLength);
    for (QChar c : out)
        QVERIFY(c.isLetterOrNumber() ? c.unicode() < 128 : QStringLiteral("._-").contains(c));
    QVERIFY(!QStringLiteral("._-").contains(out.front()));
}

void TestNaming::stripDiacriticsKeepsLength_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("table") << u"áéíóúüñÁÉÍÓÚÜÑàèìòùâêîôûçÇ"_qs << "aeiouunAEIOUUNaeiouaeioucC";
    QTest::newRow("outside the table") << u"ÀÈÂäöëßæø"_qs << u"ÀÈÂäöëßæø"_qs;
    QTest::newRow("pair kept whole") << u"é\U0001F4F7é"_qs << u"e\U0001F4F7e"_qs;
    QTest::newRow("lone high surrogate")
        << QString(QChar(0xD800)) + u"ñ"_qs << QString(QChar(0xD800)) + u"n"_qs;
}

void TestNaming::stripDiacriticsKeepsLength()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(naming::_stripDiacritics(input), expected);
}

void TestNaming::uniqueName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");

    QTest::newRow("free") << "foto.jpg" << QStringList{} << "foto.jpg";
    QTest::newRow("taken") << "foto.jpg" << QStringList{"foto.jpg"} << "foto_1.jpg";
    QTest::newRow("first suffix taken") << "foto.jpg" << QStringList{"foto.jpg", "foto_1.jpg"} << "foto_2.jpg";
    QTest::newRow("gap filled from 1") << "foto.jpg" << QStringList{"foto.jpg", "foto_2.jpg"} << "foto_1.jpg";
    QTest::newRow("case-sensitive") << "foto.jpg" << QStringList{"Foto.jpg"} << "foto.jpg";
    QTest::newRow("short") << "a.b" << QStringList{"a.b", "a_1.b", "a_2.b"} << "a_3.b";
    QTest::newRow("double extension") << "archive.tar.gz" << QStringList{"archive.tar.gz"} << "archive.tar_1.gz";
    QTest::newRow("no dot") << "Makefile" << QStringList{"Makefile"} << "Makefile_1";
    QTest::newRow("leading dot only") << ".env" << QStringList{".env"} << ".env_1";
    QTest::newRow("trailing dot") << "name." << QStringList{"name."} << "name._1";
    QTest::newRow("past the cap") << QString(116, u'a') + ".pdf" << QStringList{QString(116, u'a') + ".pdf"}
                                  << QString(116, u'a') + "_1.pdf";
    QStringList many{"x.txt"};
    for (int i = 1; i < 1000; ++i)
        many << QStringLiteral("x_%1.txt").arg(i);
    QTest::newRow("thousandth") << "x.txt" << many << "x_1000.txt";
}

void TestNaming::uniqueName()
{
    QFETCH(QString, name);
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);
    const QSet<QString> set(taken.begin(), taken.end());
    QCOMPARE(naming::uniqueName(name, set), expected);
}

void TestNaming::batchNamesMatchOneByOne_data()
{
    QTest::addColumn<QStringList>("folder");
    QTest::addColumn<QStringList>("batch");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("same name thrice") << QStringList{} << QStringList{"a.txt", "a.txt", "a.txt"}
                                      << QStringList{"a.txt", "a_1.txt", "a_2.txt"};
    QTest::newRow("gaps in the folder") << QStringList{"a.txt", "a_2.txt", "a_4.txt"}
                                        << QStringList{"a.txt", "a.txt", "a.txt", "a.txt"}
                                        << QStringList{"a_1.txt", "a_3.txt", "a_5.txt", "a_6.txt"};
    // A later file may take the name an earlier one's suffix would reach next.
    QTest::newRow("suffixed name in the batch") << QStringList{"a.txt"}
                                                << QStringList{"a.txt", "a_2.txt", "a.txt", "a_1.txt"}
                                                << QStringList{"a_1.txt", "a_2.txt", "a_3.txt", "a_1_1.txt"};
    QTest::newRow("two names interleaved") << QStringList{"b"} << QStringList{"a", "b", "a", "b", "a"}
                                           << QStringList{"a", "b_1", "a_1", "b_2", "a_2"};
}

void TestNaming::batchNamesMatchOneByOne()
{
    QFETCH(QStringList, folder);
    QFETCH(QStringList, batch);
    QFETCH(QStringList, expected);
    naming::UniqueNames names(QSet<QString>(folder.begin(), folder.end()));
    QStringList chosen;
    for (const QString &name : batch)
        chosen << names.take(name);
    QCOMPARE(chosen, expected);

    // The same as uniqueName against a growing set.
    QSet<QString> taken(folder.begin(), folder.end());
    QStringList oneByOne;
    for (const QString &name : batch) {
        oneByOne << naming::uniqueName(name, taken);
        taken.insert(oneByOne.last());
    }
    QCOMPARE(chosen, oneByOne);
}

QTEST_APPLESS_MAIN(TestNaming)
#include "test_naming.moc"
