// Packet ciphers, MACs and key derivation against published known answers.
#include "ssh/cipher.h"
#include "base/errors.h"
#include "ssh/host_key.h"
#include "ssh/kex.h"
#include "ssh/mac.h"
#include "ssh/random.h"

#include <QTest>
#include <QtEndian>

#include <openssl/evp.h>

namespace {

// Vectors are typed as hex text so they can be held against the published tables. fromHex skips
// characters that are not hex digits, so a mistyped letter shortens the result instead of raising
// an error.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// Works for key exchange, cipher and MAC tables alike, since it needs nothing from Method but a
// name. The order of the input is kept, which lets methodTables() check order and content in one
// comparison.
template<typename Method>
QList<QByteArray> names(const QList<const Method *> &methods)
{
    QList<QByteArray> out;
    for (const Method *m : methods)
        out.append(m->name);
    return out;
}

// NIST SP 800-38A F.2 / F.5: the four-block plaintext shared by all examples.
const char sp800Plain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

} // namespace

// QtTest runs the private slots in the order they are declared. A slot ending in _data runs before
// its partner and fills a table; the partner is then called once per row and reads the columns
// back by name with QFETCH, so column names and types must agree in both. A failed QCOMPARE or
// QVERIFY returns from the slot at once.
class TestSshCrypto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void methodTables();
    void cipherKnownAnswer_data();
    void cipherKnownAnswer();
    void cipherRefusesWrongKeySize();
    void macKnownAnswer_data();
    void macKnownAnswer();
    void macRejectsTampering();
    void deriveKey_data();
    void deriveKey();
    void randomBytes();
};

