// Client-side key exchanges against a server side computed here with OpenSSL.
#include "base/errors.h"
#include "ssh/kex.h"
#include "ssh/kex_internal.h"
#include "ssh/wire.h"

#include <QTest>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>

using ssh::KexResult;
using ssh::Reader;
using ssh::Writer;

namespace {

// Deleter for the PKey alias. unique_ptr never calls it on null, so a PKey can hold the null left
// by a failed OpenSSL call, and callers test it like a pointer.
struct PKeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BnFree {
    void operator()(BIGNUM *p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// fromHex skips characters that are not hex digits, so a typo in a constant gives a shorter array
// rather than an error.
QByteArray hex(const char *h)
{
    return QByteArray::fromHex(h);
}

// Borrows the view's memory for OpenSSL calls that take unsigned bytes; the viewed data has to
// outlive the use of the pointer.
const unsigned char *u8(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

// Gives the shortest big-endian form, without leading zero bytes. Zero has no significant bytes,
// so it comes back as an empty array.
QByteArray bnBytes(const BIGNUM *bn)
{
    QByteArray out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// Reads big-endian bytes as an unsigned number. An empty view becomes zero, which addSmall uses as
// its base and dhKey relies on when it gets no public value.
Bn toBn(QByteArrayView v)
{
    return Bn(BN_bin2bn(u8(v), int(v.size()), nullptr));
}

// Makes values next to a bound: addSmall(p, -1) is p-1, and addSmall of an empty array with 2 is
// the single byte 02. Working on a BIGNUM lets carries and borrows run through the whole number.
QByteArray addSmall(QByteArrayView magnitude, int delta)
{
    Bn bn = toBn(magnitude);
    if (delta >= 0)
        BN_add_word(bn.get(), static_cast<BN_ULONG>(delta));
    else
        BN_sub_word(bn.get(), static_cast<BN_ULONG>(-delta));
    return bnBytes(bn.get());
}

// Every exchange here is created from this object, and expectedHash reads the same one, so both
// sides hash identical strings. The two KEXINIT payloads start with message number 20 (hex 14) but
// are otherwise only filler.
const ssh::KexInputs inputs{"SSH-2.0-Corvane_0.1", "SSH-2.0-OpenSSH_9.2p1 Debian-2",
                            hex("14") + QByteArray(16, 'c') + "client kexinit",
                            hex("14") + QByteArray(16, 's') + "server kexinit"};
// Filler in the usual blob framing of algorithm name, then data. The signature signs nothing: the
// tests expect both blobs back unchanged in KexResult, so checking the signature is left to
// whoever receives the result.
const QByteArray hostKey = Writer().string("ssh-ed25519").string(QByteArray(32, 'h')).take();
const QByteArray signature = Writer().string("ssh-ed25519").string(QByteArray(64, 's')).take();

// The server's half of the key agreement, for X25519, EC and DH keys alike. A failure at any step
// returns an empty array instead of throwing; fullExchange catches that by checking the size of
// the encoded secret.
QByteArray derive(EVP_PKEY *ours, EVP_PKEY *peer)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr);
    size_t len = 0;
    QByteArray out;
    if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1
        && EVP_PKEY_derive(ctx, nullptr, &len) == 1) {
        // The first derive call, with no buffer, only reports an upper limit for the length. The
        // second writes the secret and sets len to the real length, hence the second resize.
        out.resize(qsizetype(len));
        if (EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char *>(out.data()), &len) == 1)
            out.resize(qsizetype(len));
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Recomputes the exchange hash independently of the code under test. The caller supplies
// methodPart and k already in wire encoding, since what goes between the host key and the secret
// differs per method.
QByteArray expectedHash(const EVP_MD *md, QByteArrayView methodPart, QByteArrayView k)
{
    // string() puts a length before each field, while raw() adds nothing. Passing k through
    // string() would give the secret a second length prefix and change the hash.
    const QByteArray all = Writer()
                               .string(inputs.clientIdentification)
                               .string(inputs.serverIdentification)
                               .string(inputs.clientKexInit)
                               .string(inputs.serverKexInit)
                               .string(hostKey)
                               .raw(methodPart)
                               .raw(k)
                               .take();
    QByteArray out(EVP_MD_get_size(md), '\0');
    EVP_Digest(all.constData(), size_t(all.size()), reinterpret_cast<unsigned char *>(out.data()), nullptr, md,
               nullptr);
    return out;
}

// Returns the public value as it goes on the wire: 32 raw bytes for X25519, or an encoded point
// for the NIST curves.
QByteArray ecPublic(EVP_PKEY *key)
{
    size_t len = 0;
    // Key types with a raw form, such as X25519, return from this branch. EC keys do not offer
    // one, so the call fails and the encoded point is read below.
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) == 1) {
        QByteArray out(qsizetype(len), '\0');
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(out.data()), &len);
        return out;
    }
    // Large enough for the biggest point used here: an uncompressed P-521 point is 1 + 2 * 66 =
    // 133 bytes.
    unsigned char buf[256];
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len);
    return QByteArray(reinterpret_cast<const char *>(buf), qsizetype(len));
}

