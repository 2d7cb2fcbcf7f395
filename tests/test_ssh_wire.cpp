#include "base/errors.h"
#include "ssh/wire.h"

#include <QTest>

#include <functional>

using ssh::Reader;
using ssh::Writer;

class TestSshWire : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void encodings_data();
    void encodings();
    void mpint_data();
    void mpint();
    void mpintDecoding_data();
    void mpintDecoding();
    void nameList_data();
    void nameList();
    void malformed_data();
    void malformed();
    void stringIsAViewOfTheInput();
};

using Read = std::function<void(Reader &)>;

// RFC 4251 section 5 examples and the fixed-width encodings.
void TestSshWire::encodings_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("byte") << Writer().byte(0xab).take() << QByteArray::fromHex("ab");
    QTest::newRow("boolean") << Writer().boolean(true).boolean(false).take() << QByteArray::fromHex("0100");
    QTest::newRow("uint32") << Writer().uint32(0x29b7f4aa).take() << QByteArray::fromHex("29b7f4aa");
    QTest::newRow("uint64") << Writer().uint64(0x0102030405060708ull).take()
                            << QByteArray::fromHex("0102030405060708");
    QTest::newRow("string testing") << Writer().string("testing").take()
                                    << QByteArray::fromHex("0000000774657374696e67");
    QTest::newRow("empty string") << Writer().string("").take() << QByteArray::fromHex("00000000");
    QTest::newRow("raw") << Writer().raw("ab").uint32(1).take() << QByteArray::fromHex("616200000001");
}

void TestSshWire::encodings()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    QCOMPARE(encoded.toHex(), expected.toHex());
}

// RFC 4251 section 5 mpint examples, plus the padding and zero-stripping rules.
void TestSshWire::mpint_data()
{
    QTest::addColumn<QByteArray>("magnitude");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("zero, empty") << QByteArray() << QByteArray::fromHex("00000000");
    QTest::newRow("zero, leading zeros") << QByteArray::fromHex("0000") << QByteArray::fromHex("00000000");
    QTest::newRow("9a378f9b2e332a7") << QByteArray::fromHex("09a378f9b2e332a7")
                                     << QByteArray::fromHex("0000000809a378f9b2e332a7");
    QTest::newRow("80, top bit set") << QByteArray::fromHex("80") << QByteArray::fromHex("000000020080");
    QTest::newRow("ff, top bit set") << QByteArray::fromHex("ff") << QByteArray::fromHex("0000000200ff");
    QTest::newRow("7f, top bit clear") << QByteArray::fromHex("7f") << QByteArray::fromHex("000000017f");
    QTest::newRow("leading zeros dropped, then padded")
        << QByteArray::fromHex("000000c0ffee") << QByteArray::fromHex("0000000400c0ffee");
    QTest::newRow("leading zeros dropped") << QByteArray::fromHex("00000102") << QByteArray::fromHex("000000020102");
}

void TestSshWire::mpint()
{
    QFETCH(QByteArray, magnitude);
    QFETCH(QByteArray, expected);
    const QByteArray encoded = Writer().mpint(magnitude).take();
    QCOMPARE(encoded.toHex(), expected.toHex());

    // Reading back gives the magnitude without leading zeros.
    Reader r(encoded);
    QByteArray stripped = magnitude;
    while (stripped.startsWith('\0'))
        stripped.remove(0, 1);
    QCOMPARE(r.mpint().toByteArray().toHex(), stripped.toHex());
    QVERIFY(r.atEnd());
}

// What a peer may send: redundant zero bytes are tolerated, negatives are not.
void TestSshWire::mpintDecoding_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("magnitude");
    QTest::addColumn<bool>("valid");

    QTest::newRow("zero") << QByteArray::fromHex("00000000") << QByteArray() << true;
    QTest::newRow("redundant zeros") << QByteArray::fromHex("00000003000001") << QByteArray::fromHex("01") << true;
    QTest::newRow("single zero byte") << QByteArray::fromHex("0000000100") << QByteArray() << true;
    QTest::newRow("-1234 (RFC 4251)") << QByteArray::fromHex("00000002edcc") << QByteArray() << false;
    QTest::newRow("-deadbeef (RFC 4251)") << QByteArray::fromHex("00000005ff21524111") << QByteArray() << false;
    QTest::newRow("80 without pad") << QByteArray::fromHex("0000000180") << QByteArray() << false;
}