// The transport offers these lists as they are, so the order is the contract.
void TestSshCrypto::methodTables()
{
    // The whole list is compared, so adding, removing or moving a method fails here until the
    // expected list is changed too.
    QCOMPARE(names(ssh::kexMethods()),
             (QList<QByteArray>{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521",
                                "ecdh-sha2-nistp384", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256",
                                "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                                "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"}));
    QCOMPARE(ssh::hostKeyAlgorithms(),
             (QList<QByteArray>{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp521",
                                "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256"}));
    QCOMPARE(names(ssh::cipherMethods()),
             (QList<QByteArray>{"aes128-ctr", "aes128-cbc", "aes256-ctr", "aes256-cbc"}));
    QCOMPARE(names(ssh::macMethods()),
             (QList<QByteArray>{"hmac-sha2-256-96", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
                                "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512",
                                "hmac-md5"}));

    // Looking up a listed name must give back the very same table entry; the pointers are
    // compared, not the contents.
    for (const ssh::KexMethod *m : ssh::kexMethods()) {
        QCOMPARE(ssh::findKex(m->name), m);
        const QByteArrayView name(m->name);
        // The digest size follows from the name, and the suffix is tested first. For example,
        // ecdh-sha2-nistp521 gives 64 (SHA-512), ecdh-sha2-nistp384 gives 48,
        // diffie-hellman-group14-sha1 gives 20, and curve25519-sha256 falls through to 32.
        const int expected = name.endsWith("sha1") ? 20 : name.contains("521") ? 64 : name.contains("384") ? 48 : 32;
        QCOMPARE(EVP_MD_get_size(m->hash()), expected);
    }
    for (const ssh::CipherMethod *m : ssh::cipherMethods()) {
        QCOMPARE(ssh::findCipher(m->name), m);
        QCOMPARE(m->keySize, QByteArrayView(m->name).startsWith("aes256") ? 32 : 16);
        // AES has a 16-byte block whatever the key length. The IV is one block in both modes: the
        // first chaining value for CBC, the first counter block for CTR.
        QCOMPARE(m->ivSize, 16);
        QCOMPARE(m->blockSize, 16);
    }
    // The rows match macMethods() by position. The list comparison above has already fixed both
    // length and order, so the loop cannot run past the eight rows. The -96 methods keep the full
    // key of 32 or 64 bytes and shorten only the tag, to 96 / 8 = 12 bytes.
    struct MacShape { int key, tag; bool etm; };
    const MacShape shapes[] = {{32, 12, false}, {64, 12, false}, {32, 32, true}, {64, 64, true},
                               {20, 20, false}, {32, 32, false}, {64, 64, false}, {16, 16, false}};
    for (int i = 0; i < ssh::macMethods().size(); ++i) {
        const ssh::MacMethod *m = ssh::macMethods()[i];
        QCOMPARE(ssh::findMac(m->name), m);
        QCOMPARE(m->keySize, shapes[i].key);
        QCOMPARE(m->tagSize, shapes[i].tag);
        QCOMPARE(m->encryptThenMac, shapes[i].etm);
        // The created object must report the same tag size as its table entry, because callers
        // size their buffers from the table.
        QCOMPARE(m->create(QByteArray(m->keySize, 'k'))->tagSize(), m->tagSize);
    }
    QCOMPARE(ssh::findKex("diffie-hellman-group16-sha512"), nullptr);
    QCOMPARE(ssh::findCipher("aes128-gcm@openssh.com"), nullptr);
    QCOMPARE(ssh::findMac("hmac-sha2-256-etm"), nullptr);
}

// Each row encrypts the same plaintext, sp800Plain, so only method, key, IV and result are stored.
void TestSshCrypto::cipherKnownAnswer_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("ciphertext");

    const QByteArray key128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const QByteArray key256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const QByteArray cbcIv = hex("000102030405060708090a0b0c0d0e0f");
    // The counter block ends in ff, so the step to the second block already carries into the next
    // byte: fcfdfeff becomes fcfdff00. An implementation that counts in the last byte alone fails
    // from block two on.
    const QByteArray ctrIv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    QTest::newRow("F.2.1 CBC-AES128") << QByteArray("aes128-cbc") << key128 << cbcIv
                                      << hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    QTest::newRow("F.2.5 CBC-AES256") << QByteArray("aes256-cbc") << key256 << cbcIv
                                      << hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    QTest::newRow("F.5.1 CTR-AES128") << QByteArray("aes128-ctr") << key128 << ctrIv
                                      << hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                                             "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
    QTest::newRow("F.5.5 CTR-AES256") << QByteArray("aes256-ctr") << key256 << ctrIv
                                      << hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                             "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
}

// Every split of the four blocks across two apply() calls must give the same
// result as the published single run: the counter or chaining value carries over.
void TestSshCrypto::cipherKnownAnswer()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, ciphertext);
    const ssh::CipherMethod *m = ssh::findCipher(method);
    // Stops the row here if the method is unknown, before m is dereferenced below.
    QVERIFY(m);
    const QByteArray plain = hex(sp800Plain);

    // The split runs through 0, 16, 32, 48 and 64, staying on block boundaries. At 0 and 64 one of
    // the two calls gets a length of zero, which must leave the cipher state as it was.
    for (int split = 0; split <= 64; split += 16) {
        // A new copy for each round: data() detaches buf from plain, so working in place leaves
        // the reference plaintext alone. The pointer stays good because buf is not resized or
        // changed in any other way afterwards.
        QByteArray buf = plain;
        auto *p = reinterpret_cast<quint8 *>(buf.data());
        // The last argument picks the direction, true for encryption. Each direction gets its own
        // object, so both start from the original IV.
        const auto enc = m->create(key, iv, true);
        enc->apply(p, split);
        enc->apply(p + split, 64 - split);
        QCOMPARE(buf.toHex(), ciphertext.toHex());

        const auto dec = m->create(key, iv, false);
        // Decryption works on the ciphertext left in buf and cuts it the other way round: with
        // split 16, encryption runs 16 + 48 bytes and decryption 48 + 16. The two directions
        // therefore do not depend on equal packet boundaries.
        dec->apply(p, 64 - split);
        dec->apply(p + 64 - split, split);
        QCOMPARE(buf.toHex(), plain.toHex());
    }
}

void TestSshCrypto::cipherRefusesWrongKeySize()
{
    const ssh::CipherMethod *m = ssh::findCipher("aes256-ctr");
    // Each call has one wrong argument: first a 16-byte key where 32 are needed, then a correct
    // key with an IV of 8 bytes instead of 16. Both lengths must be checked in create(), before
    // any data is processed.
    QVERIFY_THROWS_EXCEPTION(Error, m->create(QByteArray(16, 'k'), QByteArray(16, 'i'), true));
    QVERIFY_THROWS_EXCEPTION(Error, m->create(QByteArray(32, 'k'), QByteArray(8, 'i'), true));
}

