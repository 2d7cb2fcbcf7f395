// Host-key blobs and signatures: keys made here with OpenSSL and encoded per
// RFC 8709 / RFC 8332 / RFC 5656, plus keys and signatures from OpenSSH's ssh-keygen.
#include "base/errors.h"
#include "ssh/host_key.h"
#include "ssh/wire.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <optional>

using ssh::Reader;
using ssh::Writer;

namespace {

// Lets shared_ptr release the key through OpenSSL. Shared ownership is needed because QHash hands
// out copies of its values.
struct PKeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

// The kind is "ED25519", "RSA" followed by the modulus size in bits, or an elliptic curve name.
// "RSA2048", for example, loses its first three letters and gives 2048. If OpenSSL fails, the
// result holds null, which initTestCase() checks.
PKey generate(const QByteArray &kind)
{
    EVP_PKEY *key = nullptr;
    // The arguments after the type name are variadic, so their types must be exactly what OpenSSL
    // reads: a size_t for RSA, hence the cast, a C string for EC, and none for Ed25519.
    if (kind == "ED25519")
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    else if (kind.startsWith("RSA"))
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(kind.mid(3).toUInt()));
    else
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.constData());
    return PKey(key, PKeyFree());
}

// Returns the number as big-endian bytes without leading zeros, so the usual RSA exponent 65537
// becomes 01 00 01. No sign byte is added for a set top bit; that is left to Writer::mpint.
QByteArray bnParam(EVP_PKEY *key, const char *name)
{
    // Must start as null: OpenSSL then allocates the number itself, and this function has to free
    // it.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    QByteArray out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
    BN_free(bn);
    return out;
}

QByteArray ecPoint(EVP_PKEY *key)
{
    // An uncompressed point is one format byte plus X and Y. The largest curve used here, P-521,
    // needs 1 + 2 x 66 = 133 bytes.
    unsigned char buf[160];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len);
    return QByteArray(reinterpret_cast<const char *>(buf), qsizetype(len));
}

QByteArray curveName(EVP_PKEY *key)
{
    char name[32] = {};
    EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr);
    const QByteArray group(name);
    // OpenSSL may report a curve by its older or its NIST name, so both spellings are matched. The
    // last branch stands for P-521, the only other curve generated here.
    return group == "prime256v1" || group == "P-256" ? "nistp256"
        : group == "secp384r1" || group == "P-384"   ? "nistp384"
                                                     : "nistp521";
}

// The key blob as the server sends it.
QByteArray keyBlob(EVP_PKEY *key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
        unsigned char raw[32];
        // The length goes in as the buffer size and comes back as the number of bytes written.
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &len);
        return Writer().string("ssh-ed25519").string(QByteArrayView(raw, qsizetype(len))).take();
    }
    case EVP_PKEY_RSA: // RFC 4253 section 6.6: e before n
        return Writer()
            .string("ssh-rsa")
            .mpint(bnParam(key, OSSL_PKEY_PARAM_RSA_E))
            .mpint(bnParam(key, OSSL_PKEY_PARAM_RSA_N))
            .take();
    default: {
        // The curve appears twice in an ECDSA blob, once inside the type name and once as a field
        // of its own. Both are built from the same string here; rejects_data() makes them disagree
        // on purpose.
        const QByteArray curve = curveName(key);
        return Writer().string("ecdsa-sha2-" + curve).string(curve).string(ecPoint(key)).take();
    }
    }
}

// Picks the hash that belongs to the algorithm name. For RSA this depends on the signature
// algorithm and not on the key, as one key serves three names.
const EVP_MD *digestFor(const QByteArray &algorithm)
{
    // Ed25519 hashes internally, and OpenSSL refuses to set up such a signature if a digest is
    // given.
    if (algorithm == "ssh-ed25519")
        return nullptr;
    if (algorithm == "ssh-rsa")
        return EVP_sha1();
    // "512" matches rsa-sha2-512, while "521" matches the curve nistp521, whose hash is also
    // SHA-512.
    if (algorithm.endsWith("512") || algorithm.endsWith("521"))
        return EVP_sha512();
    if (algorithm.endsWith("384"))
        return EVP_sha384();
    return EVP_sha256();
}

