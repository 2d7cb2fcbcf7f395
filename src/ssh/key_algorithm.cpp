#include "ssh/key_algorithm.h"

#include "base/errors.h"
#include "ssh/ossl.h"
#include "ssh/wire.h"

#include <openssl/ec.h>
#include <openssl/err.h>

namespace ssh {
namespace {

constexpr SignatureAlgorithm ed25519Signatures[] = {{"ssh-ed25519", nullptr, true}};
// RFC 8332: SHA-2 first; SHA-1 is still checked for old servers, never made.
constexpr SignatureAlgorithm rsaSignatures[] = {
    {"rsa-sha2-512", EVP_sha512, true},
    {"rsa-sha2-256", EVP_sha256, true},
    {"ssh-rsa", EVP_sha1, false},
};
constexpr SignatureAlgorithm p521Signatures[] = {{"ecdsa-sha2-nistp521", EVP_sha512, true}};
constexpr SignatureAlgorithm p384Signatures[] = {{"ecdsa-sha2-nistp384", EVP_sha384, true}};
constexpr SignatureAlgorithm p256Signatures[] = {{"ecdsa-sha2-nistp256", EVP_sha256, true}};

const KeyAlgorithm algorithms[] = {
    {"ssh-ed25519", KeyKind::Ed25519, ed25519Signatures},
    {"ssh-rsa", KeyKind::Rsa, rsaSignatures},
    {"ecdsa-sha2-nistp521", KeyKind::Ecdsa, p521Signatures, "nistp521", "P-521", "secp521r1"},
    {"ecdsa-sha2-nistp384", KeyKind::Ecdsa, p384Signatures, "nistp384", "P-384", "secp384r1"},
    {"ecdsa-sha2-nistp256", KeyKind::Ecdsa, p256Signatures, "nistp256", "P-256", "prime256v1"},
};

[[noreturn]] void fail(const char *what)
{
    ERR_clear_error();
    throw ProtocolError(QString::fromLatin1(what));
}

} // namespace

QList<QByteArray> KeyAlgorithm::signingAlgorithms() const
{
    QList<QByteArray> out;
    for (const SignatureAlgorithm &s : signatures) {
        if (s.weSign)
            out.append(s.name);
    }
    return out;
}

const SignatureAlgorithm *KeyAlgorithm::signature(QByteArrayView name) const
{
    for (const SignatureAlgorithm &s : signatures) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

std::span<const KeyAlgorithm> keyAlgorithms()
{
    return algorithms;
}

const KeyAlgorithm *keyAlgorithm(QByteArrayView type)
{
    for (const KeyAlgorithm &a : algorithms) {
        if (type == a.type)
            return &a;
    }
    return nullptr;
}

const KeyAlgorithm *keyAlgorithmSigning(QByteArrayView signatureAlgorithm)
{
    for (const KeyAlgorithm &a : algorithms) {
        if (a.signature(signatureAlgorithm))
            return &a;
    }
    return nullptr;
}

const KeyAlgorithm *ecdsaAlgorithmOnGroup(QByteArrayView group)
{
    for (const KeyAlgorithm &a : algorithms) {
        if (a.kind == KeyKind::Ecdsa && (group == a.group || group == a.groupAlias))
            return &a;
    }
    return nullptr;
}

QList<QByteArray> signatureAlgorithmsFor(QByteArrayView keyType)
{
    const KeyAlgorithm *a = keyAlgorithm(keyType);
    return a ? a->signingAlgorithms() : QList<QByteArray>{keyType.toByteArray()};
}

QByteArray ecdsaSignatureToDer(QByteArrayView sshSignature)
{
    Reader in(sshSignature);
    const QByteArrayView r = in.mpint();
    const QByteArrayView s = in.mpint();
    if (!in.atEnd())
        fail("trailing data in ECDSA signature");
    std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    BIGNUM *bnR = BN_bin2bn(ossl::bytes(r), int(r.size()), nullptr);
    BIGNUM *bnS = BN_bin2bn(ossl::bytes(s), int(s.size()), nullptr);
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

QByteArray ecdsaSignatureFromDer(QByteArrayView der)
{
    const unsigned char *p = ossl::bytes(der);
    std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>> sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
    if (!sig)
        return {};
    return Writer()
        .mpint(ossl::bnBytes(ECDSA_SIG_get0_r(sig.get())))
        .mpint(ossl::bnBytes(ECDSA_SIG_get0_s(sig.get())))
        .take();
}

} // namespace ssh