// Turns the client's public value into a key that derive can take as peer. A null group means
// X25519. The result is null if OpenSSL cannot decode the point, so callers have to check it.
PKey ecPeer(const char *group, QByteArrayView point)
{
    if (!group)
        return PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(point), size_t(point.size())));
    // A length of 0 makes OpenSSL measure the group name itself. The const_casts are there because
    // these constructors take non-const pointers, even for input values.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(point.data()),
                                          size_t(point.size())),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // Stays null when the import below fails, and that is how a bad point reaches the caller.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    return PKey(key);
}

// A DH key or peer in the group (p, g); no pub means a fresh key pair.
PKey dhKey(QByteArrayView p, QByteArrayView g, QByteArrayView pub = {})
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param runs, so they must
    // stay alive that long. Without a pub, bpub is zero and is not pushed.
    Bn bp = toBn(p), bg = toBn(g), bpub = toBn(pub);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg.get());
    if (!pub.isEmpty())
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, bpub.get());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    // With p and g alone only the group parameters can be imported; with a pub the import gives a
    // complete public key.
    EVP_PKEY_fromdata(ctx, &key, pub.isEmpty() ? EVP_PKEY_KEY_PARAMETERS : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // A peer is finished here, and a failed import returns null. Only a bare group goes on to key
    // generation.
    if (!pub.isEmpty() || !key)
        return PKey(key);
    // The parameter-only key serves as the template for generation. The new pair holds its own p
    // and g, so the template can be freed afterwards.
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY *pair = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_generate(ctx, &pair);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return PKey(pair);
}

// OpenSSL's own copy of a named group (RFC 3526), independent of ours.
PKey namedDhKey(const char *group)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_end(),
    };
    // Generates a complete key pair in the group, so p, g and the public value can all be read
    // from it with bnParam.
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The group has to be set after keygen_init and before generate, because it decides which
    // parameters the new key gets.
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return PKey(key);
}

// Reads one number of a key, such as p, g or the public value, as big-endian bytes. A parameter
// the key does not have gives an empty array.
QByteArray bnParam(EVP_PKEY *key, const char *name)
{
    // Has to start as null: OpenSSL then allocates the number, and this function owns and frees
    // it.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    const QByteArray out = bn ? bnBytes(bn) : QByteArray();
    BN_free(bn);
    return out;
}

// Makes a throwaway key pair just to read its prime. The pair differs on each call but p is fixed
// by the group, so results can be compared across calls.
QByteArray modp2048P()
{
    const PKey key = namedDhKey("modp_2048");
    return bnParam(key.get(), OSSL_PKEY_PARAM_FFC_P);
}

