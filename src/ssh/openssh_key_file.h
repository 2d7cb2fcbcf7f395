#pragma once

#include "ssh/private_key.h"

#include <QByteArrayView>
#include <QString>

// OpenSSH's own private key files ("openssh-key-v1", PROTOCOL.key), plain or
// with the private section under one of the ciphers ssh-keygen -Z offers and
// a key from bcrypt_pbkdf.
namespace ssh {

// Whether the bytes hold the armour of such a file.
bool isOpensshKeyFile(QByteArrayView fileBytes);

// Throws KeyFileError; rounds of bcrypt_pbkdf beyond maxKdfRounds are refused.
PrivateKey readOpensshKeyFile(QByteArrayView fileBytes, QByteArrayView passphrase, quint32 maxKdfRounds);

// The key whose public blob is given, from the private fields this format
// keeps for its type (Ed25519 public key and seed with it, RSA n e d iqmp p
// q, ECDSA curve, point and scalar), so that other formats carrying the same
// numbers get the same checks. Throws KeyFileError (Corrupt when the fields
// do not make that public key).
PrivateKey keyFromOpensshFields(QByteArrayView publicBlob, QByteArrayView fields, const QString &comment);

} // namespace ssh
