#pragma once

#include "base/pending.h"
#include "channel.h"
#include "login_key.h"
#include "transport.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace ssh {

class Reader;

struct ClientOptions {
    QString user;
    // Asked for the password each time the server needs one. Without it the
    // password, and keyboard-interactive, are never tried.
    std::function<QString()> password;
    // Keys offered before the password, in this order: each asked about
    // first (RFC 4252 section 7), signed only once the server takes it.
    // Without keys the login is the password's alone, as it always was.
    std::vector<std::shared_ptr<LoginKey>> keys;
    // Refused attempts at which OpenSSH ends the connection (its
    // MaxAuthTries, 6 by default): the login stops one short and says what
    // it did not try, for a new connection to go on with.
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

// An SSH-2 client connection: transport, password authentication, keep-alive
// and channels.
class Client : public QObject {
    Q_OBJECT
    friend struct FuzzAccess;
public:
    ~Client() override;

    // Opens the TCP connection (throws SocketError with the socket's short
    // message) and starts the SSH handshake at once.
    static QCoro::Task<std::unique_ptr<Client>> connect(QString host, quint16 port, ClientOptions options);

    // Completes once the server accepted the user. Throws AuthenticationRejected
    // when every method was refused and AuthenticationAborted when the
    // connection ended before; either way the connection is closed.
    QCoro::Task<void> authenticated();

    // Opens a "session" channel. Throws ChannelOpenError or ConnectionClosed.
    QCoro::Task<Channel *> openSession();

    // Ends every channel (EOF, CLOSE) and the TCP connection at once, without
    // DISCONNECT. Idempotent.
    void close();

    bool isOpen() const;
    QString closeReason() const;
    const Transport &transport() const { return *_transport; }
    // The key the server accepted, once logged in with one.
    const std::shared_ptr<LoginKey> &loginKey() const { return _loginKey; }

Q_SIGNALS:
    // The connection has ended, from either side.
    void closed();

private:
    // Takes the device over; control says what the transport cannot learn from it.
    Client(QIODevice *device, ClientOptions options, DeviceControl control = {});

    void onReady();
    void onMessage(const QByteArray &payload);
    void onClosed();
    void onAuthMessage(quint8 type, Reader &r);
    void onLoginReply(quint8 type, Reader &r);
    void onKeyReply(quint8 type, Reader &r);
    // The next method or key the server may still take: methods is the
    // server's list where one came.
    void tryNext();
    bool allows(const QByteArray &method) const;
    // Whether one more refusal stays short of the server's limit.
    bool mayTryAgain() const { return _refusals + 1 < _options.maxAuthTries; }
    QList<QByteArray> usableAlgorithms(const LoginKey &key) const;
    void sendKeyQuery();
    QCoro::Task<void> signAndSend(std::shared_ptr<LoginKey> key, QByteArray algorithm);
    void keyRefused();
    void onPromptRound(Reader &r);
    void loggedIn();
    // Every method refused, or, stoppedShort, the next refusal would reach
    // the server's limit: what was not tried goes with the failure.
    void rejected(bool stoppedShort = false);
    // Global requests and replies, channel opens and their answers; false for
    // any other message.
    bool onConnectionMessage(quint8 type, Reader &r);
    void onChannelOpenConfirmation(Reader &r);
    void onChannelOpenFailure(Reader &r);
    void onChannelMessage(quint8 type, Reader &r);
    void sendAuthRequest(const QByteArray &method);
    void sendKeepAlive();
    void send(QByteArray payload);
    Channel *channel(quint32 localId) const;

    ClientOptions _options;
    Transport *_transport;

    enum class AuthStep {
        WaitingKex,
        ServiceRequested,
        KeyQuerySent,
        KeySigning,
        KeySignatureSent,
        PasswordSent,
        NoneSent,
        KeyboardInteractiveSent,
        Done
    };
    AuthStep _authStep = AuthStep::WaitingKex;
    // Keys: the one being offered, the algorithms left for it, the refused.
    size_t _keyIndex = 0;
    QList<QByteArray> _keyAlgorithms;
    QList<RefusedLoginKey> _refusedKeys;
    std::shared_ptr<LoginKey> _loginKey;
    // The methods the server named in its last refusal, once one came.
    std::optional<QList<QByteArray>> _methods;
    int _refusals = 0;
    bool _passwordTried = false;
    bool _passwordRefused = false;
    // A round of keyboard-interactive prompts was answered with the password.
    bool _promptsAnswered = false;
    Pending<> _auth;
    QTimer _handshakeDeadline;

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