// Feeds the last reply and unwraps the result. handle returns either the next message to send or a
// KexResult; getting a message here throws logic_error, which cannot be mistaken for the
// ProtocolError of a refused reply.
KexResult finish(ssh::KeyExchange &kex, QByteArrayView reply)
{
    auto out = kex.handle(reply);
    if (!std::holds_alternative<KexResult>(out))
        throw std::logic_error("expected a result");
    return std::get<KexResult>(std::move(out));
}

// Server reply with f as an mpint. The type is 31 for the fixed groups and 33 for group exchange,
// where 31 already carries the group.
QByteArray dhReply(quint8 type, QByteArrayView f)
{
    return Writer().byte(type).string(hostKey).mpint(f).string(signature).take();
}

// Same layout as dhReply, but the server's public value is a string of bytes, not a number, so
// leading zeros and the exact length are kept.
QByteArray ecReply(QByteArrayView q)
{
    return Writer().byte(31).string(hostKey).string(q).string(signature).take();
}

// Runs a group exchange up to the reply, with the server's group (p, g).
std::unique_ptr<ssh::KeyExchange> gexWithGroup(QByteArrayView p, QByteArrayView g)
{
    auto kex = ssh::findKex("diffie-hellman-group-exchange-sha256")->create(inputs);
    kex->start();
    // Our answer, message 32, is dropped; what matters is that the exchange now waits for message
    // 33. If the group is refused, the exception leaves from here.
    kex->handle(Writer().byte(31).mpint(p).mpint(g).take());
    return kex;
}

// RFC 7748 section 6.1.
const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QByteArray bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// The raw 32-byte product, before mpint encoding. Its first byte, 4a, is below 80, so the mpint
// needs no extra zero byte and comes to 4 + 32 = 36 bytes.
const QByteArray sharedAliceBob = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

} // namespace

using MakeReply = std::function<QByteArray(QByteArrayView clientInit)>;

// Each slot plays the server against a fresh KeyExchange: start() gives the client's first
// message, and handle() takes each server message and returns the next one or the result. Slots
// ending in _data supply rows for the slot of the same name. Refusals are always expected as
// ProtocolError, so any other exception type fails the test.
class TestSshKex : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void x25519KnownAnswer();
    void x25519LowOrderPoints_data();
    void x25519LowOrderPoints();
    void fullExchange_data();
    void fullExchange();
    void fixedGroupPrimes();
    void dhRangeChecks_data();
    void dhRangeChecks();
    void gexGroupChecks_data();
    void gexGroupChecks();
    void malformedReplies_data();
    void malformedReplies();
    void outOfOrderMessages();
};

// A fixed private key makes the client's message and the secret predictable, so they can be
// compared with published values instead of with a second computation.
void TestSshKex::x25519KnownAnswer()
{
    const auto kex = ssh::detail::createX25519WithKey(inputs, alicePrivate);
    QCOMPARE(kex->start().toHex(), Writer().byte(30).string(alicePublic).take().toHex());
    const KexResult result = finish(*kex, ecReply(bobPublic));
    // RFC 8731 section 3.1: the 32 bytes read as a big-endian number, as an mpint.
    const QByteArray k = Writer().mpint(sharedAliceBob).take();
    QCOMPARE(result.sharedSecret.toHex(), k.toHex());
    // Client value first, then server value. The order is part of the hash, so swapping them would
    // give a different result.
    const QByteArray part = Writer().string(alicePublic).string(bobPublic).take();
    QCOMPARE(result.exchangeHash.toHex(), expectedHash(EVP_sha256(), part, k).toHex());
    QCOMPARE(result.hostKeyBlob, hostKey);
    QCOMPARE(result.signature, signature);
}

