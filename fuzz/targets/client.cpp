// Authentication replies and connection-layer messages, before and after authentication.
#include "fuzz_input.h"
#include "session.h"
#include "targets.h"

namespace fuzz {

Outcome client(QByteArrayView data)
{
    FuzzInput in(data);
    const quint8 mode = in.byte();
    std::unique_ptr<ssh::Client> c = makeClient();
    if (mode & 1) {
        authenticate(*c);
        // Channel 0 is open with a small window and data waiting; channel 1 is still opening.
        ssh::Channel *open = ssh::FuzzAccess::openChannel(*c, 0, 100, 1000, 512);
        open->send(QByteArray(4096, 'd'));
        ssh::FuzzAccess::openingChannel(*c, 1);
    }
    while (!in.atEnd() && c->isOpen()) {
        const QByteArray payload = in.chunk();
        // The transport never hands up an empty payload.
        if (!payload.isEmpty())
            ssh::FuzzAccess::message(*c, payload);
    }
    const bool refused = !c->isOpen();
    c.reset();
    drainEvents();
    return refused ? Outcome::Refused : Outcome::Accepted;
}

} // namespace fuzz
