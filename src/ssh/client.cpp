/*
 * Turns a TCP connection into a logged-in SSH client. Client::connect waits for the socket, hands
 * it to a new Client, wires its end and errors to the transport and starts the handshake. From
 * there the transport's signals drive everything: once ready the login starts, and messages go to
 * the login until it is done, then to the connection layer. One deadline covers handshake and
 * login, and every ending passes through onClosed.
 */
#include "client.h"

#include "base/errors.h"
#include "prompt_acks.h"
#include "wire.h"

#include <QTcpSocket>

namespace ssh {

namespace {

SocketError::Kind socketErrorKind(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return SocketError::Refused;
    case QAbstractSocket::HostNotFoundError:
        return SocketError::HostNotFound;
    case QAbstractSocket::SocketTimeoutError:
        return SocketError::TimedOut;
    case QAbstractSocket::NetworkError:
        return SocketError::Unreachable;
    default:
        return SocketError::Other;
    }
}

} // namespace

QCoro::Task<std::unique_ptr<Client>> Client::connect(QString host, quint16 port, ClientOptions options)
{
    auto socket = std::make_unique<QTcpSocket>();
    // No deadline of our own here: the system's connect time-out applies.
    Pending<bool> outcome;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [outcome]() mutable { outcome.resolve(true); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [outcome]() mutable { outcome.resolve(false); });
    // Unbuffered: the transport keeps its own output and reads straight from the system.
    socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    const bool connected = co_await outcome;
    // Drops the signal connections made above, not the TCP connection, so a later error cannot
    // resolve outcome a second time.
    socket->disconnect();
    // The state is checked as well, since the connection may have been lost after the connected
    // signal.
    if (!connected || socket->state() != QAbstractSocket::ConnectedState)
        throw SocketError(socket->errorString(), socketErrorKind(socket->error()));
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QTcpSocket *s = socket.get();
    DeviceControl control;
    // An orderly close by the server yields an empty string, any other end the socket's own error
    // text.
    control.failure = [s] {
        return s->error() == QAbstractSocket::RemoteHostClosedError ? QString() : s->errorString();
    };
    control.abort = [s] {
        // What the system will still take goes; the rest is dropped.
        s->flush();
        s->abort();
    };
    std::unique_ptr<Client> client(new Client(socket.release(), std::move(options), std::move(control)));
    Transport *t = client->_transport;
    // Wired before start(), so that an end or error during the handshake already reaches the
    // transport.
    QObject::connect(s, &QTcpSocket::disconnected, t, &Transport::deviceEnded);
    QObject::connect(s, &QTcpSocket::errorOccurred, t, &Transport::deviceFailed);
    acknowledgePromptly(*s);
    t->start();
    co_return client;
}

// _transport is declared first in the class and so exists before _auth and _connection, which are
// built on it.
Client::Client(QIODevice *device, ClientOptions options, DeviceControl control)
    : _transport(new Transport(device, options.hostKeyCheck, options.rekeyLimit, this, std::move(control)))
    , _auth(*_transport, options.user, loginMethods(options.password, options.keys), options.maxAuthTries,
            [this] { onLoggedIn(); })
    , _connection(*_transport, this, options.keepAliveInterval)
{
    _transport->setPreferredHostKeyAlgorithm(options.preferredHostKeyAlgorithm);
    // Only key logins use the server's list of signature algorithms, from which
    // PublicKeyAuth::offers picks the RSA hashes to try.
    _transport->setAskForExtensions(!options.keys.empty());
    QObject::connect(_transport, &Transport::ready, this, &Client::onReady);
    QObject::connect(_transport, &Transport::messageReceived, this, &Client::onMessage);
    QObject::connect(_transport, &Transport::closed, this, &Client::onClosed);

    _handshakeDeadline.setSingleShot(true);
    _handshakeDeadline.setInterval(options.handshakeTimeout);
    QObject::connect(&_handshakeDeadline, &QTimer::timeout, this,
                     [this] {
                         _transport->close({ConnectionEnd::HandshakeTimedOut,
                                            QStringLiteral("The server did not complete the handshake in time")});
                     });
    // Starts with the TCP connection already up, so time spent connecting does not count.
    _handshakeDeadline.start();
}

Client::~Client()
{
    // Nobody outside hears of a close that comes from our own destruction.
    disconnect();
    close();
}

bool Client::isOpen() const
{
    return _transport->isOpen();
}

QCoro::Task<void> Client::authenticated()
{
    co_await _auth.outcome();
}

void Client::onReady()
{
    // Only now, with the host key accepted, may the password go out.
    _auth.start();
}

// Called by _auth after it has marked itself done, so the next message already goes to
// _connection.
void Client::onLoggedIn()
{
    _handshakeDeadline.stop();
    _connection.start();
}

void Client::onMessage(const QByteArray &payload)
{
    // Needs a payload of at least one byte; this read is outside the try.
    const quint8 type = quint8(payload[0]);
    _connection.heard();
    try {
        Reader r(payload);
        r.byte();
        // USERAUTH_SUCCESS (type 52) itself still goes to _auth; isDone() is true from the
        // following message on.
        if (!_auth.isDone())
            _auth.onMessage(type, r);
        else
            _connection.onMessage(type, r);
    } catch (const Error &e) {
        // A malformed or misplaced message ends the connection here instead of throwing out of a
        // slot.
        _transport->close({ConnectionEnd::ProtocolBroken, e.message()});
    }
}

void Client::onClosed()
{
    _handshakeDeadline.stop();
    _auth.connectionEnded();
    _connection.ended(_transport->end());
    // Emitted last, so listeners find a pending login already failed and the connection layer told
    // of the end.
    Q_EMIT closed();
}

QCoro::Task<Channel *> Client::openSession()
{
    return _connection.openSession();
}

void Client::close()
{
    if (!_transport->isOpen())
        return;
    // Channels go first, while the transport is still open to carry their last messages.
    _connection.closeChannels();
    _transport->close();
}

} // namespace ssh
