#pragma once

// Reaches the private entry points of the SSH classes for the fuzz targets and
// their regression tests; befriended by Transport, Client, Channel and SftpClient.

#include "ssh/channel.h"
#include "ssh/client.h"
#include "sftp/sftp_client.h"
#include "ssh/transport.h"

#include <QTcpSocket>

namespace ssh {

struct FuzzAccess {
    // Transport: what the socket's readyRead would run.
    static void readyRead(Transport &t) { t.onReadyRead(); }

    // Client: built as connect() builds it, minus the TCP connect.
    static Client *makeClient(QTcpSocket *socket, ClientOptions options)
    {
        return new Client(socket, std::move(options));
    }
    static Transport &transport(Client &c) { return *c._transport; }
    static void ready(Client &c) { c.onReady(); }
    static void message(Client &c, const QByteArray &payload) { c.onMessage(payload); }
    // A channel the server has confirmed, as openSession() leaves it.
    static Channel *openChannel(Client &c, quint32 localId, quint32 remoteId, quint32 window, quint32 maxPacket)
    {
        auto *ch = new Channel(&c, localId);
        c._channels.insert(localId, ch);
        ch->opened(remoteId, window, maxPacket);
        c._nextChannelId = std::max(c._nextChannelId, localId + 1);
        return ch;
    }
    // A channel whose CHANNEL_OPEN is still unanswered.
    static Channel *openingChannel(Client &c, quint32 localId)
    {
        auto *ch = new Channel(&c, localId);
        c._channels.insert(localId, ch);
        c._channelOpens.insert(localId, Pending<Channel *>());
        c._nextChannelId = std::max(c._nextChannelId, localId + 1);
        return ch;
    }

    // Channel: data as the Client hands it over from CHANNEL_DATA.
    static void channelData(Channel &ch, const QByteArray &data) { ch.onData_(data); }

    static bool failed(const SftpClient &s) { return bool(s._failure); }
    static std::exception_ptr failure(const SftpClient &s) { return s._failure; }
};

} // namespace ssh
