#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <memory>
#include <variant>

#include <openssl/evp.h>

// Key-exchange methods, client side (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8731).
namespace ssh {

// What the exchange hash covers besides the method's own values.
struct KexInputs {
    QByteArray clientIdentification; // V_C, without CR LF
    QByteArray serverIdentification; // V_S, without CR LF
    QByteArray clientKexInit;        // I_C, the whole KEXINIT payload
    QByteArray serverKexInit;        // I_S
};

struct KexResult {
    QByteArray sharedSecret;   // K as an encoded mpint (length prefix included), ready to hash
    QByteArray exchangeHash;   // H
    QByteArray hostKeyBlob;    // K_S
    QByteArray signature;      // the signature blob over H
};

class KeyExchange {
public:
    virtual ~KeyExchange() = default;
    // The first packet payload the client sends (KEX_ECDH_INIT, KEXDH_INIT or KEX_DH_GEX_REQUEST).
    virtual QByteArray start() = 0;
    // Takes one server packet of the exchange (message numbers 30 to 49):
    // either the next payload to send, or the result once the reply is in.
    // A malformed packet or an out-of-range value throws ProtocolError.
    virtual std::variant<QByteArray, KexResult> handle(QByteArrayView payload) = 0;
};

struct KexMethod {
    const char *name;
    const EVP_MD *(*hash)();
    std::unique_ptr<KeyExchange> (*create)(const KexInputs &inputs);
};

const QList<const KexMethod *> &kexMethods();
const KexMethod *findKex(QByteArrayView name);

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended with
// HASH(K || H || K1 || ...) up to size bytes. K is the encoded mpint.
QByteArray deriveKey(const EVP_MD *hash, QByteArrayView sharedSecret, QByteArrayView exchangeHash,
                     char letter, QByteArrayView sessionId, int size);

} // namespace ssh
