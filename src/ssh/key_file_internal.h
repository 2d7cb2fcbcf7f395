#pragma once

#include "ssh/key_algorithm.h"
#include "ssh/ossl.h"
#include "ssh/private_key.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>

// What the readers of each key file format share: how they fail, the bytes
// they wipe, the checks every key gets and the PrivateKey they all make.
namespace ssh::keyfile {

using Kind = KeyFileError::Kind;

[[noreturn]] inline void fail(Kind kind, const char *what)
{
    // Leave no stale entries in the thread's OpenSSL error queue.
    ERR_clear_error();
    throw KeyFileError(kind, QString::fromLatin1(what));
}

// Bytes that may hold private key material: wiped when dropped.
class Secret {
public:
    explicit Secret(qsizetype size = 0) : _b(size, '\0') {}
    explicit Secret(QByteArray &&b) : _b(std::move(b)) {}
    ~Secret()
    {
        if (!_b.isEmpty())
            OPENSSL_cleanse(_b.data(), size_t(_b.size()));
    }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept : _b(std::exchange(other._b, QByteArray())) {}

    quint8 *data() { return reinterpret_cast<quint8 *>(_b.data()); }
    const quint8 *data() const { return reinterpret_cast<const quint8 *>(_b.constData()); }
    qsizetype size() const { return _b.size(); }
    QByteArrayView view() const { return _b; }

private:
    QByteArray _b;
};

// The Base64 text of a key decoded; Corrupt when it is not Base64.
Secret decodeBase64(QByteArrayView text);

// The key type we sign with of that name; UnsupportedKey for another.
const KeyAlgorithm &supportedAlgorithm(QByteArrayView type);

// UnsupportedKey for an RSA key outside minRsaBits to maxRsaBits.
void checkRsaSize(EVP_PKEY *key);

// The key libcrypto holds, as a key of that type; Corrupt when it has no
// public part.
PrivateKey makeKey(const KeyAlgorithm &algorithm, ossl::PKey key, const QString &comment);

} // namespace ssh::keyfile