// Points whose product with any clamped scalar is zero (u = 0, 1, the two
// points of order 8, and p-1, p, p+1 in non-canonical form).
void TestSshKex::x25519LowOrderPoints_data()
{
    // The bytes are little-endian, so the value 1 is 01 followed by zeros. The prime p is 2^255 -
    // 19: its lowest byte is ed (256 - 19 = 237) and its highest is 7f, which gives the ec, ed and
    // ee rows.
    QTest::addColumn<QByteArray>("point");
    QTest::newRow("0") << QByteArray(32, '\0');
    QTest::newRow("1") << hex("01") + QByteArray(31, '\0');
    QTest::newRow("order 8 (a)") << hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    QTest::newRow("order 8 (b)") << hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157");
    QTest::newRow("p-1") << hex("ec") + QByteArray(30, '\xff') + hex("7f");
    QTest::newRow("p") << hex("ed") + QByteArray(30, '\xff') + hex("7f");
    QTest::newRow("p+1") << hex("ee") + QByteArray(30, '\xff') + hex("7f");
}

void TestSshKex::x25519LowOrderPoints()
{
    QFETCH(QByteArray, point);
    const auto kex = ssh::detail::createX25519WithKey(inputs, alicePrivate);
    kex->start();
    // Each point has the correct length and framing, so the refusal has to come from the value
    // itself or from the zero secret it leads to.
    QVERIFY_THROWS_EXCEPTION(ProtocolError, kex->handle(ecReply(point)));
}

void TestSshKex::fullExchange_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("group"); // curve, OpenSSL group name, or empty for our group 1 prime

    QTest::newRow("curve25519-sha256") << QByteArray("curve25519-sha256") << QByteArray("X25519");
    QTest::newRow("curve25519-sha256@libssh.org") << QByteArray("curve25519-sha256@libssh.org")
                                                  << QByteArray("X25519");
    QTest::newRow("ecdh-sha2-nistp256") << QByteArray("ecdh-sha2-nistp256") << QByteArray("P-256");
    QTest::newRow("ecdh-sha2-nistp384") << QByteArray("ecdh-sha2-nistp384") << QByteArray("P-384");
    QTest::newRow("ecdh-sha2-nistp521") << QByteArray("ecdh-sha2-nistp521") << QByteArray("P-521");
    QTest::newRow("group14-sha256") << QByteArray("diffie-hellman-group14-sha256") << QByteArray("modp_2048");
    QTest::newRow("group14-sha1") << QByteArray("diffie-hellman-group14-sha1") << QByteArray("modp_2048");
    // OpenSSL has no named group for this one, so the empty name makes fullExchange build the
    // server's key from group1Prime().
    QTest::newRow("group1-sha1") << QByteArray("diffie-hellman-group1-sha1") << QByteArray();
    QTest::newRow("gex-sha256, 3072") << QByteArray("diffie-hellman-group-exchange-sha256")
                                      << QByteArray("modp_3072");
    QTest::newRow("gex-sha1, 2048") << QByteArray("diffie-hellman-group-exchange-sha1") << QByteArray("modp_2048");
    // The largest size the client asks for, so the upper limit must be inclusive.
    QTest::newRow("gex-sha256, 8192") << QByteArray("diffie-hellman-group-exchange-sha256")
                                      << QByteArray("modp_8192");
}

