#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <memory>

// Packet ciphers by name (RFC 4253 section 6.3, RFC 4344).
namespace ssh {

class Cipher {
public:
    virtual ~Cipher() = default;
    // Encrypts or decrypts in place; size is a multiple of the block size.
    // Keeps its state (counter or chaining value) across calls.
    virtual void apply(quint8 *data, qsizetype size) = 0;
};

struct CipherMethod {
    const char *name;
    int keySize;
    int ivSize;
    int blockSize;
    std::unique_ptr<Cipher> (*create)(QByteArrayView key, QByteArrayView iv, bool encrypt);
};

// The methods we run, in our order of preference.
const QList<const CipherMethod *> &cipherMethods();
const CipherMethod *findCipher(QByteArrayView name);

} // namespace ssh
