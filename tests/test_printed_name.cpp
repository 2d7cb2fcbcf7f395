#include "printed_name.h"

#include <QTest>

class TestPrintedName : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nameOnOneHarmlessLine_data();
    void nameOnOneHarmlessLine();
};

void TestPrintedName::nameOnOneHarmlessLine_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("printed");
    QTest::newRow("plain accented") << QStringLiteral("Año nuevo ñandú.txt") << QStringLiteral("Año nuevo ñandú.txt");
    QTest::newRow("emoji") << QStringLiteral("\U0001F480.png") << QStringLiteral("\U0001F480.png");
    QTest::newRow("forged entry") << QStringLiteral("fake\t2000-01-01 00:00:00\nspoof.txt")
                                  << QStringLiteral("fake\\t2000-01-01 00:00:00\\nspoof.txt");
    QTest::newRow("carriage return") << QStringLiteral("a\rb") << QStringLiteral("a\\rb");
    QTest::newRow("colour") << QStringLiteral("\x1b[31mrojo") << QStringLiteral("\\x1b[31mrojo");
    QTest::newRow("window title and bell") << QStringLiteral("\x1b]0;hola\a.txt") << QStringLiteral("\\x1b]0;hola\\a.txt");
    QTest::newRow("other C0") << QString(QChar(0x01)) + QChar(0x1f) << QStringLiteral("\\x01\\x1f");
    QTest::newRow("NUL") << QString(QChar(0)) << QStringLiteral("\\x00");
    QTest::newRow("backslash") << QStringLiteral("a\\nb") << QStringLiteral("a\\\\nb");
    QTest::newRow("DEL") << QStringLiteral("a\x7f") << QStringLiteral("a\\x7f");
    QTest::newRow("C1 CSI") << QStringLiteral("a\u009b31m") << QStringLiteral("a\\u009b31m");
    QTest::newRow("right-to-left override") << QStringLiteral("foto\u202Egpj.exe") << QStringLiteral("foto\\u202egpj.exe");
    QTest::newRow("isolates and marks") << QStringLiteral("\u2066\u2069\u200f") << QStringLiteral("\\u2066\\u2069\\u200f");
    QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a\\u2028b");
    QTest::newRow("half a character") << QString(QChar(0xD83D)) + "x" << QStringLiteral("\\ud83dx");
}

void TestPrintedName::nameOnOneHarmlessLine()
{
    QFETCH(QString, name);
    QFETCH(QString, printed);
    QCOMPARE(printedName(name), printed);
}

QTEST_GUILESS_MAIN(TestPrintedName)
#include "test_printed_name.moc"
