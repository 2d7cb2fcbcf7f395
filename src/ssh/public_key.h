#pragma once

#include "ssh/key_algorithm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// A public key in SSH's wire form (RFC 4253 6.6, RFC 5656 3.1, RFC 8709 4)
// and as libcrypto holds it: the server's host key, whose signatures we
// check, and the public half of our own keys.
namespace ssh {

class PublicKey {
public:
    // Reads a key blob of a type in keyAlgorithms(). Throws ProtocolError,
    // worded for the one such blob a peer sends us, the host key.
    static PublicKey fromBlob(QByteArrayView blob);
    // The public half of a key libcrypto holds; nothing when it has none.
    static std::optional<PublicKey> of(const KeyAlgorithm &algorithm, EVP_PKEY *key);

    const KeyAlgorithm &algorithm() const { return *_algorithm; }
    QByteArray type() const { return _algorithm->type; }
    const QByteArray &blob() const { return _blob; }
    QString fingerprint() const;

    // Checks the signature blob (string algorithm, string signature) over
    // data, made with the named algorithm, one of this key type's. Throws
    // ProtocolError when it is malformed, names another algorithm or does
    // not verify.
    void verify(QByteArrayView algorithm, QByteArrayView signatureBlob, QByteArrayView data) const;

private:
    PublicKey(const KeyAlgorithm &algorithm, QByteArray blob, std::shared_ptr<EVP_PKEY> key);

    const KeyAlgorithm *_algorithm;
    QByteArray _blob;
    std::shared_ptr<EVP_PKEY> _key;
};

// "SHA256:" and the Base64 of SHA-256(keyBlob) without trailing "=".
QString fingerprint(QByteArrayView keyBlob);

} // namespace ssh