// The signature field of the blob: raw for Ed25519 and RSA, mpint r || mpint s for ECDSA.
QByteArray rawSignature(EVP_PKEY *key, const EVP_MD *md, QByteArrayView data)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
    // The first call, without an output buffer, only asks for the maximum size. The one-shot
    // function is used because Ed25519 has no incremental signing in OpenSSL.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size()));
    QByteArray sig(qsizetype(len), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &len,
                   reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size()));
    // The DER form of an ECDSA signature varies in length with the values of r and s, so the
    // result can be shorter than the maximum.
    sig.resize(qsizetype(len));
    EVP_MD_CTX_free(ctx);
    // From here on only ECDSA is left. OpenSSL delivers it as a DER sequence, which SSH does not
    // use, so r and s are taken out and written again as two mpints.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return sig;
    // d2i_ECDSA_SIG moves the pointer it is given past the parsed data, so it gets a separate
    // variable.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(sig.constData());
    ECDSA_SIG *ec = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
    auto bytes = [](const BIGNUM *bn) {
        QByteArray out(BN_num_bytes(bn), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
        return out;
    };
    // r and s still belong to ec, so they must be copied out before ec is freed on the next line.
    const QByteArray out = Writer().mpint(bytes(ECDSA_SIG_get0_r(ec))).mpint(bytes(ECDSA_SIG_get0_s(ec))).take();
    ECDSA_SIG_free(ec);
    return out;
}

// The name is passed separately from the raw signature so that rejects_data() can put a false name
// on a genuine signature.
QByteArray signatureBlob(QByteArrayView name, QByteArrayView raw)
{
    return Writer().string(name).string(raw).take();
}

// Works on a copy, so the caller's bytes stay as they are. The index must lie inside the array.
QByteArray flipBit(QByteArray b, qsizetype byte)
{
    b[byte] = char(b[byte] ^ 0x01);
    return b;
}

// The rows in verifies() and rejects() sign and check this same text, so a refusal never comes
// from the message unless the test changes it.
const QByteArray message = "exchange hash H, as the transport would pass it";

// Result of parseSshSig(). All fields stay empty if the header does not match.
struct Parsed {
    QByteArray publicKey, signature, signedData;
};

// PROTOCOL.sshsig: the armored blob and the data its signature covers.
Parsed parseSshSig(QByteArray armored, const QByteArray &messageText)
{
    // The argument is a copy because replace() edits in place. With the marker lines gone,
    // simplified() turns line breaks into single spaces, and removing those leaves one run of
    // base64.
    armored.replace("-----BEGIN SSH SIGNATURE-----", "").replace("-----END SSH SIGNATURE-----", "");
    const QByteArray blob = QByteArray::fromBase64(armored.simplified().replace(' ', ""));
    Reader r(blob);
    Parsed out;
    // The magic is read before the version, and the order of the operands ensures that. On a
    // mismatch the empty result makes the callers fail when they compare publicKey.
    if (r.raw(6) != "SSHSIG" || r.uint32() != 1)
        return out;
    out.publicKey = r.string().toByteArray();
    const QByteArray ns = r.string().toByteArray();
    const QByteArray reserved = r.string().toByteArray();
    const QByteArray hashAlg = r.string().toByteArray();
    out.signature = r.string().toByteArray();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The signature covers a hash of the message, not the message itself. The hash name comes from
    // the blob; any name but sha256 is taken as SHA-512.
    EVP_Digest(messageText.constData(), size_t(messageText.size()), digest, &len,
               hashAlg == "sha256" ? EVP_sha256() : EVP_sha512(), nullptr);
    // The signed data is built again instead of cut out of the blob: it leaves out the version and
    // public key and holds the digest, which the blob lacks. The magic has no length prefix, while
    // the other fields do.
    out.signedData = Writer()
                         .raw("SSHSIG")
                         .string(ns)
                         .string(reserved)
                         .string(hashAlg)
                         .string(QByteArrayView(digest, qsizetype(len)))
                         .take();
    return out;
}

