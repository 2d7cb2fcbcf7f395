#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <memory>

// Packet MACs by name (RFC 4253 section 6.4, RFC 6668, OpenSSH's -etm forms).
namespace ssh {

class Mac {
public:
    virtual ~Mac() = default;
    // Writes tagSize bytes of MAC(key, uint32 sequence || data) to tag.
    // The context is reused from packet to packet.
    virtual void compute(quint32 sequence, QByteArrayView data, quint8 *tag) = 0;
    // Compares in constant time.
    bool verify(quint32 sequence, QByteArrayView data, QByteArrayView tag);
    virtual int tagSize() const = 0;
};

struct MacMethod {
    const char *name;
    int keySize;
    int tagSize;
    // True for the -etm@openssh.com forms: the MAC covers the cleartext
    // length and the ciphertext, and the length is not encrypted.
    bool encryptThenMac;
    std::unique_ptr<Mac> (*create)(QByteArrayView key);
};

const QList<const MacMethod *> &macMethods();
const MacMethod *findMac(QByteArrayView name);

} // namespace ssh
