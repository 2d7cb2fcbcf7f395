#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

namespace ssh {

class Client;

// One channel of the connection layer (RFC 4254 section 5): flow control both
// ways, EOF and CLOSE. Created and owned by the Client.
class Channel : public QObject {
    Q_OBJECT
    friend struct FuzzAccess;
public:
    static constexpr quint32 initialWindow = 2097152;
    static constexpr quint32 maxPacket = 32768;

    // Queues data; it goes out as the peer's window allows. Never blocks.
    void send(QByteArray data);
    // A channel request; the reply (if wanted) is not awaited.
    void sendRequest(const QByteArray &type, bool wantReply, const QByteArray &typeSpecific = {});
    // Sends EOF and CLOSE once.
    void close();

    bool isOpen() const { return !_closed; }
    // Data accepted by send() that the peer's window has not let out yet.
    qint64 queuedBytes() const { return _queuedBytes; }
    quint32 localId() const { return _localId; }

    // Called with each piece of channel data, in order.
    std::function<void(const QByteArray &)> onData;
    // Called with the outcome of each channel request that wanted a reply, in order.
    std::function<void(bool success)> onRequestReply;

Q_SIGNALS:
    // The channel has ended: closed by either side, or the connection went.
    void closed();
    // Queued data went out to the peer.
    void sent();

private:
    friend class Client;
    Channel(Client *client, quint32 localId);

    void opened(quint32 remoteId, quint32 remoteWindow, quint32 remoteMaxPacket);
    void onWindowAdjust(quint32 bytes);
    void onData_(const QByteArray &data);
    void onEof();
    void onRemoteClose();
    void ended();
    void flush();

    Client *_client;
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
};

} // namespace ssh