// A signature blob starts with its algorithm name, so reading one string is enough.
QByteArray sigName(const QByteArray &signatureBlob)
{
    Reader r(signatureBlob);
    return r.string().toByteArray();
}

// A public key line reads "type base64 comment". value(1) gives an empty array when there is no
// second field, so a malformed line shows up as a failed comparison and not as a crash.
QByteArray pubBlob(const QByteArray &pubLine)
{
    return QByteArray::fromBase64(pubLine.split(' ').value(1));
}

} // namespace

// initTestCase() runs before the data slots, so they can already sign with the generated keys.
// Good signatures are tested in verifies(), altered blobs in rejects(), and the last two slots
// compare with output from OpenSSH, which catches a mistake that the encoders above and the tested
// code might share.
class TestSshHostKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void verifies_data();
    void verifies();
    void rejects_data();
    void rejects();
    void committedOpensshFixtures();
    void opensshKeys_data();
    void opensshKeys();

private:
    // Keeps every key alive as long as the test object. The raw pointers taken with get()
    // elsewhere depend on this, since the shared_ptr returned by value() is only a temporary.
    QHash<QByteArray, PKey> _keys;
};

void TestSshHostKey::initTestCase()
{
    // The keys are made once because RSA generation is slow. RSA1024 sits on the accepted minimum
    // and RSA1016 just under it. If a key is missing, QtTest skips the remaining test functions,
    // so they never see a null key.
    for (const char *kind : {"ED25519", "RSA2048", "RSA1024", "RSA1016", "P-256", "P-384", "P-521"}) {
        _keys.insert(kind, generate(kind));
        QVERIFY2(_keys.value(kind), kind);
    }
}

void TestSshHostKey::verifies_data()
{
    QTest::addColumn<QByteArray>("algorithm");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("ssh-ed25519") << QByteArray("ssh-ed25519") << QByteArray("ED25519");
    // One RSA key is used under three algorithm names. Its blob says ssh-rsa each time; only the
    // hash and the name in the signature change.
    QTest::newRow("rsa-sha2-512") << QByteArray("rsa-sha2-512") << QByteArray("RSA2048");
    QTest::newRow("rsa-sha2-256") << QByteArray("rsa-sha2-256") << QByteArray("RSA2048");
    QTest::newRow("ssh-rsa") << QByteArray("ssh-rsa") << QByteArray("RSA2048");
    QTest::newRow("rsa-sha2-256, 1024-bit key") << QByteArray("rsa-sha2-256") << QByteArray("RSA1024");
    QTest::newRow("ecdsa-sha2-nistp256") << QByteArray("ecdsa-sha2-nistp256") << QByteArray("P-256");
    QTest::newRow("ecdsa-sha2-nistp384") << QByteArray("ecdsa-sha2-nistp384") << QByteArray("P-384");
    QTest::newRow("ecdsa-sha2-nistp521") << QByteArray("ecdsa-sha2-nistp521") << QByteArray("P-521");
}

void TestSshHostKey::verifies()
{
    QFETCH(QByteArray, algorithm);
    QFETCH(QByteArray, key);
    EVP_PKEY *k = _keys.value(key).get();
    const QByteArray blob = keyBlob(k);
    const QByteArray raw = rawSignature(k, digestFor(algorithm), message);
    const QByteArray sig = signatureBlob(algorithm, raw);

    // Success means that nothing is thrown; an exception here would fail the row.
    ssh::verifyHostKeySignature(algorithm, blob, sig, message);
    // The last byte of the blob belongs to the signature value and not to its name or lengths, so
    // the blob still parses and the cryptographic check itself has to refuse it.
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             ssh::verifyHostKeySignature(algorithm, blob, flipBit(sig, sig.size() - 1), message));
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             ssh::verifyHostKeySignature(algorithm, blob, sig, flipBit(message, 0)));
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             ssh::verifyHostKeySignature(algorithm, blob, sig, message.chopped(1)));
    const QString fp = ssh::fingerprint(blob);
    // A SHA-256 digest has 256 bits, which at 6 bits per character fill 43 base64 characters. The
    // usual padding sign would be the 44th and is left out, as OpenSSH does.
    QVERIFY2(QRegularExpression(QStringLiteral("^SHA256:[A-Za-z0-9+/]{43}$")).match(fp).hasMatch(), qPrintable(fp));
}

