#pragma once

#include <QByteArrayView>

// OpenBSD's bcrypt_pbkdf: the key derivation of passphrase-protected
// "openssh-key-v1" private keys (PBKDF2-like, with bcrypt's hash for each round).
namespace ssh {

// Fills out[0, outSize) from the passphrase and salt. Returns false, leaving
// out untouched, where OpenBSD's refuses: no rounds, an empty passphrase,
// salt or output, more than 1024 output bytes, a salt over 1 MiB.
bool bcryptPbkdf(QByteArrayView passphrase, QByteArrayView salt, quint32 rounds, quint8 *out, qsizetype outSize);

} // namespace ssh
