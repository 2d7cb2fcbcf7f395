#pragma once

#include "base/errors.h"
#include "base/pending.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <chrono>

class QObject;

// The connection layer (RFC 4254) once logged in: channels, the server's
// global requests and our keep-alive.
namespace ssh {

class Channel;
class Reader;
class Transport;

class Connection {
    friend struct FuzzAccess;
public:
    // Channels are made children of channelOwner.
    Connection(Transport &transport, QObject *channelOwner, std::chrono::milliseconds keepAliveInterval);

    // Logged in: the keep-alive starts.
    void start();
    // Anything from the server shows it is there, also a keep-alive reply
    // queued behind a window's worth of our data on a slow link.
    void heard() { _keepAlivesMissed = 0; }
    // A message after the login; throws ProtocolError for one out of place.
    void onMessage(quint8 type, Reader &r);

    // Opens a "session" channel. Throws ChannelOpenError or ClosedBeforeChannel.
    QCoro::Task<Channel *> openSession();
    // EOF and CLOSE on every open channel.
    void closeChannels();
    // The transport has ended: so have every channel and every open under way.
    void ended(const ConnectionEnd &end);

private:
    // Global requests and replies, channel opens and their answers; false for
    // any other message.
    bool onConnectionMessage(quint8 type, Reader &r);
    void onChannelOpenConfirmation(Reader &r);
    void onChannelOpenFailure(Reader &r);
    void onChannelMessage(quint8 type, Reader &r);
    void sendKeepAlive();
    Channel *channel(quint32 localId) const;

    Transport &_transport;
    QObject *_channelOwner;

    QTimer _keepAlive;
    bool _keepAliveOutstanding = false;
    // Keep-alive intervals that passed with one unanswered and nothing else heard.
    int _keepAlivesMissed = 0;
    static constexpr int maxKeepAlivesMissed = 3;

    quint32 _nextChannelId = 0;
    QHash<quint32, QPointer<Channel>> _channels;
    QHash<quint32, Pending<Channel *>> _channelOpens;
};

} // namespace ssh