void TestSshHostKey::rejects_data()
{
    QTest::addColumn<QByteArray>("algorithm");
    QTest::addColumn<QByteArray>("keyBlob");
    QTest::addColumn<QByteArray>("signatureBlob");

    EVP_PKEY *ed = _keys.value("ED25519").get();
    EVP_PKEY *rsa = _keys.value("RSA2048").get();
    EVP_PKEY *p256 = _keys.value("P-256").get();
    EVP_PKEY *p384 = _keys.value("P-384").get();
    const QByteArray edBlob = keyBlob(ed), rsaBlob = keyBlob(rsa), p256Blob = keyBlob(p256);
    const QByteArray edSig = signatureBlob("ssh-ed25519", rawSignature(ed, nullptr, message));
    // The same key signs with three hashes, so the rows below can combine any name with any hash
    // while each signature stays genuine.
    const QByteArray rsa256 = rawSignature(rsa, EVP_sha256(), message);
    const QByteArray rsa512 = rawSignature(rsa, EVP_sha512(), message);
    const QByteArray rsa1 = rawSignature(rsa, EVP_sha1(), message);
    const QByteArray p256Raw = rawSignature(p256, EVP_sha256(), message);
    const QByteArray p256Sig = signatureBlob("ecdsa-sha2-nistp256", p256Raw);

    // RFC 8332 section 3: the signature's name must be the negotiated algorithm.
    QTest::newRow("rsa-sha2-512 negotiated, rsa-sha2-256 signature")
        << QByteArray("rsa-sha2-512") << rsaBlob << signatureBlob("rsa-sha2-256", rsa256);
    QTest::newRow("rsa-sha2-256 negotiated, ssh-rsa signature")
        << QByteArray("rsa-sha2-256") << rsaBlob << signatureBlob("ssh-rsa", rsa1);
    QTest::newRow("ssh-rsa negotiated, rsa-sha2-512 signature")
        << QByteArray("ssh-rsa") << rsaBlob << signatureBlob("rsa-sha2-512", rsa512);
    // Here the names agree, so the name check passes and only verifying with SHA-512 can expose
    // the wrong hash.
    QTest::newRow("rsa-sha2-512 name over a SHA-256 signature")
        << QByteArray("rsa-sha2-512") << rsaBlob << signatureBlob("rsa-sha2-512", rsa256);
    QTest::newRow("ssh-rsa name over a SHA-256 signature")
        << QByteArray("ssh-rsa") << rsaBlob << signatureBlob("ssh-rsa", rsa256);
    // A leading zero leaves the number unchanged but makes the signature 257 bytes long for a
    // 256-byte modulus. It must be refused for its length.
    QTest::newRow("RSA signature one byte too long")
        << QByteArray("rsa-sha2-256") << rsaBlob << signatureBlob("rsa-sha2-256", '\0' + rsa256);
    // sliced(11) drops the old type name, 4 length bytes plus the 7 of "ssh-rsa", and keeps e and
    // n. The newer RSA names apply to signatures only; the key blob must still say ssh-rsa.
    QTest::newRow("rsa-sha2-256 blob named rsa-sha2-256")
        << QByteArray("rsa-sha2-256") << Writer().string("rsa-sha2-256").raw(rsaBlob.sliced(11)).take()
        << signatureBlob("rsa-sha2-256", rsa256);
    // The signature is correct for this key, so its size is the only reason to refuse it.
    EVP_PKEY *small = _keys.value("RSA1016").get();
    QTest::newRow("RSA key below 1024 bits")
        << QByteArray("rsa-sha2-256") << keyBlob(small)
        << signatureBlob("rsa-sha2-256", rawSignature(small, EVP_sha256(), message));

    QTest::newRow("ssh-ed25519 negotiated, RSA key") << QByteArray("ssh-ed25519") << rsaBlob << edSig;
    QTest::newRow("rsa-sha2-256 negotiated, Ed25519 key")
        << QByteArray("rsa-sha2-256") << edBlob << signatureBlob("rsa-sha2-256", rsa256);
    // The key is the last 32 bytes of the blob, so right(31) takes the key without its first byte.
    // The length field is written to match, leaving a well-formed blob with a key of the wrong
    // size.
    QTest::newRow("Ed25519 key of 31 bytes")
        << QByteArray("ssh-ed25519") << Writer().string("ssh-ed25519").string(edBlob.right(31)).take() << edSig;
    QTest::newRow("Ed25519 signature of 63 bytes")
        << QByteArray("ssh-ed25519") << edBlob
        << signatureBlob("ssh-ed25519", rawSignature(ed, nullptr, message).left(63));
    // Blobs must be used up exactly: a surplus byte is an error even when everything before it is
    // valid.
    QTest::newRow("trailing byte after key") << QByteArray("ssh-ed25519") << edBlob + 'x' << edSig;
    QTest::newRow("trailing byte after signature") << QByteArray("ssh-ed25519") << edBlob << edSig + 'x';
    QTest::newRow("empty signature blob") << QByteArray("ssh-ed25519") << edBlob << QByteArray();
    QTest::newRow("truncated key blob") << QByteArray("ssh-ed25519") << edBlob.chopped(1) << edSig;
    // ssh-dss is a real SSH algorithm name, but not one that is offered for host keys here.
    QTest::newRow("unsupported algorithm")
        << QByteArray("ssh-dss") << Writer().string("ssh-dss").take() << signatureBlob("ssh-dss", "x");

    // The signature is named as negotiated, so the key's own type has to give the mismatch away.
    QTest::newRow("nistp384 negotiated, nistp256 key")
        << QByteArray("ecdsa-sha2-nistp384") << p256Blob << signatureBlob("ecdsa-sha2-nistp384", p256Raw);
    QTest::newRow("nistp256 key blob naming nistp384")
        << QByteArray("ecdsa-sha2-nistp256")
        << Writer().string("ecdsa-sha2-nistp256").string("nistp384").string(ecPoint(p256)).take() << p256Sig;
    // Both names say nistp256 but the point has 1 + 2 x 48 = 97 bytes, where P-256 needs 65.
    QTest::newRow("nistp256 key blob holding a P-384 point")
        << QByteArray("ecdsa-sha2-nistp256")
        << Writer().string("ecdsa-sha2-nistp256").string("nistp256").string(ecPoint(p384)).take() << p256Sig;
    // The last byte belongs to Y. For a given X only Y and its negative lie on the curve, so
    // changing the lowest bit moves the point off it while length and format stay right.
    QByteArray offCurve = ecPoint(p256);
    offCurve = flipBit(offCurve, offCurve.size() - 1);
    QTest::newRow("ECDSA point off the curve")
        << QByteArray("ecdsa-sha2-nistp256")
        << Writer().string("ecdsa-sha2-nistp256").string("nistp256").string(offCurve).take() << p256Sig;
    QTest::newRow("ECDSA r and s with trailing data")
        << QByteArray("ecdsa-sha2-nistp256") << p256Blob << signatureBlob("ecdsa-sha2-nistp256", p256Raw + 'x');
    // string() returns r without its length prefix. The four zero bytes put in front then read as
    // an mpint of length zero, and the first bytes of the old r are taken as the length of what
    // follows.
    QTest::newRow("ECDSA s missing")
        << QByteArray("ecdsa-sha2-nistp256") << p256Blob
        << signatureBlob("ecdsa-sha2-nistp256", Reader(p256Raw).string().toByteArray().prepend(QByteArray(4, '\0')));
    // Key, curve and name are all right; nistp256 is bound to SHA-256, so a signature over another
    // hash must fail.
    QTest::newRow("ECDSA signature made with SHA-512")
        << QByteArray("ecdsa-sha2-nistp256") << p256Blob
        << signatureBlob("ecdsa-sha2-nistp256", rawSignature(p256, EVP_sha512(), message));
}

