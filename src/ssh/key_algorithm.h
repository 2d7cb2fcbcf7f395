#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <openssl/types.h>

#include <span>

// The key types we know, each with the signature algorithms it makes and
// checks (RFC 8709, RFC 8332, RFC 5656): one table for the server's keys and
// for ours.
namespace ssh {

enum class KeyKind { Ed25519, Rsa, Ecdsa };

struct SignatureAlgorithm {
    const char *name;
    const EVP_MD *(*digest)(); // null for Ed25519, which hashes by itself
    bool weSign;               // false: accepted from servers only (ssh-rsa's SHA-1)
};

struct KeyAlgorithm {
    const char *type; // the name inside the key blob
    KeyKind kind;
    std::span<const SignatureAlgorithm> signatures; // preferred first
    const char *curve = nullptr;      // RFC 5656 identifier, ECDSA only
    const char *group = nullptr;      // OpenSSL's name for the curve
    const char *groupAlias = nullptr; // and the one it reports for a key read from a file

    // The signature algorithms we sign with, preferred first.
    QList<QByteArray> signingAlgorithms() const;
    const SignatureAlgorithm *signature(QByteArrayView name) const;
};

// RSA keys smaller than this are refused, ours and the server's alike; ours
// may be no larger than the other.
constexpr int minRsaBits = 1024;
constexpr int maxRsaBits = 16384;

// In the order we prefer them as host keys.
std::span<const KeyAlgorithm> keyAlgorithms();
// Null for a type not in the table.
const KeyAlgorithm *keyAlgorithm(QByteArrayView type);
// The key type that signs with the named algorithm; null for none.
const KeyAlgorithm *keyAlgorithmSigning(QByteArrayView signatureAlgorithm);
// The ECDSA key type on an OpenSSL group (by either of its names); null for none.
const KeyAlgorithm *ecdsaAlgorithmOnGroup(QByteArrayView group);

// What a key of that type signs with, preferred first; a type we do not
// know (an agent may hold one) is its own signature algorithm.
QList<QByteArray> signatureAlgorithmsFor(QByteArrayView keyType);

// ECDSA signatures travel as mpint r and mpint s (RFC 5656 3.1.2);
// libcrypto makes and checks DER. From the wire: throws ProtocolError.
QByteArray ecdsaSignatureToDer(QByteArrayView sshSignature);
// From libcrypto: empty when der is not a signature.
QByteArray ecdsaSignatureFromDer(QByteArrayView der);

} // namespace ssh
