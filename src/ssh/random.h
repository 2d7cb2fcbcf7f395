#pragma once

#include <QByteArray>

namespace ssh {

// Cryptographically strong random bytes (OpenSSL RAND_bytes); throws on failure.
QByteArray randomBytes(int size);
void fillRandom(quint8 *data, int size);
// The same for packet padding, a few bytes per packet: drawn from a pool that
// is refilled in large blocks, so the generator is not called for each packet.
void fillPadding(quint8 *data, int size);

} // namespace ssh
