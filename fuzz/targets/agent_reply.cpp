// What an SSH agent answers: the byte stream cut into messages as it arrives
// in pieces, each read as an identities answer or a sign response.
#include "fuzz_input.h"
#include "targets.h"

#include "base/errors.h"
#include "ssh/agent.h"

namespace fuzz {

Outcome agentReply(QByteArrayView data)
{
    FuzzInput in(data);
    const quint8 mode = in.byte();
    QByteArray buffer;
    try {
        while (!in.atEnd()) {
            buffer.append(in.chunk());
            while (std::optional<QByteArray> message = ssh::takeAgentMessage(buffer)) {
                if (mode & 1)
                    ssh::parseSignResponse(*message);
                else
                    ssh::parseIdentitiesAnswer(*message);
            }
        }
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
