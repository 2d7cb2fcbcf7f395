#include "channel.h"

#include "client.h"
#include "messages.h"
#include "wire.h"

namespace ssh {

Channel::Channel(Client *client, quint32 localId)
    : QObject(client)
    , _client(client)
    , _localId(localId)
{
}

void Channel::opened(quint32 remoteId, quint32 remoteWindow, quint32 remoteMaxPacket)
{
    _remoteId = remoteId;
    _remoteWindow = remoteWindow;
    _remoteMaxPacket = std::max<quint32>(remoteMaxPacket, 1);
}

void Channel::send(QByteArray data)
{
    if (_closed || _eofSent || data.isEmpty())
        return;
    if (_outgoingStart == _outgoing.size()) {
        _outgoing = std::move(data);
        _outgoingStart = 0;
    } else {
        _outgoing.append(data);
    }
    flush();
}

// Sends what the peer's window and maximum packet size allow (RFC 4254 section 5.2).
void Channel::flush()
{
    bool wrote = false;
    while (!_closed && _outgoingStart < _outgoing.size() && _remoteWindow > 0) {
        const qsizetype n = std::min<qsizetype>({_outgoing.size() - _outgoingStart,
                                                 qsizetype(_remoteWindow), qsizetype(_remoteMaxPacket)});
        Writer w;
        w.byte(msg::ChannelData).uint32(_remoteId).string(QByteArrayView(_outgoing).sliced(_outgoingStart, n));
        _client->send(w.take());
        _outgoingStart += n;
        _remoteWindow -= quint64(n);
        wrote = true;
    }
    if (_outgoingStart == _outgoing.size()) {
        _outgoing.clear();
        _outgoingStart = 0;
    } else if (_outgoingStart > 1024 * 1024) {
        _outgoing.remove(0, _outgoingStart);
        _outgoingStart = 0;
    }
    if (wrote)
        Q_EMIT sent();
}

void Channel::sendRequest(const QByteArray &type, bool wantReply, const QByteArray &typeSpecific)
{
    if (_closed)
        return;
    Writer w;
    w.byte(msg::ChannelRequest).uint32(_remoteId).string(type).boolean(wantReply).raw(typeSpecific);
    _client->send(w.take());
}

void Channel::close()
{
    if (_closed)
        return;
    if (!_eofSent) {
        _eofSent = true;
        _client->send(Writer().byte(msg::ChannelEof).uint32(_remoteId).take());
    }
    if (!_closeSent) {
        _closeSent = true;
        _client->send(Writer().byte(msg::ChannelClose).uint32(_remoteId).take());
    }
}

void Channel::onWindowAdjust(quint32 bytes)
{
    // A window may not grow past 2^32 - 1 (RFC 4254 section 5.2).
    _remoteWindow = std::min<quint64>(_remoteWindow + bytes, 0xFFFFFFFFu);
    flush();
}

void Channel::onData_(const QByteArray &data)
{
    if (quint64(data.size()) > _localWindow || quint64(data.size()) > maxPacket) {
        _client->_transport->close(QStringLiteral("Protocol error: channel data beyond the window"));
        return;
    }
    _localWindow -= quint32(data.size());
    // Data is consumed as it arrives, so the window is topped up once half is used.
    if (_localWindow < initialWindow / 2) {
        _client->send(Writer().byte(msg::ChannelWindowAdjust).uint32(_remoteId).uint32(initialWindow - _localWindow).take());
        _localWindow = initialWindow;
    }
    if (onData)
        onData(data);
}

void Channel::onEof()
{
}

void Channel::onRemoteClose()
{
    if (!_closeSent) {
        _closeSent = true;
        _client->send(Writer().byte(msg::ChannelClose).uint32(_remoteId).take());
    }
    ended();
}

void Channel::ended()
{
    if (_closed)
        return;
    _closed = true;
    _outgoing.clear();
    _outgoingStart = 0;
    Q_EMIT closed();
}

} // namespace ssh