void TestSshHostKey::rejects()
{
    QFETCH(QByteArray, algorithm);
    QFETCH(QByteArray, keyBlob);
    QFETCH(QByteArray, signatureBlob);
    // The type matters: any other exception, or none, fails the row. Callers can thus treat each
    // of these inputs as a protocol error from the peer.
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             ssh::verifyHostKeySignature(algorithm, keyBlob, signatureBlob, message));
}

// Made once with OpenSSH 9.2: ssh-keygen -t ed25519 / -t ecdsa -b 384, the
// fingerprints as printed by ssh-keygen -lf, and `ssh-keygen -Y sign -n file`
// over "corvane fixture\n".
void TestSshHostKey::committedOpensshFixtures()
{
    const QByteArray ed = pubBlob("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDcWu6Rar5Li4qFXknjqo/bWKMCwYws3lm233MrSMH5E "
                                  "fixture");
    QCOMPARE(ssh::fingerprint(ed), QStringLiteral("SHA256:7AxWsZUjGQmCGYrHbQ/fs43I/FqdU+cbf7lNpS3DpzQ"));
    const QByteArray ec = pubBlob(
        "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBMbqNqryj749iddkjRcQCmppDSPM8RdVB8hk"
        "gp8w2leMm8SwilSJ/pYfki1gzUlo85OK4gMzmgnesHHCmfu1Tql6QlgctOnYCxRsaxYY5JzAGHLhffERroWUWx6ZlYFZkA== fixture");
    QCOMPARE(ssh::fingerprint(ec), QStringLiteral("SHA256:jCtBzsYEvc4nDN7OCrwVGVr+GXxoT3E7fWoHYmisi/w"));

    const Parsed sig = parseSshSig("-----BEGIN SSH SIGNATURE-----\n"
                                   "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgNxa7pFqvkuLioVeSeOqj9tYowL\n"
                                   "BjCzeWbbfcytIwfkQAAAAEZmlsZQAAAAAAAAAGc2hhNTEyAAAAUwAAAAtzc2gtZWQyNTUx\n"
                                   "OQAAAEAImnCk30Umv2cUbh8qz0jljfBs9IUOfWlR1Ai5wifNKMszbdZLdYcJW7KQ6mYtNJ\n"
                                   "UQvCLjWXzeoYf662eJsD4K\n"
                                   "-----END SSH SIGNATURE-----\n",
                                   "corvane fixture\n");
    // Also shows that the parsing worked, because a failed parse leaves publicKey empty.
    QCOMPARE(sig.publicKey, ed);
    // What gets verified is the rebuilt signedData and not the text of the message.
    ssh::verifyHostKeySignature("ssh-ed25519", ed, sig.signature, sig.signedData);
    QVERIFY_THROWS_EXCEPTION(ProtocolError, ssh::verifyHostKeySignature("ssh-ed25519", ed, sig.signature,
                                                                            flipBit(sig.signedData, 20)));
}

