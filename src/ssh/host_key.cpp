#include "ssh/host_key.h"

#include "base/errors.h"
#include "ssh/ossl.h"
#include "ssh/wire.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

namespace ssh {
namespace {

constexpr int minRsaBits = 1024;

[[noreturn]] void fail(const char *what)
{
    // Leave no stale entries in the thread's OpenSSL error queue.
    ERR_clear_error();
    throw ProtocolError(QString::fromLatin1(what));
}

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

ossl::PKey keyFromParams(const char *type, OSSL_PARAM *params)
{
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        fail("invalid host key");
    return ossl::PKey(key);
}

ossl::PKey rsaKey(Reader &blob)
{
    const QByteArrayView e = blob.mpint();
    const QByteArrayView n = blob.mpint();
    ossl::Bn bnE = ossl::bnFromBytes(e), bnN = ossl::bnFromBytes(n);
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bnE || !bnN || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1
        || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1)
        fail("invalid RSA host key");
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params)
        fail("invalid RSA host key");
    ossl::PKey key = keyFromParams("RSA", params.get());
    if (EVP_PKEY_get_bits(key.get()) < minRsaBits)
        fail("RSA host key is too small");
    return key;
}

ossl::PKey ecKey(Reader &blob, QByteArrayView curve, const char *group)
{
    if (blob.string() != curve)
        fail("ECDSA host key curve does not match its algorithm");
    const QByteArrayView point = blob.string();
    // OpenSSL decodes the point and refuses one that is not on the curve.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(point.data()),
                                          size_t(point.size())),
        OSSL_PARAM_construct_end(),
    };
    return keyFromParams("EC", params);
}

// RFC 5656 section 3.1.2: the blob holds r and s as mpints; OpenSSL wants DER.
QByteArray ecdsaDer(QByteArrayView sshSignature)
{
    Reader in(sshSignature);
    const QByteArrayView r = in.mpint();
    const QByteArrayView s = in.mpint();
    if (!in.atEnd())
        fail("trailing data in ECDSA signature");
    std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    BIGNUM *bnR = BN_bin2bn(bytes(r), int(r.size()), nullptr);
    BIGNUM *bnS = BN_bin2bn(bytes(s), int(s.size()), nullptr);
    if (!sig || !bnR || !bnS || ECDSA_SIG_set0(sig.get(), bnR, bnS) != 1) {
        BN_free(bnR);
        BN_free(bnS);
        fail("invalid ECDSA signature");
    }
    unsigned char *der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0)
        fail("invalid ECDSA signature");
    QByteArray out(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return out;
}

enum class Kind { Ed25519, Rsa, Ecdsa };

struct Algorithm {
    const char *name;
    const char *keyType; // the name inside the key blob
    Kind kind;
    const EVP_MD *(*md)();
    const char *curve = nullptr; // RFC 5656 curve identifier
    const char *group = nullptr; // OpenSSL group name
};

const Algorithm algorithms[] = {
    {"ssh-ed25519", "ssh-ed25519", Kind::Ed25519, nullptr},
    {"rsa-sha2-512", "ssh-rsa", Kind::Rsa, EVP_sha512},
    {"rsa-sha2-256", "ssh-rsa", Kind::Rsa, EVP_sha256},
    {"ssh-rsa", "ssh-rsa", Kind::Rsa, EVP_sha1},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", Kind::Ecdsa, EVP_sha512, "nistp521", "P-521"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", Kind::Ecdsa, EVP_sha384, "nistp384", "P-384"},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", Kind::Ecdsa, EVP_sha256, "nistp256", "P-256"},
};

} // namespace

const QList<QByteArray> &hostKeyAlgorithms()
{
    static const QList<QByteArray> names = [] {
        QList<QByteArray> out;
        for (const Algorithm &a : algorithms)
            out.append(a.name);
        return out;
    }();
    return names;
}

void verifyHostKeySignature(QByteArrayView algorithm, QByteArrayView keyBlob, QByteArrayView signatureBlob,
                            QByteArrayView data)
{
    const Algorithm *alg = nullptr;
    for (const Algorithm &a : algorithms) {
        if (algorithm == a.name)
            alg = &a;
    }
    if (!alg)
        fail("unsupported host key algorithm");

    Reader blob(keyBlob);
    if (blob.string() != alg->keyType)
        fail("host key type does not match the negotiated algorithm");
    ossl::PKey key;
    switch (alg->kind) {
    case Kind::Ed25519: {
        const QByteArrayView raw = blob.string();
        if (raw.size() != 32)
            fail("invalid Ed25519 host key");
        key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), size_t(raw.size())));
        break;
    }
    case Kind::Rsa:
        key = rsaKey(blob);
        break;
    case Kind::Ecdsa:
        key = ecKey(blob, alg->curve, alg->group);
        break;
    }
    if (!key)
        fail("invalid host key");
    if (!blob.atEnd())
        fail("trailing data in host key");

    // RFC 8332 section 3: the signature names the algorithm, not the key type.
    Reader sigIn(signatureBlob);
    if (sigIn.string() != alg->name)
        fail("signature algorithm does not match the negotiated algorithm");
    QByteArrayView sig = sigIn.string();
    if (!sigIn.atEnd())
        fail("trailing data in signature");

    QByteArray der;
    switch (alg->kind) {
    case Kind::Ed25519:
        if (sig.size() != 64)
            fail("invalid Ed25519 signature");
        break;
    case Kind::Rsa:
        // Shorter is tolerated (leading zeros dropped), longer is not.
        if (sig.size() > EVP_PKEY_get_size(key.get()))
            fail("RSA signature is longer than the modulus");
        break;
    case Kind::Ecdsa:
        der = ecdsaDer(sig);
        sig = der;
        break;
    }

    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, alg->md ? alg->md() : nullptr, nullptr, key.get()) != 1)
        fail("cannot check the host key signature");
    if (EVP_DigestVerify(ctx.get(), bytes(sig), size_t(sig.size()), bytes(data), size_t(data.size())) != 1)
        fail("host key signature does not verify");
}

QString fingerprint(QByteArrayView keyBlob)
{
    unsigned char digest[32];
    unsigned int len = 0;
    if (EVP_Digest(keyBlob.data(), size_t(keyBlob.size()), digest, &len, EVP_sha256(), nullptr) != 1)
        throw Error(QStringLiteral("digest failure"));
    const QByteArray b64 = QByteArray(reinterpret_cast<const char *>(digest), int(len))
                               .toBase64(QByteArray::OmitTrailingEquals);
    return QStringLiteral("SHA256:") + QString::fromLatin1(b64);
}

} // namespace ssh
