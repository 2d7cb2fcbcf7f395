#pragma once

#include "ssh/private_key.h"

#include <QByteArrayView>

// PEM private key files as ssh-keygen -m PEM and -m PKCS8 write them:
// traditional ("RSA PRIVATE KEY", "EC PRIVATE KEY", plain or with
// Proc-Type ENCRYPTED) or PKCS#8 ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY").
namespace ssh {

// Throws KeyFileError.
PrivateKey readPemKeyFile(QByteArrayView fileBytes, QByteArrayView passphrase);

} // namespace ssh