void TestSshHostKey::opensshKeys_data()
{
    QTest::addColumn<QStringList>("keygenArgs");
    QTest::addColumn<QByteArray>("keyType");

    // Ed25519 keys have one fixed size, so no -b is given.
    QTest::newRow("ed25519") << QStringList{"-t", "ed25519"} << QByteArray("ssh-ed25519");
    QTest::newRow("ecdsa 256") << QStringList{"-t", "ecdsa", "-b", "256"} << QByteArray("ecdsa-sha2-nistp256");
    QTest::newRow("ecdsa 384") << QStringList{"-t", "ecdsa", "-b", "384"} << QByteArray("ecdsa-sha2-nistp384");
    QTest::newRow("ecdsa 521") << QStringList{"-t", "ecdsa", "-b", "521"} << QByteArray("ecdsa-sha2-nistp521");
    QTest::newRow("rsa 3072") << QStringList{"-t", "rsa", "-b", "3072"} << QByteArray("ssh-rsa");
}

// Keys and signatures straight from ssh-keygen: the fingerprint must match
// what it prints, and its signatures (rsa-sha2-512 for RSA) must verify.
void TestSshHostKey::opensshKeys()
{
    QFETCH(QStringList, keygenArgs);
    QFETCH(QByteArray, keyType);
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    // Without the tool the rows are skipped, not failed; the committed fixtures above still cover
    // OpenSSH data on such machines.
    if (keygen.isEmpty())
        QSKIP("ssh-keygen is not installed");
    // The directory and the private key in it are deleted when this goes out of scope, on an early
    // return as well.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString key = dir.filePath(QStringLiteral("key"));
    // Gives no value if the program does not start, crashes, returns an error code or takes more
    // than 60 seconds. The optional keeps such a failure apart from a successful run that prints
    // nothing, which is normal with -q.
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(keygen, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return std::optional<QByteArray>();
        return std::optional<QByteArray>(p.readAllStandardOutput());
    };
    // The empty passphrase after -N keeps ssh-keygen from asking for one and waiting for input. It
    // writes two files, the private key and the same name with .pub added.
    QVERIFY(run(keygenArgs + QStringList{"-q", "-N", "", "-C", "corvane test", "-f", key}));

    QFile pub(key + QStringLiteral(".pub"));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    const QByteArray line = pub.readAll().trimmed();
    QCOMPARE(line.split(' ').value(0), keyType);
    const QByteArray blob = pubBlob(line);
    // The type stands in the text line and again at the start of the blob, and the two must agree.
    QCOMPARE(Reader(blob).string().toByteArray(), keyType);

    // "256 SHA256:... comment (ED25519)"
    const QByteArray listed = run({QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                   QStringLiteral("-f"), key + QStringLiteral(".pub")})
                                  .value_or(QByteArray());
    // The second word of the listing is the fingerprint. If the command failed, listed is empty
    // and the comparison fails. SHA-256 is requested explicitly so the result does not hang on the
    // tool's default.
    QCOMPARE(ssh::fingerprint(blob), QString::fromLatin1(listed.split(' ').value(1)));

    const QByteArray text = "the data a server signs: " + keyType;
    QFile msg(dir.filePath(QStringLiteral("msg")));
    QVERIFY(msg.open(QIODevice::WriteOnly));
    msg.write(text);
    // Closing writes out the buffered text; otherwise ssh-keygen could sign an incomplete file.
    msg.close();
    // The signature lands next to the message, in a file with .sig added to its name.
    QVERIFY(run({QStringLiteral("-q"), QStringLiteral("-Y"), QStringLiteral("sign"), QStringLiteral("-f"), key,
                 QStringLiteral("-n"), QStringLiteral("file"), msg.fileName()}));
    QFile sigFile(msg.fileName() + QStringLiteral(".sig"));
    QVERIFY(sigFile.open(QIODevice::ReadOnly));
    const Parsed sig = parseSshSig(sigFile.readAll(), text);
    QCOMPARE(sig.publicKey, blob);
    // The algorithm is read from the signature because the key type does not settle it: an ssh-rsa
    // key signs here as rsa-sha2-512.
    const QByteArray algorithm = sigName(sig.signature);
    QCOMPARE(algorithm, keyType == "ssh-rsa" ? QByteArray("rsa-sha2-512") : keyType);
    ssh::verifyHostKeySignature(algorithm, blob, sig.signature, sig.signedData);
    // Byte 8 lies behind the six bytes of the magic, in the length field of the namespace. The
    // signature covers this framing too, so the change must be noticed.
    QVERIFY_THROWS_EXCEPTION(ProtocolError, ssh::verifyHostKeySignature(algorithm, blob, sig.signature,
                                                                            flipBit(sig.signedData, 8)));
}

// Unlike the crypto tests, this main() creates a QCoreApplication, as the tests run child
// processes through QProcess; no GUI is needed.
QTEST_GUILESS_MAIN(TestSshHostKey)
#include "test_ssh_host_key.moc"
