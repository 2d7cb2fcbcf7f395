/*
 * Checks the white-space and integer-reading helpers of the text namespace with Qt Test. Qt Test
 * runs each function ending in _data first to fill a table, then calls the slot of the same name
 * once per row, where QFETCH picks up the columns by name and type. Column names and types must
 * therefore match in both halves of a pair. The rows share no state, so their order does not
 * matter.
 */
#include "base/text.h"

#include <QTest>

class TestText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void whiteSpaceSet_data();
    void whiteSpaceSet();
    void trimmedKeepsInnerSpace();
    void readInteger_data();
    void readInteger();
};

void TestText::whiteSpaceSet_data()
{
    QTest::addColumn<char16_t>("unit");
    QTest::addColumn<bool>("trimmable");

    // The run U+2000 to U+200A is sampled at both ends and once in the middle; the kept list below
    // probes just outside, for example U+200B.
    const char16_t trimmable[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                  0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                  0x3000, 0xFEFF};
    for (char16_t u : trimmable)
        QTest::addRow("U+%04X", unsigned(u)) << u << true;
    // U+200B and U+180E are not in the set; neither are the visible neighbours.
    const char16_t kept[] = {0x08, 0x0E, 0x1F, 0x21, 0x180E, 0x200B, 0x2027, 0x202A, 0x3001, 'a'};
    for (char16_t u : kept)
        QTest::addRow("U+%04X", unsigned(u)) << u << false;
}

void TestText::whiteSpaceSet()
{
    QFETCH(char16_t, unit);
    QFETCH(bool, trimmable);
    const QString c(QChar{unit});
    const QString padded = c + QStringLiteral("x") + c;
    QCOMPARE(text::isTrimmable(QChar(unit)), trimmable);
    // The unit sits on both sides of the x, so trimming must work at both ends; a unit outside the
    // set must leave the string unchanged.
    QCOMPARE(text::trimmed(padded), trimmable ? QStringLiteral("x") : padded);
    QCOMPARE(text::isBlank(c + c), trimmable);
}

void TestText::trimmedKeepsInnerSpace()
{
    // QString::trimmed keeps U+FEFF, so the two differ here.
    const QString s = QStringLiteral("\uFEFF\u00A0 hola\n mundo \u3000");
    // U+FEFF, U+00A0 and a space go from the front, a space and U+3000 from the back, while the
    // newline between the words stays.
    QCOMPARE(text::trimmed(s), QStringLiteral("hola\n mundo"));
    QVERIFY(s.trimmed() != text::trimmed(s));
    QVERIFY(text::isBlank(QString()));
    QVERIFY(!text::isBlank(QStringLiteral("\u200B")));
}

void TestText::readInteger_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("reads");
    QTest::addColumn<qint64>("value");

    QTest::newRow("plain") << "2222" << true << qint64(2222);
    QTest::newRow("spaces around") << " \t2222\u3000" << true << qint64(2222);
    QTest::newRow("plus") << "+2222" << true << qint64(2222);
    QTest::newRow("minus") << "-17" << true << qint64(-17);
    // Leading zeros do not mean octal: 0022 reads as 22, not 18.
    QTest::newRow("leading zeros") << "0022" << true << qint64(22);
    QTest::newRow("hex") << "0x16" << true << qint64(22);
    QTest::newRow("hex upper") << "0XfF" << true << qint64(255);
    QTest::newRow("negative hex") << "-0x10" << true << qint64(-16);
    QTest::newRow("zero") << "0" << true << qint64(0);
    QTest::newRow("max") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
    // The magnitude 9223372036854775808 does not fit in a positive qint64, so parsing it as signed
    // and then negating would fail here.
    QTest::newRow("min") << "-9223372036854775808" << true << std::numeric_limits<qint64>::min();
    QTest::newRow("hex max") << "0x7fffffffffffffff" << true << std::numeric_limits<qint64>::max();
    QTest::newRow("overflow") << "9223372036854775808" << false << qint64(0);
    QTest::newRow("underflow") << "-9223372036854775809" << false << qint64(0);
    // This is 2^63, one above the maximum; it must be rejected, not wrapped to the minimum.
    QTest::newRow("hex overflow") << "0x8000000000000000" << false << qint64(0);
    QTest::newRow("huge") << "99999999999999999999999" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("blank") << "   " << false << qint64(0);
    QTest::newRow("letters") << "abc" << false << qint64(0);
    QTest::newRow("sign only") << "+" << false << qint64(0);
    QTest::newRow("two signs") << "+-1" << false << qint64(0);
    QTest::newRow("space after sign") << "+ 1" << false << qint64(0);
    QTest::newRow("inner space") << "22 22" << false << qint64(0);
    QTest::newRow("prefix only") << "0x" << false << qint64(0);
    QTest::newRow("hex digits without prefix") << "1f" << false << qint64(0);
    QTest::newRow("decimal point") << "22.0" << false << qint64(0);
    QTest::newRow("trailing garbage") << "22abc" << false << qint64(0);
    QTest::newRow("arabic-indic digits") << "\u0662\u0662" << false << qint64(0);
    QTest::newRow("zero width space") << "\u200B22" << false << qint64(0);
}

void TestText::readInteger()
{
    QFETCH(QString, input);
    QFETCH(bool, reads);
    QFETCH(qint64, value);
    const std::optional<qint64> got = text::readInteger(input);
    // A mismatch leaves the function here, so the dereference below only happens when a value is
    // present. In rejected rows the value column is just filler.
    QCOMPARE(got.has_value(), reads);
    if (reads)
        QCOMPARE(*got, value);
}

QTEST_APPLESS_MAIN(TestText)
#include "test_text.moc"
