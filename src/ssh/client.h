#pragma once

#include "channel.h"
#include "client_auth.h"
#include "connection.h"
#include "login_key.h"
#include "transport.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace ssh {

struct ClientOptions {
    QString user;
    // Asked for the password each time the server needs one. Without it a
    // login with keys tries neither the password nor keyboard-interactive;
    // one without keys sends an empty password.
    std::function<QString()> password;
    // Keys offered before the password, in this order: each asked about
    // first (RFC 4252 section 7), signed only once the server takes it.
    // Without keys the login is the password's alone, as it always was.
    std::vector<std::shared_ptr<LoginKey>> keys;
    // Refused attempts at which OpenSSH ends the connection (its
    // MaxAuthTries, 6 by default): the login stops one short and says what
    // it did not try, for a new connection to go on with. A server with a
    // lower limit ends the connection first; the login then says the same.
    int maxAuthTries = 6;
    HostKeyCheck hostKeyCheck;
    // Offered first among the host-key algorithms: that of the key remembered
    // for the server, so a server that has added key types is still recognised.
    QByteArray preferredHostKeyAlgorithm;
    // From TCP connect to the end of authentication.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(10);
    quint64 rekeyLimit = quint64(1) << 30;
};

// An SSH-2 client connection: the transport, the login (ClientAuth), then
// the connection layer (channels, keep-alive), each on the one below.
class Client : public QObject {
    Q_OBJECT
    friend struct FuzzAccess;
public:
    ~Client() override;

    // Opens the TCP connection (throws SocketError with the socket's short
    // message) and starts the SSH handshake at once.
    static QCoro::Task<std::unique_ptr<Client>> connect(QString host, quint16 port, ClientOptions options);

    // Completes once the server accepted the user. Throws AuthenticationRejected
    // when every method was refused (or the server's limit of attempts ended
    // the login: what is left to try goes with it) and AuthenticationAborted
    // when the connection ended before; either way the connection is closed.
    QCoro::Task<void> authenticated();

    // Opens a "session" channel. Throws ChannelOpenError or ConnectionClosed.
    QCoro::Task<Channel *> openSession();

    // Ends every channel (EOF, CLOSE) and the TCP connection at once, without
    // DISCONNECT. Idempotent.
    void close();

    bool isOpen() const;
    const Transport &transport() const { return *_transport; }
    // The key the server accepted, once logged in with one.
    const std::shared_ptr<LoginKey> &loginKey() const { return _auth.loginKey(); }

Q_SIGNALS:
    // The connection has ended, from either side.
    void closed();

private:
    // Takes the device over; control says what the transport cannot learn from it.
    Client(QIODevice *device, ClientOptions options, DeviceControl control = {});

    void onReady();
    void onMessage(const QByteArray &payload);
    void onClosed();
    void onLoggedIn();

    Transport *_transport;
    ClientAuth _auth;
    Connection _connection;
    QTimer _handshakeDeadline;
};

} // namespace ssh