// Each branch plays the server for one family of methods and leaves three things: k (the encoded
// secret), part (the method's own hash fields) and reply. The checks at the end are then shared by
// all methods.
void TestSshKex::fullExchange()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, group);
    const ssh::KexMethod *m = ssh::findKex(method);
    QVERIFY(m);
    const EVP_MD *md = m->hash();
    const auto kex = m->create(inputs);
    const QByteArray first = kex->start();
    Reader in(first);

    QByteArray k, part, reply;
    if (method.startsWith("curve25519") || method.startsWith("ecdh")) {
        QCOMPARE(in.byte(), quint8(30));
        const QByteArray qc = in.string().toByteArray();
        QVERIFY(in.atEnd());
        const bool x25519 = group == "X25519";
        // The trailing argument depends on the key type: EC needs a curve name, X25519 takes none.
        const PKey server(x25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group.constData()));
        const PKey peer = ecPeer(x25519 ? nullptr : group.constData(), qc);
        QVERIFY2(peer, "the client's public value does not decode");
        const QByteArray qs = ecPublic(server.get());
        // Encoded as an mpint, so a secret whose top bit is set gets a leading zero byte, in the
        // hash as well as in the result.
        k = Writer().mpint(derive(server.get(), peer.get())).take();
        part = Writer().string(qc).string(qs).take();
        reply = ecReply(qs);
    } else if (method.contains("group-exchange")) {
        // RFC 4419 section 3: min, n, max.
        QCOMPARE(in.byte(), quint8(34));
        QCOMPARE(in.uint32(), 2048u);
        QCOMPARE(in.uint32(), 3072u);
        QCOMPARE(in.uint32(), 8192u);
        QVERIFY(in.atEnd());
        // One call supplies both the group to send and the server's key pair in it, so p, g and f
        // are sure to belong together.
        const PKey server = namedDhKey(group.constData());
        const QByteArray p = bnParam(server.get(), OSSL_PKEY_PARAM_FFC_P);
        const QByteArray g = bnParam(server.get(), OSSL_PKEY_PARAM_FFC_G);
        auto step = kex->handle(Writer().byte(31).mpint(p).mpint(g).take());
        QVERIFY(std::holds_alternative<QByteArray>(step));
        Reader init(std::get<QByteArray>(step));
        // Message 32 carries e, which the client can compute only once it knows the group.
        QCOMPARE(init.byte(), quint8(32));
        const QByteArray e = init.mpint().toByteArray();
        QVERIFY(init.atEnd());
        const QByteArray f = bnParam(server.get(), OSSL_PKEY_PARAM_PUB_KEY);
        const PKey peer = dhKey(p, g, e);
        k = Writer().mpint(derive(server.get(), peer.get())).take();
        // Group exchange also hashes the requested sizes and the group. The three numbers must
        // equal those in the client's request above, or the hashes differ.
        part = Writer().uint32(2048).uint32(3072).uint32(8192).mpint(p).mpint(g).mpint(e).mpint(f).take();
        reply = dhReply(33, f);
    } else {
        QCOMPARE(in.byte(), quint8(30));
        const QByteArray e = in.mpint().toByteArray();
        QVERIFY(in.atEnd());
        // Both kinds of group use the generator 2, which is why the peer below is built with a
        // literal 2 while p is read back from the server's key.
        const PKey server = group.isEmpty() ? dhKey(ssh::detail::group1Prime(), "\x02")
                                            : namedDhKey(group.constData());
        const QByteArray p = bnParam(server.get(), OSSL_PKEY_PARAM_FFC_P);
        const QByteArray f = bnParam(server.get(), OSSL_PKEY_PARAM_PUB_KEY);
        const PKey peer = dhKey(p, "\x02", e);
        k = Writer().mpint(derive(server.get(), peer.get())).take();
        part = Writer().mpint(e).mpint(f).take();
        reply = dhReply(31, f);
    }
    // An mpint of nothing is just its 4-byte length, so this catches a derive that failed and
    // returned an empty array.
    QVERIFY(k.size() > 4);

    const KexResult result = finish(*kex, reply);
    QCOMPARE(result.sharedSecret.toHex(), k.toHex());
    QCOMPARE(result.exchangeHash.size(), EVP_MD_get_size(md));
    QCOMPARE(result.exchangeHash.toHex(), expectedHash(md, part, k).toHex());
    QCOMPARE(result.hostKeyBlob, hostKey);
    QCOMPARE(result.signature, signature);
}

