#include "ssh/host_key.h"

#include "base/errors.h"
#include "ssh/wire.h"

namespace ssh {

const QList<QByteArray> &hostKeyAlgorithms()
{
    static const QList<QByteArray> names = [] {
        QList<QByteArray> out;
        for (const KeyAlgorithm &key : keyAlgorithms()) {
            for (const SignatureAlgorithm &s : key.signatures)
                out.append(s.name);
        }
        return out;
    }();
    return names;
}

void verifyHostKeySignature(QByteArrayView algorithm, QByteArrayView keyBlob, QByteArrayView signatureBlob,
                            QByteArrayView data)
{
    const KeyAlgorithm *key = keyAlgorithmSigning(algorithm);
    if (!key)
        throw ProtocolError(QStringLiteral("unsupported host key algorithm"));
    if (Reader(keyBlob).string() != key->type)
        throw ProtocolError(QStringLiteral("host key type does not match the negotiated algorithm"));
    PublicKey::fromBlob(keyBlob).verify(algorithm, signatureBlob, data);
}

} // namespace ssh