void TestSshWire::mpintDecoding()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, magnitude);
    QFETCH(bool, valid);
    Reader r(encoded);
    if (!valid) {
        QVERIFY_THROWS_EXCEPTION(ProtocolError, r.mpint());
        return;
    }
    QCOMPARE(r.mpint().toByteArray().toHex(), magnitude.toHex());
    QVERIFY(r.atEnd());
}

void TestSshWire::nameList_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QList<QByteArray>>("names");

    QTest::newRow("empty (RFC 4251)") << QByteArray::fromHex("00000000") << QList<QByteArray>{};
    QTest::newRow("zlib (RFC 4251)") << QByteArray::fromHex("000000047a6c6962") << QList<QByteArray>{"zlib"};
    QTest::newRow("zlib,none (RFC 4251)") << QByteArray::fromHex("000000097a6c69622c6e6f6e65")
                                          << QList<QByteArray>{"zlib", "none"};
    QTest::newRow("three") << Writer().string("aes128-ctr,hmac-sha1,x@example.com").take()
                           << QList<QByteArray>{"aes128-ctr", "hmac-sha1", "x@example.com"};
}

void TestSshWire::nameList()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QList<QByteArray>, names);
    QCOMPARE(Writer().nameList(names).take().toHex(), encoded.toHex());
    Reader r(encoded);
    QCOMPARE(r.nameList(), names);
    QVERIFY(r.atEnd());
}

// Every read past the end or with a hostile length throws instead of reading
// out of bounds or allocating.
void TestSshWire::malformed_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Read>("read");

    QTest::newRow("byte of nothing") << QByteArray() << Read([](Reader &r) { r.byte(); });
    QTest::newRow("boolean of nothing") << QByteArray() << Read([](Reader &r) { r.boolean(); });
    QTest::newRow("uint32 of 3 bytes") << QByteArray::fromHex("010203") << Read([](Reader &r) { r.uint32(); });
    QTest::newRow("uint64 of 7 bytes") << QByteArray::fromHex("01020304050607")
                                       << Read([](Reader &r) { r.uint64(); });
    QTest::newRow("string, truncated length") << QByteArray::fromHex("000000")
                                              << Read([](Reader &r) { r.string(); });
    QTest::newRow("string, one byte short") << QByteArray::fromHex("00000004616263")
                                            << Read([](Reader &r) { r.string(); });
    QTest::newRow("string, length 2^32-1") << QByteArray::fromHex("ffffffff616263")
                                           << Read([](Reader &r) { r.string(); });
    QTest::newRow("string, length 2^31") << QByteArray::fromHex("80000000616263")
                                         << Read([](Reader &r) { r.string(); });
    QTest::newRow("mpint, length 2^32-1") << QByteArray::fromHex("ffffffff01")
                                          << Read([](Reader &r) { r.mpint(); });
    QTest::newRow("name-list, truncated") << QByteArray::fromHex("0000000a7a6c6962")
                                          << Read([](Reader &r) { r.nameList(); });
    QTest::newRow("name-list, empty name") << Writer().string("a,,b").take()
                                           << Read([](Reader &r) { r.nameList(); });
    QTest::newRow("name-list, trailing comma") << Writer().string("a,").take()
                                               << Read([](Reader &r) { r.nameList(); });
    QTest::newRow("raw past end") << QByteArray("abc") << Read([](Reader &r) { r.raw(4); });
    QTest::newRow("raw negative") << QByteArray("abc") << Read([](Reader &r) { r.raw(-1); });
    QTest::newRow("second read past end") << QByteArray::fromHex("0000000001")
                                          << Read([](Reader &r) { r.uint32(); r.uint32(); });
}

void TestSshWire::malformed()
{
    QFETCH(QByteArray, input);
    QFETCH(Read, read);
    Reader r(input);
    QVERIFY_THROWS_EXCEPTION(ProtocolError, read(r));
}

void TestSshWire::stringIsAViewOfTheInput()
{
    const QByteArray packet = Writer().byte(5).string("abc").uint32(7).boolean(true).uint64(9).take();
    Reader r(packet);
    QCOMPARE(r.byte(), quint8(5));
    const QByteArrayView s = r.string();
    QCOMPARE(s, QByteArrayView("abc"));
    QCOMPARE(s.data(), packet.constData() + 5);
    QCOMPARE(r.rest().size(), 4 + 1 + 8);
    QCOMPARE(r.uint32(), 7u);
    QCOMPARE(r.boolean(), true);
    QCOMPARE(r.uint64(), 9ull);
    QVERIFY(r.atEnd());
}

QTEST_APPLESS_MAIN(TestSshWire)
#include "test_ssh_wire.moc"