// Group 14 must be OpenSSL's modp_2048 (RFC 3526); group 1 (RFC 2409, 1024 bits)
// has no OpenSSL copy, so check it is a safe prime of the right shape.
void TestSshKex::fixedGroupPrimes()
{
    QCOMPARE(ssh::detail::group14Prime().toByteArray().toHex(), modp2048P().toHex());

    const QByteArray p1 = ssh::detail::group1Prime().toByteArray();
    QCOMPARE(p1.size(), 128);
    // The highest and lowest 64 bits of p are all ones.
    QVERIFY(p1.startsWith(QByteArray(8, '\xff')) && p1.endsWith(QByteArray(8, '\xff')));
    // The first 64 bytes are shared with group 14 (both derive from the digits of pi).
    QCOMPARE(p1.left(64).toHex(), modp2048P().left(64).toHex());
    // p is odd, so shifting a copy right by one bit gives (p-1)/2 exactly.
    Bn p = toBn(p1), q(BN_dup(p.get()));
    BN_rshift1(q.get(), q.get());
    BN_CTX *ctx = BN_CTX_new();
    // The call returns 1 for a prime, 0 for a composite and -1 on error, so comparing with 1 also
    // rejects an error. p is a safe prime only if q passes too.
    QCOMPARE(BN_check_prime(p.get(), ctx, nullptr), 1);
    QCOMPARE(BN_check_prime(q.get(), ctx, nullptr), 1);
    BN_CTX_free(ctx);
}

// RFC 4253 section 8: f outside [1, p-1] is refused; we also refuse 1 and p-1,
// which pin K to 1 or +-1. f = 2 shows the check is not a blanket refusal.
void TestSshKex::dhRangeChecks_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("offset"); // f = base + offset, base 0 or p
    QTest::addColumn<bool>("fromP");
    QTest::addColumn<bool>("accepted");

    // One fixed 2048-bit group, the 1024-bit group and group exchange, so the same six values of f
    // go through each way of setting up the group.
    for (const char *m : {"diffie-hellman-group14-sha256", "diffie-hellman-group1-sha1",
                          "diffie-hellman-group-exchange-sha256"}) {
        QTest::addRow("%s f=0", m) << QByteArray(m) << 0 << false << false;
        QTest::addRow("%s f=1", m) << QByteArray(m) << 1 << false << false;
        QTest::addRow("%s f=p-1", m) << QByteArray(m) << -1 << true << false;
        QTest::addRow("%s f=p", m) << QByteArray(m) << 0 << true << false;
        QTest::addRow("%s f=p+1", m) << QByteArray(m) << 1 << true << false;
        QTest::addRow("%s f=2", m) << QByteArray(m) << 2 << false << true;
    }
}

void TestSshKex::dhRangeChecks()
{
    QFETCH(QByteArray, method);
    QFETCH(int, offset);
    QFETCH(bool, fromP);
    QFETCH(bool, accepted);
    const bool gex = method.contains("group-exchange");
    // The hyphen matters: "group1" alone would also match group14. Group exchange has no prime of
    // its own and borrows the 2048-bit one.
    const QByteArray p = method.contains("group1-") ? ssh::detail::group1Prime().toByteArray() : modp2048P();
    std::unique_ptr<ssh::KeyExchange> kex;
    if (gex) {
        kex = gexWithGroup(p, "\x02");
    } else {
        kex = ssh::findKex(method)->create(inputs);
        kex->start();
    }
    // The empty array stands for zero. For example, offset -1 with fromP gives p-1, and offset 2
    // without it gives the number 2.
    const QByteArray f = fromP ? addSmall(p, offset) : addSmall(QByteArray(), offset);
    const QByteArray reply = dhReply(gex ? 33 : 31, f);
    if (accepted)
        QVERIFY(finish(*kex, reply).sharedSecret.size() > 4);
    else
        QVERIFY_THROWS_EXCEPTION(ProtocolError, kex->handle(reply));
}

