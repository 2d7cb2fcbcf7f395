#pragma once

#include "base/errors.h"
#include "ssh/byte_stream.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

namespace ssh {

class PacketConnection;
class Reader;

// The peer answered a channel request with CHANNEL_FAILURE. request is the
// request's type ("subsystem"), subject what it asked for ("sftp"), so that
// whoever asked can say it in its own terms.
class ChannelRequestRefused : public Error {
public:
    ChannelRequestRefused(const QByteArray &request, const QByteArray &subject)
        : Error(QStringLiteral("The server refused the %1 request for %2")
                    .arg(QLatin1String(request), QLatin1String(subject)))
        , request(request)
        , subject(subject)
    {
    }
    QByteArray request;
    QByteArray subject;
};

// One channel of the connection layer (RFC 4254 section 5): flow control both
// ways, EOF and CLOSE. Created and owned by the Client; as a ByteStream it
// carries a subsystem such as SFTP.
class Channel : public QObject, public ByteStream {
    Q_OBJECT
    friend struct TestAccess;
public:
    static constexpr quint32 initialWindow = 2097152;
    static constexpr quint32 maxPacket = 32768;

    // A channel whose CHANNEL_OPEN went out on the connection.
    Channel(PacketConnection *connection, quint32 localId, QObject *parent = nullptr);
    ~Channel() override;

    // Queues data; it goes out as the peer's window allows. Never blocks.
    void send(QByteArray data);
    // Sends EOF and CLOSE once.
    void close();

    bool isOpen() const { return !_closed; }
    quint32 localId() const { return _localId; }

    // ByteStream: data, a "subsystem" request, and the channel's end or a
    // refused subsystem (ChannelRequestRefused) as the failure.
    void write(QByteArray bytes) override { send(std::move(bytes)); }
    void requestService(const QByteArray &name) override;
    void setReceiver(ByteStreamReceiver *receiver) override { _receiver = receiver; }

    // For the connection: the peer's CHANNEL_OPEN_CONFIRMATION values.
    void opened(quint32 remoteId, quint32 remoteWindow, quint32 remoteMaxPacket);
    // For the connection: one message for this channel (numbers 93 to 100),
    // the reader past the recipient channel.
    void onMessage(quint8 type, Reader &r);
    // For the connection: it has ended, so the channel has too.
    void ended(const ConnectionEnd &end = {ConnectionEnd::ClosedHere, QStringLiteral("Connection closed")});

Q_SIGNALS:
    // The channel has ended: closed by either side, or the connection went.
    void closed();
    // Queued data went out to the peer.
    void sent();

private:
    // A channel request; the reply (if wanted) is not awaited.
    void sendRequest(const QByteArray &type, bool wantReply, const QByteArray &typeSpecific = {});
    // Data accepted by send() that the peer's window has not let out yet.
    qint64 queuedBytes() const { return _queuedBytes; }

    void onWindowAdjust(quint32 bytes);
    void onData_(const QByteArray &data);
    void onRequestReply_(bool success);
    void onRemoteClose();
    void flush();

    PacketConnection *_connection;
    quint32 _localId;
    quint32 _remoteId = 0;
    quint64 _remoteWindow = 0;
    quint32 _remoteMaxPacket = 0;
    quint32 _localWindow = initialWindow;
    // Pieces waiting for window, shared with the sender (no copy); the
    // first may be partly sent already.
    QList<QByteArray> _queue;
    qsizetype _queueHead = 0;
    qsizetype _frontOffset = 0;
    qint64 _queuedBytes = 0;
    bool _eofSent = false;
    bool _closeSent = false;
    bool _closed = false;
    ByteStreamReceiver *_receiver = nullptr;
    QByteArray _service; // the subsystem asked for through the ByteStream
    // Without a receiver: each piece of channel data, and the outcome of each
    // request that wanted a reply (none once a subsystem was asked for).
    std::function<void(const QByteArray &)> onData;
    std::function<void(bool success)> onRequestReply;
};

} // namespace ssh
