#pragma once

// Reaches what the client fuzz target needs of the Client and no public
// interface gives: a Client on any device, its handshake taken as done, and
// connection-layer messages handed in without encryption. Befriended by
// Client and its Connection.

#include "ssh/channel.h"
#include "ssh/client.h"

namespace ssh {

struct FuzzAccess {
    // Built as connect() builds it, minus the TCP connect.
    static Client *makeClient(QIODevice *device, ClientOptions options)
    {
        return new Client(device, std::move(options));
    }
    static void ready(Client &c) { c.onReady(); }
    static void message(Client &c, const QByteArray &payload) { c.onMessage(payload); }
    // A channel the server has confirmed, as openSession() leaves it.
    static Channel *openChannel(Client &c, quint32 localId, quint32 remoteId, quint32 window, quint32 maxPacket)
    {
        Channel *ch = addChannel(c, localId);
        ch->opened(remoteId, window, maxPacket);
        return ch;
    }
    // A channel whose CHANNEL_OPEN is still unanswered.
    static Channel *openingChannel(Client &c, quint32 localId)
    {
        Channel *ch = addChannel(c, localId);
        c._connection._channelOpens.insert(localId, Pending<Channel *>());
        return ch;
    }

private:
    static Channel *addChannel(Client &c, quint32 localId)
    {
        Connection &connection = c._connection;
        auto *ch = new Channel(c._transport, localId, &c);
        connection._channels.insert(localId, ch);
        connection._nextChannelId = std::max(connection._nextChannelId, localId + 1);
        return ch;
    }
};

} // namespace ssh
