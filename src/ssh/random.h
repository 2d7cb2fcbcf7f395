#pragma once

#include <QByteArray>

namespace ssh {

// Cryptographically strong random bytes (OpenSSL RAND_bytes); throws on failure.
QByteArray randomBytes(int size);
void fillRandom(quint8 *data, int size);

} // namespace ssh
