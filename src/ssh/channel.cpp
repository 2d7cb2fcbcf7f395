#include "channel.h"

#include "base/errors.h"
#include "messages.h"
#include "packet_connection.h"
#include "wire.h"

#include <QVarLengthArray>
#include <QtEndian>

namespace ssh {

Channel::Channel(PacketConnection *connection, quint32 localId, QObject *parent)
    : QObject(parent)
    , _connection(connection)
    , _localId(localId)
{
}

Channel::~Channel()
{
    if (_receiver)
        _receiver->streamGone();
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
    _queuedBytes += data.size();
    _queue.append(std::move(data));
    flush();
}

// Sends what the peer's window and maximum packet size allow (RFC 4254
// section 5.2), each CHANNEL_DATA gathered from the queued pieces.
void Channel::flush()
{
    bool wrote = false;
    while (!_closed && _queuedBytes > 0 && _remoteWindow > 0) {
        const qint64 n = std::min<qint64>({_queuedBytes, qint64(_remoteWindow), qint64(_remoteMaxPacket)});
        quint8 header[9];
        header[0] = msg::ChannelData;
        qToBigEndian(_remoteId, header + 1);
        qToBigEndian(quint32(n), header + 5);
        QVarLengthArray<QByteArrayView, 8> parts;
        parts.append(QByteArrayView(header, sizeof header));
        qint64 left = n;
        qsizetype index = _queueHead;
        qsizetype offset = _frontOffset;
        while (left > 0) {
            const QByteArray &piece = _queue[index];
            const qint64 take = std::min<qint64>(left, piece.size() - offset);
            parts.append(QByteArrayView(piece).sliced(offset, take));
            left -= take;
            offset += take;
            if (offset == piece.size()) {
                ++index;
                offset = 0;
            }
        }
        _connection->send(std::span<const QByteArrayView>(parts.constData(), parts.size()));
        // Release what went out.
        for (; _queueHead < index; ++_queueHead)
            _queue[_queueHead] = QByteArray();
        _frontOffset = offset;
        _queuedBytes -= n;
        _remoteWindow -= quint64(n);
        wrote = true;
    }
    if (_queueHead > 64 || _queueHead == _queue.size()) {
        _queue.remove(0, _queueHead);
        _queueHead = 0;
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
    _connection->send(w.take());
}

void Channel::close()
{
    if (_closed)
        return;
    if (!_eofSent) {
        _eofSent = true;
        _connection->send(Writer().byte(msg::ChannelEof).uint32(_remoteId).take());
    }
    if (!_closeSent) {
        _closeSent = true;
        _connection->send(Writer().byte(msg::ChannelClose).uint32(_remoteId).take());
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
        _connection->close({ConnectionEnd::ProtocolBroken, QStringLiteral("Protocol error: channel data beyond the window")});
        return;
    }
    _localWindow -= quint32(data.size());
    // Data is consumed as it arrives, so the window is topped up once half is used.
    if (_localWindow < initialWindow / 2) {
        _connection->send(Writer().byte(msg::ChannelWindowAdjust).uint32(_remoteId).uint32(initialWindow - _localWindow).take());
        _localWindow = initialWindow;
    }
    if (_receiver)
        _receiver->streamData(data);
    else if (onData)
        onData(data);
}

void Channel::onMessage(quint8 type, Reader &r)
{
    switch (type) {
    case msg::ChannelWindowAdjust:
        onWindowAdjust(r.uint32());
        return;
    case msg::ChannelData:
        onData_(r.string().toByteArray());
        return;
    case msg::ChannelExtendedData:
        r.uint32();
        r.string();
        return;
    case msg::ChannelEof:
        return;
    case msg::ChannelClose:
        onRemoteClose();
        return;
    case msg::ChannelRequest:
        r.string();
        if (r.boolean())
            _connection->send(Writer().byte(msg::ChannelFailure).uint32(_remoteId).take());
        return;
    case msg::ChannelSuccess:
    case msg::ChannelFailure:
        onRequestReply_(type == msg::ChannelSuccess);
        return;
    default:
        return;
    }
}

void Channel::requestService(const QByteArray &name)
{
    _service = name;
    sendRequest("subsystem", true, Writer().string(name).take());
}

// Once a subsystem was asked for through the ByteStream, its reply belongs
// to the stream: a refusal is the stream's failure, for its user to word.
void Channel::onRequestReply_(bool success)
{
    if (_service.isEmpty()) {
        if (onRequestReply)
            onRequestReply(success);
        return;
    }
    if (!success && _receiver) {
        _receiver->streamFailed(std::make_exception_ptr(ChannelRequestRefused("subsystem", _service)));
    }
}

void Channel::onRemoteClose()
{
    if (!_closeSent) {
        _closeSent = true;
        _connection->send(Writer().byte(msg::ChannelClose).uint32(_remoteId).take());
    }
    ended();
}

void Channel::ended(const ConnectionEnd &end)
{
    if (_closed)
        return;
    _closed = true;
    _queue.clear();
    _queueHead = 0;
    _frontOffset = 0;
    _queuedBytes = 0;
    if (_receiver)
        _receiver->streamFailed(std::make_exception_ptr(ConnectionClosed(end)));
    Q_EMIT closed();
}

} // namespace ssh