void TestSshKex::gexGroupChecks_data()
{
    QTest::addColumn<QByteArray>("p");
    QTest::addColumn<QByteArray>("g");
    QTest::addColumn<bool>("accepted");

    const QByteArray p2048 = modp2048P();
    // All bits are set, so the number is odd and only its size can be the reason for refusing it:
    // 1025 * 8 = 8200, just over the 8192 limit.
    QByteArray big(1025, '\xff'); // 8200 bits
    QTest::newRow("2048-bit p, g=2") << p2048 << QByteArray("\x02") << true;
    // The largest accepted generator. With the g=p-1 row below it fixes the upper bound, as g=1
    // and g=2 fix the lower one.
    QTest::newRow("2048-bit p, g=p-2") << p2048 << addSmall(p2048, -2) << true;
    QTest::newRow("1024-bit p") << ssh::detail::group1Prime().toByteArray() << QByteArray("\x02") << false;
    // A first byte of 7f has 7 significant bits, so the size is 7 + 255 * 8 = 2047, one bit short
    // of the minimum.
    QTest::newRow("2047-bit p") << QByteArray(1, '\x7f') + QByteArray(255, '\xff') << QByteArray("\x02") << false;
    QTest::newRow("8200-bit p") << big << QByteArray("\x02") << false;
    // p is odd, so p-1 is even but still 2048 bits long and passes the size limits.
    QTest::newRow("even p") << addSmall(p2048, -1) << QByteArray("\x02") << false;
    QTest::newRow("g=0") << p2048 << QByteArray() << false;
    QTest::newRow("g=1") << p2048 << QByteArray("\x01") << false;
    QTest::newRow("g=p-1") << p2048 << addSmall(p2048, -1) << false;
    QTest::newRow("g=p") << p2048 << p2048 << false;
    QTest::newRow("g=p+1") << p2048 << addSmall(p2048, 1) << false;
}

void TestSshKex::gexGroupChecks()
{
    QFETCH(QByteArray, p);
    QFETCH(QByteArray, g);
    QFETCH(bool, accepted);
    auto kex = ssh::findKex("diffie-hellman-group-exchange-sha256")->create(inputs);
    kex->start();
    const QByteArray group = Writer().byte(31).mpint(p).mpint(g).take();
    if (!accepted) {
        QVERIFY_THROWS_EXCEPTION(ProtocolError, kex->handle(group));
        return;
    }
    auto step = kex->handle(group);
    QVERIFY(std::holds_alternative<QByteArray>(step));
    // Message 32 shows that the group was accepted and the client moved on to send its public
    // value.
    QCOMPARE(std::get<QByteArray>(step).at(0), char(32));
}

