#pragma once

#include "ssh/public_key.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// The server's host key and its signature of the exchange (RFC 4253 6.6,
// RFC 8332, RFC 5656, RFC 8709).
namespace ssh {

// The host-key algorithms we accept, in our order of preference.
const QList<QByteArray> &hostKeyAlgorithms();

// Verifies the signature blob over data with the key blob for the negotiated
// algorithm (e.g. "rsa-sha2-512" with an "ssh-rsa" key blob). Throws
// ProtocolError when the blobs are malformed, do not match the algorithm, or
// the signature does not verify.
void verifyHostKeySignature(QByteArrayView algorithm, QByteArrayView keyBlob,
                            QByteArrayView signatureBlob, QByteArrayView data);

} // namespace ssh
