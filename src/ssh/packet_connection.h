#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <span>

#include "base/errors.h"

namespace ssh {

// What the connection layer needs of the transport: payloads out, in order,
// and an end. Incoming payloads come up as the Transport's signals.
class PacketConnection {
public:
    // Sends one payload; the connection may hold it (a key exchange runs) but
    // never reorders it.
    virtual void send(QByteArray payload) = 0;
    // The same for a payload in pieces (channel data), copied once on the way out.
    virtual void send(std::span<const QByteArrayView> payload) = 0;
    // Ends the connection at once. Idempotent.
    virtual void close(const ConnectionEnd &end) = 0;
    virtual bool isOpen() const = 0;
    // Why the connection ended, once it has.
    virtual const ConnectionEnd &end() const = 0;

protected:
    ~PacketConnection() = default;
};

} // namespace ssh