void TestSshCrypto::macKnownAnswer_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("full"); // the published HMAC, before truncation

    struct Case { const char *name; QByteArray key, data; };
    // Key lengths here differ from the keySize in the method table, so create() has to accept any
    // of them. The 131-byte key of TC6 is longer than the block of SHA-256 (64) and of SHA-512
    // (128), which makes HMAC hash the key first.
    const Case rfc4231[] = {
        {"TC1", QByteArray(20, '\x0b'), "Hi There"},
        {"TC2", "Jefe", "what do ya want for nothing?"},
        {"TC3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd')},
        {"TC6", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"},
    };
    // Entry i belongs to rfc4231[i], here and in sha512 below; a new case needs a value in both
    // arrays and a higher loop bound.
    const char *sha256[] = {
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
    };
    const char *sha512[] = {
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
        "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
        "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
        "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
        "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
        "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
    };
    for (int i = 0; i < 4; ++i) {
        const Case &c = rfc4231[i];
        // The three variants share one published value. The -96 form keeps its first 12 bytes, and
        // the etm form computes the same HMAC, since encrypt-then-MAC changes what the transport
        // feeds in and not the function. With both hashes this makes 4 x 6 = 24 rows.
        for (const char *name : {"hmac-sha2-256", "hmac-sha2-256-96", "hmac-sha2-256-etm@openssh.com"})
            QTest::addRow("RFC 4231 %s %s", c.name, name) << QByteArray(name) << c.key << c.data << hex(sha256[i]);
        for (const char *name : {"hmac-sha2-512", "hmac-sha2-512-96", "hmac-sha2-512-etm@openssh.com"})
            QTest::addRow("RFC 4231 %s %s", c.name, name) << QByteArray(name) << c.key << c.data << hex(sha512[i]);
    }
    // RFC 4231 test case 5 publishes only a truncated value: its first 12 bytes are all -96 needs.
    QTest::newRow("RFC 4231 TC5 hmac-sha2-256-96") << QByteArray("hmac-sha2-256-96") << QByteArray(20, '\x0c')
                                                   << QByteArray("Test With Truncation")
                                                   << hex("a3b6167473100ee06e0c796c2955552b");
    QTest::newRow("RFC 4231 TC5 hmac-sha2-512-96") << QByteArray("hmac-sha2-512-96") << QByteArray(20, '\x0c')
                                                   << QByteArray("Test With Truncation")
                                                   << hex("415fad6271580a531d4179bc891d87a6");

    const QByteArray large = "Test Using Larger Than Block-Size Key - Hash Key First";
    QTest::newRow("RFC 2202 SHA-1 1") << QByteArray("hmac-sha1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                                      << hex("b617318655057264e28bc0b6fb378c8ef146be00");
    QTest::newRow("RFC 2202 SHA-1 2") << QByteArray("hmac-sha1") << QByteArray("Jefe")
                                      << QByteArray("what do ya want for nothing?")
                                      << hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    QTest::newRow("RFC 2202 SHA-1 3") << QByteArray("hmac-sha1") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                                      << hex("125d7342b9ac11cd91a39af48aa17b4f63f175d3");
    // The 80-byte key is above the 64-byte block of SHA-1 and MD5, so this row and the last MD5
    // row cover the path where the key is hashed first.
    QTest::newRow("RFC 2202 SHA-1 6") << QByteArray("hmac-sha1") << QByteArray(80, '\xaa') << large
                                      << hex("aa4ae5e15272d00e95705637ce8a3b55ed402112");
    // The MD5 vectors use 16-byte keys where the SHA-1 ones use 20, so the rows cannot be copied
    // from one hash to the other.
    QTest::newRow("RFC 2202 MD5 1") << QByteArray("hmac-md5") << QByteArray(16, '\x0b') << QByteArray("Hi There")
                                    << hex("9294727a3638bb1c13f48ef8158bfc9d");
    QTest::newRow("RFC 2202 MD5 2") << QByteArray("hmac-md5") << QByteArray("Jefe")
                                    << QByteArray("what do ya want for nothing?")
                                    << hex("750c783e6ab0b503eaa86e310a5db738");
    QTest::newRow("RFC 2202 MD5 3") << QByteArray("hmac-md5") << QByteArray(16, '\xaa') << QByteArray(50, '\xdd')
                                    << hex("56be34521d144c88dbb8c733f0e8b3f6");
    QTest::newRow("RFC 2202 MD5 6") << QByteArray("hmac-md5") << QByteArray(80, '\xaa') << large
                                    << hex("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

// The MAC covers uint32(sequence) || data, so the published message is split:
// its first four bytes become the sequence number, the rest the data.
void TestSshCrypto::macKnownAnswer()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, full);
    const ssh::MacMethod *m = ssh::findMac(method);
    QVERIFY(m);
    const auto mac = m->create(key);
    // For "Hi There" the sequence becomes 0x48692054 ("Hi T") and the data "here". Reading
    // big-endian makes compute() put the same four bytes back in front. Every message in the table
    // must therefore have at least four bytes.
    const quint32 sequence = qFromBigEndian<quint32>(data.constData());
    const QByteArray rest = data.sliced(4);
    const QByteArray expected = full.left(m->tagSize);
    // left() returns less than asked for when the source is short, so this catches a vector with
    // fewer bytes than the tag needs.
    QVERIFY(expected.size() == m->tagSize);

    // compute() gets a bare pointer without a length, so the buffer must already hold tagSize
    // bytes.
    QByteArray tag(m->tagSize, '\0');
    auto *t = reinterpret_cast<quint8 *>(tag.data());
    mac->compute(sequence, rest, t);
    QCOMPARE(tag.toHex(), expected.toHex());
    QVERIFY(mac->verify(sequence, rest, expected));

    // The context restarts cleanly after other packets went through it.
    mac->compute(sequence + 1, "another packet", t);
    QVERIFY(tag != expected);
    mac->compute(sequence, rest, t);
    QCOMPARE(tag.toHex(), expected.toHex());
}

void TestSshCrypto::macRejectsTampering()
{
    for (const ssh::MacMethod *m : ssh::macMethods()) {
        const auto mac = m->create(QByteArray(m->keySize, '\x5a'));
        // 6 + 26 = 32 bytes, which puts the byte changed below, at index 10, inside the filler.
        const QByteArray data = hex("0000001c0a05") + QByteArray(26, '\x33');
        QByteArray tag(m->tagSize, '\0');
        mac->compute(7, data, reinterpret_cast<quint8 *>(tag.data()));
        // The unchanged tag must pass first; otherwise the refusals below would prove nothing. The
        // method name is the failure message because the loop has no data rows to show it.
        QVERIFY2(mac->verify(7, data, tag), m->name);
        // Lowest and highest bit of the first byte, then the very last bit. For a 12-byte tag that
        // is bit 95: byte 95 / 8 = 11, bit 95 % 8 = 7. A comparison that leaves out either end is
        // caught.
        for (int bit : {0, 7, m->tagSize * 8 - 1}) {
            QByteArray flipped = tag;
            flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
            QVERIFY2(!mac->verify(7, data, flipped), m->name);
        }
        QByteArray changed = data;
        changed[10] = char(changed[10] ^ 1);
        QVERIFY2(!mac->verify(7, changed, tag), m->name);
        // The sequence number is part of the MAC input, so a packet that is replayed or moved to
        // another position fails although its bytes are intact.
        QVERIFY2(!mac->verify(8, data, tag), m->name);
        // A tag that is one byte short, one byte long or empty must be refused even though the
        // bytes it does have are right. Comparing only the common length would accept all three.
        QVERIFY2(!mac->verify(7, data, tag.chopped(1)), m->name);
        QVERIFY2(!mac->verify(7, data, tag + '\0'), m->name);
        QVERIFY2(!mac->verify(7, data, QByteArray()), m->name);
        // A refusal must not spoil the object for the next packet.
        QVERIFY2(mac->verify(7, data, tag), m->name);
    }
}

// Expected values computed independently with Python's hashlib:
//   K1 = H(K || H || letter || session_id), Kn+1 = H(K || H || K1 || ... || Kn), truncated.
// K is mpint(0x80..0x9f) (top bit set, so it carries a zero pad byte),
// H = SHA-256("exchange hash"), session_id = SHA-256("session id");
// for SHA-1, H = session_id = SHA-1("exchange hash").
void TestSshCrypto::deriveKey_data()
{
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<QByteArray>("exchangeHash");
    QTest::addColumn<QByteArray>("sessionId");
    QTest::addColumn<char>("letter");
    QTest::addColumn<QByteArray>("expected");

    // The exchange hash and session id differ, so swapping them in the derivation changes the
    // result. The SHA-1 row uses one value for both, as in the first key exchange of a connection,
    // where the session id is the exchange hash.
    const QByteArray h = hex("7bde03b6174b06ac22d902ada587e02f46b15e82e96fcc34d951b86efe0642f8");
    const QByteArray sid = hex("1cc1c70c03d3fa98125ac304150c6b2ab44b1a308f55aab9e46e6de9f92ae871");
    const QByteArray h1 = hex("00820a295903ed9bc74de0e99ae8565e57167689");
    QTest::newRow("SHA-256, shorter than one block")
        << QByteArray("SHA256") << h << sid << 'A' << hex("111c34824e27bcf60e047eb9a5128e1c");
    // 64 bytes are exactly K1 || K2, so nothing is cut off.
    QTest::newRow("SHA-256, two blocks")
        << QByteArray("SHA256") << h << sid << 'C'
        << hex("5fca2c06dce6e078771840e75b83d673fed120e3a5099386e7c5503602664cf9"
               "d603e14d790e99840c567405baf275ad5e610430a69415f5a94aecc3fbab84e9");
    // 80 bytes are 32 + 32 + 16. K3 is the first block that hashes two earlier ones, K1 and K2,
    // and only half of it is kept.
    QTest::newRow("SHA-256, three blocks, truncated")
        << QByteArray("SHA256") << h << sid << 'E'
        << hex("535885905e3b7cf7a8db025a042c02031f9aba60dddee1f68457b82e7d9fe362"
               "b83f9a72b82530fcc8662db6e1eaa3374c6b1362abfe9723a58fe71e69025467"
               "c7fbc55377e527214ff014c791feaa12");
    QTest::newRow("SHA-1, extended to 40")
        << QByteArray("SHA1") << h1 << h1 << 'F'
        << hex("f21a27b404c36ad2a27d46abd02789afd2176b6ce58896a4fdb9897dc06e689258aec2707c124972");
    QTest::newRow("SHA-512, one block")
        << QByteArray("SHA512") << h << sid << 'B'
        << hex("49619a33720f3d61bca63eb56936c471c9545536dc52dc082cd9880182d01456"
               "3085f40b287b875ddba0002f8e4f4424bcd79f5f1796a4b0b792134267188dca");
}

void TestSshCrypto::deriveKey()
{
    QFETCH(QByteArray, hash);
    QFETCH(QByteArray, exchangeHash);
    QFETCH(QByteArray, sessionId);
    QFETCH(char, letter);
    QFETCH(QByteArray, expected);
    // The shared secret is passed in its wire form: length 0x21 = 33, one zero byte, then the 32
    // bytes 80 to 9f. The length prefix belongs to the hashed input.
    const QByteArray k = hex("0000002100808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const EVP_MD *md = hash == "SHA1" ? EVP_sha1() : hash == "SHA512" ? EVP_sha512() : EVP_sha256();
    // The length asked for comes from the expected value, so the vector itself decides how many
    // blocks are derived.
    const QByteArray key = ssh::deriveKey(md, k, exchangeHash, letter, sessionId, int(expected.size()));
    QCOMPARE(key.toHex(), expected.toHex());
}

void TestSshCrypto::randomBytes()
{
    const QByteArray a = ssh::randomBytes(32), b = ssh::randomBytes(32);
    QCOMPARE(a.size(), 32);
    // Two honest draws of 32 bytes coincide with a chance of 1 in 2^256, so equality means the
    // generator repeats itself. The next check catches a buffer that was never filled.
    QVERIFY(a != b);
    QVERIFY(a != QByteArray(32, '\0'));
    QVERIFY(ssh::randomBytes(0).isEmpty());
}

// These tests need no event loop, so the generated main() creates no application object. The moc
// output is included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSshCrypto)
#include "test_ssh_crypto.moc"
