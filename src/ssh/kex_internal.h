#pragma once

#include "ssh/kex.h"
#include "ssh/ossl.h"

#include <QByteArrayView>

// Shared by the key-exchange sources; not part of the transport's interface.
namespace ssh::detail {

// H = HASH(V_C || V_S || I_C || I_S || K_S || methodPart || K), the first five
// as strings; methodPart is already encoded and K is an encoded mpint.
QByteArray exchangeHash(const EVP_MD *hash, const KexInputs &inputs, QByteArrayView hostKey,
                        QByteArrayView methodPart, QByteArrayView sharedSecret);

// The raw shared secret from our key and the peer's; a failure is the peer's fault.
QByteArray derive(EVP_PKEY *ours, EVP_PKEY *peer);

[[noreturn]] void protocolFailure(const char *what);

std::unique_ptr<KeyExchange> createX25519(const KexInputs &inputs, const EVP_MD *hash);
std::unique_ptr<KeyExchange> createEcdh(const KexInputs &inputs, const EVP_MD *hash, const char *group);
std::unique_ptr<KeyExchange> createDhGroup(const KexInputs &inputs, const EVP_MD *hash, QByteArrayView prime);
std::unique_ptr<KeyExchange> createDhGex(const KexInputs &inputs, const EVP_MD *hash);

// The fixed groups: RFC 3526 group 14 and RFC 2409 group 2 ("group1"), big-endian.
QByteArrayView group14Prime();
QByteArrayView group1Prime();

// For known-answer tests: curve25519-sha256 with a given 32-byte private key.
std::unique_ptr<KeyExchange> createX25519WithKey(const KexInputs &inputs, QByteArrayView privateKey);

} // namespace ssh::detail
