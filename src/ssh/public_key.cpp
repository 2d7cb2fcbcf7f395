#include "ssh/public_key.h"

#include "base/errors.h"
#include "ssh/ossl.h"
#include "ssh/wire.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace ssh {
namespace {

[[noreturn]] void fail(const char *what)
{
    // Leave no stale entries in the thread's OpenSSL error queue.
    ERR_clear_error();
    throw ProtocolError(QString::fromLatin1(what));
}

ossl::PKey readEd25519(Reader &blob)
{
    const QByteArrayView raw = blob.string();
    if (raw.size() != 32)
        fail("invalid Ed25519 host key");
    return ossl::PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(raw), size_t(raw.size())));
}

ossl::PKey readRsa(Reader &blob)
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
    ossl::PKey key = ossl::pkeyFromParams("RSA", EVP_PKEY_PUBLIC_KEY, params.get());
    if (!key)
        fail("invalid host key");
    if (EVP_PKEY_get_bits(key.get()) < minRsaBits)
        fail("RSA host key is too small");
    return key;
}

ossl::PKey readEcdsa(Reader &blob, const KeyAlgorithm &algorithm)
{
    if (blob.string() != algorithm.curve)
        fail("ECDSA host key curve does not match its algorithm");
    const QByteArrayView point = blob.string();
    // OpenSSL decodes the point and refuses one that is not on the curve.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(algorithm.group), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(point.data()),
                                          size_t(point.size())),
        OSSL_PARAM_construct_end(),
    };
    return ossl::pkeyFromParams("EC", EVP_PKEY_PUBLIC_KEY, params);
}

std::optional<QByteArray> bnParam(EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return std::nullopt;
    ossl::Bn owned(bn);
    return ossl::bnBytes(bn);
}

// The blob of a key libcrypto holds; nothing when it has no public part.
std::optional<QByteArray> blobOf(const KeyAlgorithm &algorithm, EVP_PKEY *key)
{
    Writer out;
    out.string(algorithm.type);
    switch (algorithm.kind) {
    case KeyKind::Ed25519: {
        unsigned char raw[32];
        size_t len = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw)
            return std::nullopt;
        return out.string(QByteArrayView(raw, qsizetype(len))).take();
    }
    case KeyKind::Rsa: {
        const std::optional<QByteArray> e = bnParam(key, OSSL_PKEY_PARAM_RSA_E);
        const std::optional<QByteArray> n = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
        if (!e || !n)
            return std::nullopt;
        return out.mpint(*e).mpint(*n).take();
    }
    case KeyKind::Ecdsa: {
        // SSH carries the point uncompressed (RFC 5656 3.1), whatever a key file had.
        EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
        unsigned char point[1 + 2 * 66];
        size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len)
            != 1)
            return std::nullopt;
        return out.string(algorithm.curve).string(QByteArrayView(point, qsizetype(len))).take();
    }
    }
    return std::nullopt;
}

} // namespace

PublicKey::PublicKey(const KeyAlgorithm &algorithm, QByteArray blob, std::shared_ptr<EVP_PKEY> key)
    : _algorithm(&algorithm), _blob(std::move(blob)), _key(std::move(key))
{
}

PublicKey PublicKey::fromBlob(QByteArrayView blob)
{
    Reader in(blob);
    const KeyAlgorithm *algorithm = keyAlgorithm(in.string());
    if (!algorithm)
        fail("unsupported host key algorithm");
    ossl::PKey key;
    switch (algorithm->kind) {
    case KeyKind::Ed25519:
        key = readEd25519(in);
        break;
    case KeyKind::Rsa:
        key = readRsa(in);
        break;
    case KeyKind::Ecdsa:
        key = readEcdsa(in, *algorithm);
        break;
    }
    if (!key)
        fail("invalid host key");
    if (!in.atEnd())
        fail("trailing data in host key");
    return PublicKey(*algorithm, blob.toByteArray(), std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free));
}

std::optional<PublicKey> PublicKey::of(const KeyAlgorithm &algorithm, EVP_PKEY *key)
{
    const std::optional<QByteArray> blob = blobOf(algorithm, key);
    if (!blob) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Read back from the blob: what this holds is public, whatever key held it.
    try {
        return fromBlob(*blob);
    } catch (const ProtocolError &) {
        return std::nullopt;
    }
}

QString PublicKey::fingerprint() const
{
    return ssh::fingerprint(_blob);
}

void PublicKey::verify(QByteArrayView algorithm, QByteArrayView signatureBlob, QByteArrayView data) const
{
    const SignatureAlgorithm *signature = _algorithm->signature(algorithm);
    if (!signature)
        fail("host key type does not match the negotiated algorithm");

    // RFC 8332 section 3: the signature names the algorithm, not the key type.
    Reader in(signatureBlob);
    if (in.string() != algorithm)
        fail("signature algorithm does not match the negotiated algorithm");
    QByteArrayView sig = in.string();
    if (!in.atEnd())
        fail("trailing data in signature");

    QByteArray der;
    switch (_algorithm->kind) {
    case KeyKind::Ed25519:
        if (sig.size() != 64)
            fail("invalid Ed25519 signature");
        break;
    case KeyKind::Rsa:
        // Shorter is tolerated (leading zeros dropped), longer is not.
        if (sig.size() > EVP_PKEY_get_size(_key.get()))
            fail("RSA signature is longer than the modulus");
        break;
    case KeyKind::Ecdsa:
        der = ecdsaSignatureToDer(sig);
        sig = der;
        break;
    }

    ossl::MdCtx ctx(EVP_MD_CTX_new());
    const EVP_MD *md = signature->digest ? signature->digest() : nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, _key.get()) != 1)
        fail("cannot check the host key signature");
    if (EVP_DigestVerify(ctx.get(), ossl::bytes(sig), size_t(sig.size()), ossl::bytes(data), size_t(data.size())) != 1)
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
