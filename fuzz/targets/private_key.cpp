// Private key files, with a fixed passphrase or none; what reads is also
// asked for its blob and fingerprint and signs once.
#include "fuzz_input.h"
#include "targets.h"

#include "base/errors.h"
#include "ssh/private_key.h"

namespace fuzz {

Outcome privateKey(QByteArrayView data)
{
    FuzzInput in(data);
    const bool withPassphrase = in.byte() & 1;
    const QByteArray file = in.rest();
    try {
        // Few rounds: the derivation is slow by design and would only time out.
        const ssh::PrivateKey key = ssh::PrivateKey::fromFile(file, withPassphrase ? "fuzz pass" : "", 2);
        key.fingerprint();
        key.sign(key.signatureAlgorithms().constFirst(), "data");
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