void TestSshKex::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("method");
    // A function rather than ready bytes, so a reply can be made while the test runs, with a fresh
    // key where needed. It is given the client's first message.
    QTest::addColumn<MakeReply>("makeReply");

    const QByteArray x = "curve25519-sha256", p256 = "ecdh-sha2-nistp256", g14 = "diffie-hellman-group14-sha256";
    // A valid P-256 point from OpenSSL, to break in one way at a time.
    auto serverPoint = [] {
        const PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        return ecPublic(key.get());
    };
    // Correct in everything but the message number, which is 33 instead of 31.
    QTest::newRow("x25519 wrong message") << x << MakeReply([](QByteArrayView) {
        return Writer().byte(33).string(hostKey).string(bobPublic).string(signature).take();
    });
    QTest::newRow("x25519 31-byte key") << x << MakeReply([](QByteArrayView) { return ecReply(bobPublic.left(31)); });
    // Here the extra byte is inside the key's string and the framing stays correct; in the next
    // row it follows the complete message.
    QTest::newRow("x25519 33-byte key") << x << MakeReply([](QByteArrayView) { return ecReply(bobPublic + 'x'); });
    QTest::newRow("x25519 trailing byte") << x << MakeReply([](QByteArrayView) { return ecReply(bobPublic) + 'x'; });
    QTest::newRow("x25519 no signature") << x << MakeReply([](QByteArrayView) {
        return Writer().byte(31).string(hostKey).string(bobPublic).take();
    });
    QTest::newRow("x25519 empty") << x << MakeReply([](QByteArrayView) { return QByteArray(); });
    // Flips the lowest bit of y and leaves x alone, so length and prefix stay right but the point
    // misses the curve. serverPoint is captured by value because the lambda runs after this method
    // has returned.
    QTest::newRow("nistp256 point off the curve") << p256 << MakeReply([=](QByteArrayView) {
        QByteArray q = serverPoint();
        q[q.size() - 1] = char(q[q.size() - 1] ^ 1);
        return ecReply(q);
    });
    // The same valid point in its 33-byte form: prefix 02 for an even y or 03 for an odd one, then
    // x alone. Only the uncompressed form is accepted.
    QTest::newRow("nistp256 compressed point") << p256 << MakeReply([=](QByteArrayView) {
        const QByteArray q = serverPoint();
        return ecReply(char(0x02 + (q.back() & 1)) + q.mid(1, 32));
    });
    // The standard encoding of the point at infinity is a single zero byte.
    QTest::newRow("nistp256 point at infinity") << p256 << MakeReply([](QByteArrayView) {
        return ecReply(QByteArray(1, '\0'));
    });
    QTest::newRow("nistp256 P-384 point") << p256 << MakeReply([](QByteArrayView) {
        const PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        return ecReply(ecPublic(key.get()));
    });
    // 65 bytes with the right prefix, but both coordinates are larger than the P-256 prime.
    QTest::newRow("nistp256 x beyond the field") << p256 << MakeReply([](QByteArrayView) {
        return ecReply(hex("04") + QByteArray(64, '\xff'));
    });
    // Written with string() to get the mpint framing without its sign handling: a leading 80 has
    // the top bit set, which makes the number negative.
    QTest::newRow("group14 negative f") << g14 << MakeReply([](QByteArrayView) {
        return Writer().byte(31).string(hostKey).string(hex("80ff")).string(signature).take();
    });
    // Cuts the last byte of the signature while its length field still counts it. f = 5 is in
    // range, so the value cannot be what causes the refusal.
    QTest::newRow("group14 truncated") << g14 << MakeReply([](QByteArrayView) {
        return dhReply(31, "\x05").chopped(1);
    });
    QTest::newRow("group14 trailing byte") << g14 << MakeReply([](QByteArrayView) {
        return dhReply(31, "\x05") + 'x';
    });
    QTest::newRow("group14 as group exchange reply") << g14 << MakeReply([](QByteArrayView) {
        return dhReply(33, "\x05");
    });
}

void TestSshKex::malformedReplies()
{
    QFETCH(QByteArray, method);
    QFETCH(MakeReply, makeReply);
    const auto kex = ssh::findKex(method)->create(inputs);
    // Must come before handle: without it the reply would be refused for its order, and the row
    // would pass for the wrong reason.
    const QByteArray init = kex->start();
    QVERIFY_THROWS_EXCEPTION(ProtocolError, kex->handle(makeReply(init)));
}

void TestSshKex::outOfOrderMessages()
{
    // A reply before we sent anything.
    for (const ssh::KexMethod *m : ssh::kexMethods()) {
        const auto kex = m->create(inputs);
        QVERIFY_THROWS_EXCEPTION(ProtocolError, kex->handle(ecReply(bobPublic)));
    }
    // Group exchange: a reply instead of the group, then a second group.
    auto gex = ssh::findKex("diffie-hellman-group-exchange-sha256")->create(inputs);
    gex->start();
    QVERIFY_THROWS_EXCEPTION(ProtocolError, gex->handle(dhReply(33, "\x05")));
    // A new exchange that already has its group; the valid group is then sent a second time.
    gex = gexWithGroup(modp2048P(), "\x02");
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             gex->handle(Writer().byte(31).mpint(modp2048P()).mpint("\x02").take()));
    // Anything after the result.
    const auto x = ssh::detail::createX25519WithKey(inputs, alicePrivate);
    x->start();
    finish(*x, ecReply(bobPublic));
    // This very reply was accepted a moment ago, so the refusal shows that an exchange object can
    // be used only once.
    QVERIFY_THROWS_EXCEPTION(ProtocolError, x->handle(ecReply(bobPublic)));
}

// Runs the slots without creating an application object. The .moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestSshKex)
#include "test_ssh_kex.moc"
