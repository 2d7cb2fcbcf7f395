#include "connection.h"

#include "channel.h"
#include "messages.h"
#include "transport.h"
#include "wire.h"

namespace ssh {

Connection::Connection(Transport &transport, QObject *channelOwner, std::chrono::milliseconds keepAliveInterval)
    : _transport(transport)
    , _channelOwner(channelOwner)
{
    _keepAlive.setInterval(keepAliveInterval);
    QObject::connect(&_keepAlive, &QTimer::timeout, &_keepAlive, [this] { sendKeepAlive(); });
}

void Connection::start()
{
    _keepAlive.start();
}

void Connection::onMessage(quint8 type, Reader &r)
{
    if (!onConnectionMessage(type, r))
        onChannelMessage(type, r);
}

bool Connection::onConnectionMessage(quint8 type, Reader &r)
{
    switch (type) {
    case msg::GlobalRequest:
        r.string();
        if (r.boolean())
            _transport.send(QByteArray(1, char(msg::RequestFailure)));
        return true;
    case msg::RequestSuccess:
    case msg::RequestFailure:
        // Our only global request is the keep-alive; its outcome does not matter.
        _keepAliveOutstanding = false;
        return true;
    case msg::ChannelOpen: {
        r.string();
        const quint32 senderChannel = r.uint32();
        _transport.send(Writer()
                            .byte(msg::ChannelOpenFailure)
                            .uint32(senderChannel)
                            .uint32(1)
                            .string("not accepted")
                            .string("")
                            .take());
        return true;
    }
    case msg::ChannelOpenConfirmation:
        onChannelOpenConfirmation(r);
        return true;
    case msg::ChannelOpenFailure:
        onChannelOpenFailure(r);
        return true;
    default:
        return false;
    }
}

void Connection::onChannelOpenConfirmation(Reader &r)
{
    const quint32 local = r.uint32();
    const quint32 remote = r.uint32();
    const quint32 window = r.uint32();
    const quint32 maxPacket = r.uint32();
    Channel *c = channel(local);
    if (!c || !_channelOpens.contains(local))
        throw ProtocolError(QStringLiteral("confirmation for a channel not being opened"));
    auto pending = _channelOpens.take(local);
    c->opened(remote, window, maxPacket);
    pending.resolve(c);
}

void Connection::onChannelOpenFailure(Reader &r)
{
    const quint32 local = r.uint32();
    const quint32 reason = r.uint32();
    const QString description = QString::fromUtf8(r.string());
    if (!_channelOpens.contains(local))
        throw ProtocolError(QStringLiteral("open failure for an unknown channel"));
    _channelOpens.take(local).fail(ChannelOpenError(reason, description));
    if (Channel *c = _channels.take(local))
        c->deleteLater();
}

void Connection::onChannelMessage(quint8 type, Reader &r)
{
    if (type < msg::ChannelWindowAdjust || type > msg::ChannelFailure)
        throw ProtocolError(QStringLiteral("unexpected message %1").arg(type));
    Channel *c = channel(r.uint32());
    if (!c || _channelOpens.contains(c->localId()))
        throw ProtocolError(QStringLiteral("message for an unknown channel"));
    const quint32 id = c->localId();
    c->onMessage(type, r);
    if (type == msg::ChannelClose)
        _channels.remove(id);
}

void Connection::ended(const ConnectionEnd &end)
{
    _keepAlive.stop();
    const auto opens = std::exchange(_channelOpens, {});
    for (auto pending : opens)
        pending.fail(ClosedBeforeChannel(end));
    const auto channels = std::exchange(_channels, {});
    for (const QPointer<Channel> &c : channels) {
        if (c)
            c->ended(end);
    }
}

void Connection::sendKeepAlive()
{
    if (!_transport.isOpen())
        return;
    // No second keep-alive while one is unanswered; three intervals of silence end the connection.
    if (_keepAliveOutstanding) {
        if (++_keepAlivesMissed >= maxKeepAlivesMissed)
            _transport.close({ConnectionEnd::StoppedAnswering, QStringLiteral("The server stopped answering")});
        return;
    }
    _keepAliveOutstanding = true;
    _transport.send(Writer().byte(msg::GlobalRequest).string("keepalive@openssh.com").boolean(true).take());
}

QCoro::Task<Channel *> Connection::openSession()
{
    if (!_transport.isOpen())
        throw ClosedBeforeChannel(_transport.end());
    const quint32 id = _nextChannelId++;
    auto *c = new Channel(&_transport, id, _channelOwner);
    _channels.insert(id, c);
    Pending<Channel *> pending;
    _channelOpens.insert(id, pending);
    _transport.send(Writer()
                        .byte(msg::ChannelOpen)
                        .string("session")
                        .uint32(id)
                        .uint32(Channel::initialWindow)
                        .uint32(Channel::maxPacket)
                        .take());
    co_return co_await pending;
}

Channel *Connection::channel(quint32 localId) const
{
    return _channels.value(localId);
}

void Connection::closeChannels()
{
    for (const QPointer<Channel> &c : std::as_const(_channels)) {
        if (c && !_channelOpens.contains(c->localId()))
            c->close();
    }
}

} // namespace ssh
