// Host-key blobs and signatures for each accepted algorithm.
#include "fuzz_input.h"
#include "targets.h"

#include "base/errors.h"
#include "ssh/host_key.h"

namespace fuzz {

Outcome hostKey(QByteArrayView data)
{
    FuzzInput in(data);
    const auto &algorithms = ssh::hostKeyAlgorithms();
    const QByteArray algorithm = algorithms[in.byte() % algorithms.size()];
    const QByteArray keyBlob = in.chunk();
    const QByteArray signature = in.chunk();
    const QByteArray signedData = in.rest();
    try {
        ssh::verifyHostKeySignature(algorithm, keyBlob, signature, signedData);
        ssh::fingerprint(keyBlob);
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
