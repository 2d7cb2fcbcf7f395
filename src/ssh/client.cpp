/*
 * Runs the client side of an SSH connection from the TCP connect through login to open channels.
 * The transport delivers decoded messages one by one; until login is settled they drive a state
 * machine that offers keys, the password and keyboard-interactive, and afterwards they go to
 * connection-wide handling or to the channel they name. Callers wait on pending results, which are
 * settled by the server's answers or by the end of the connection. Each step is recorded before
 * its request goes out, because a reply is judged by the current step alone.
 */
#include "client.h"

#include "channel.h"
#include "base/errors.h"
#include "messages.h"
#include "wire.h"

#include <QTcpSocket>

namespace ssh {

namespace {

const QByteArray connectionService = "ssh-connection";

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

// Connects, then hands the socket to a new Client and starts the handshake. It returns without
// waiting for the login, which authenticated() reports.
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
    // Drops the two temporary handlers. This has to come before the transport's own connections
    // are made below, since it removes every connection from the socket's signals.
    socket->disconnect();
    // The state is checked again because the socket may have dropped between the signal and the
    // resumption of this coroutine.
    if (!connected || socket->state() != QAbstractSocket::ConnectedState)
        throw SocketError(socket->errorString(), socketErrorKind(socket->error()));
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QTcpSocket *s = socket.get();
    DeviceControl control;
    // An orderly close by the server gives an empty text, so that it does not read as a socket
    // failure.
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
    // Both signals are wired before start(), so an early loss of the socket still reaches the
    // transport.
    QObject::connect(s, &QTcpSocket::disconnected, t, &Transport::deviceEnded);
    QObject::connect(s, &QTcpSocket::errorOccurred, t, &Transport::deviceFailed);
    t->start();
    co_return client;
}

Client::Client(QIODevice *device, ClientOptions options, DeviceControl control)
    : _options(std::move(options))
    , _transport(new Transport(device, _options.hostKeyCheck, _options.rekeyLimit, this, std::move(control)))
{
    _transport->setPreferredHostKeyAlgorithm(_options.preferredHostKeyAlgorithm);
    // What is read from the extensions is the server's list of signature algorithms, which matters
    // only when there are keys to offer.
    _transport->setAskForExtensions(!_options.keys.empty());
    QObject::connect(_transport, &Transport::ready, this, &Client::onReady);
    QObject::connect(_transport, &Transport::messageReceived, this, &Client::onMessage);
    QObject::connect(_transport, &Transport::closed, this, &Client::onClosed);

    _handshakeDeadline.setSingleShot(true);
    _handshakeDeadline.setInterval(_options.handshakeTimeout);
    QObject::connect(&_handshakeDeadline, &QTimer::timeout, this,
                     [this] {
                         _transport->close({ConnectionEnd::HandshakeTimedOut,
                                            QStringLiteral("The server did not complete the handshake in time")});
                     });
    // Runs from here until loggedIn() or onClosed() stops it, so it covers key exchange and every
    // login attempt together. The keep-alive timer below is only set up now; loggedIn() starts it.
    _handshakeDeadline.start();

    _keepAlive.setInterval(_options.keepAliveInterval);
    QObject::connect(&_keepAlive, &QTimer::timeout, this, &Client::sendKeepAlive);
}

// Only this object's own signals are disconnected. The transport's signals still arrive, so a
// close from here can still settle waiting callers and end the channels through onClosed().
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

QString Client::closeReason() const
{
    return _transport->closeReason();
}

void Client::send(QByteArray payload)
{
    _transport->send(std::move(payload));
}

QCoro::Task<void> Client::authenticated()
{
    co_await _auth;
}

void Client::onReady()
{
    // Only now, with the host key accepted, may the password go out.
    _authStep = AuthStep::ServiceRequested;
    send(Writer().byte(msg::ServiceRequest).string("ssh-userauth").take());
}

// Builds a request for the methods that need no key. "none" adds nothing after the method name;
// the boolean before the password says that this is not a password change.
void Client::sendAuthRequest(const QByteArray &method)
{
    Writer w;
    w.byte(msg::UserauthRequest).string(_options.user.toUtf8()).string(connectionService).string(method);
    if (method == "password") {
        QByteArray password = _options.password ? _options.password().toUtf8() : QByteArray();
        w.boolean(false).string(password);
        password.fill(0);
    } else if (method == "keyboard-interactive") {
        w.string("").string(""); // language tag, submethods
    }
    QByteArray payload = w.take();
    send(payload);
    // A held copy keeps its own bytes; this one need not linger.
    payload.fill(0);
}

// Chooses the handler by the current step, not by the message type. Anything thrown from here is
// caught in onMessage(), which closes the connection.
void Client::onAuthMessage(quint8 type, Reader &r)
{
    switch (_authStep) {
    case AuthStep::ServiceRequested:
        if (type != msg::ServiceAccept)
            throw ProtocolError(QStringLiteral("unexpected reply to the service request"));
        // Without keys the password goes out at once, without asking mayTryAgain(). With keys
        // tryNext() chooses; no refusal has come yet, so allows() says yes to every method.
        if (_options.keys.empty()) {
            _authStep = AuthStep::PasswordSent;
            _passwordTried = true;
            sendAuthRequest("password");
            return;
        }
        tryNext();
        return;
    // While a signature is being made no request is outstanding, so onKeyReply() accepts nothing
    // but a banner then.
    case AuthStep::KeyQuerySent:
    case AuthStep::KeySigning:
    case AuthStep::KeySignatureSent:
        onKeyReply(type, r);
        return;
    case AuthStep::PasswordSent:
    case AuthStep::NoneSent:
    case AuthStep::KeyboardInteractiveSent:
        onLoginReply(type, r);
        return;
    default:
        throw ProtocolError(QStringLiteral("unexpected message"));
    }
}

namespace {

// A missing list means that it could not be read, which allows() takes as "anything may be tried".
struct Refusal {
    std::optional<QList<QByteArray>> methods;
    bool partialSuccess = false;
};

Refusal readRefusal(Reader &r)
{
    Refusal refusal;
    try {
        // The list is stored before the flag is read, so a message that ends after the list still
        // yields it, with partialSuccess left false.
        refusal.methods = r.string().toByteArray().split(',');
        refusal.partialSuccess = r.boolean();
    } catch (const ProtocolError &) {
        // Without a readable list there is nothing more to learn.
    }
    return refusal;
}

} // namespace

bool Client::allows(const QByteArray &method) const
{
    return !_methods || _methods->contains(method);
}

QList<QByteArray> Client::usableAlgorithms(const LoginKey &key) const
{
    QList<QByteArray> algorithms = key.signatureAlgorithms();
    // For RSA the server's list says which hash it takes; without one, each is tried.
    const std::optional<QList<QByteArray>> &accepted = _transport->serverSignatureAlgorithms();
    // If an RSA key offers A and B and the server lists only B, just B is left. If nothing is
    // left, tryNext() skips the key without a request.
    if (accepted && key.keyType() == "ssh-rsa")
        algorithms.removeIf([&](const QByteArray &a) { return !accepted->contains(a); });
    return algorithms;
}

// With keys: each key the server may take, then the password where there is
// one, then keyboard-interactive where the server lists it ("none" would only
// tell the list the refusals already told).
void Client::tryNext()
{
    const auto stopShort = [this] { rejected(true); };
    // When the server does not take keys at present the loop ends with _keyIndex unchanged, so the
    // same key can be offered after a later refusal that lists "publickey". A key skipped for lack
    // of an algorithm is not reported as refused.
    while (_keyIndex < _options.keys.size() && allows("publickey")) {
        _keyAlgorithms = usableAlgorithms(*_options.keys[_keyIndex]);
        if (_keyAlgorithms.isEmpty()) {
            ++_keyIndex;
            continue;
        }
        // With maxAuthTries at 6, a request still goes out after four refusals (4 + 1 < 6), but
        // not after five: a sixth would reach the limit.
        if (!mayTryAgain())
            return stopShort();
        sendKeyQuery();
        return;
    }
    if (_options.password && !_passwordTried && allows("password")) {
        if (!mayTryAgain())
            return stopShort();
        _passwordTried = true;
        _authStep = AuthStep::PasswordSent;
        sendAuthRequest("password");
        return;
    }
    // Needs a list that names the method; unlike for keys and the password, a missing list is not
    // enough here.
    if (_options.password && _authStep != AuthStep::KeyboardInteractiveSent && _methods
        && _methods->contains("keyboard-interactive")) {
        if (!mayTryAgain())
            return stopShort();
        _authStep = AuthStep::KeyboardInteractiveSent;
        sendAuthRequest("keyboard-interactive");
        return;
    }
    rejected();
}

// Asks whether the key would be accepted. The boolean false marks a request without a signature.
// _keyAlgorithms must not be empty; its first entry is the one offered.
void Client::sendKeyQuery()
{
    const LoginKey &key = *_options.keys[_keyIndex];
    _authStep = AuthStep::KeyQuerySent;
    send(Writer()
             .byte(msg::UserauthRequest)
             .string(_options.user.toUtf8())
             .string(connectionService)
             .string("publickey")
             .boolean(false)
             .string(_keyAlgorithms.first())
             .string(key.publicBlob())
             .take());
}

// Signing may take a while, and the client can be destroyed or closed meanwhile. The key and
// algorithm are therefore held by value, and the user name and blob are copied before the wait.
QCoro::Task<void> Client::signAndSend(std::shared_ptr<LoginKey> key, QByteArray algorithm)
{
    QPointer<Client> self(this);
    const QByteArray user = _options.user.toUtf8();
    const QByteArray blob = key->publicBlob();
    std::optional<QByteArray> signature;
    try {
        // The signature covers the session id, user, algorithm and blob. The request below must
        // carry the same values or the server's check fails.
        signature = co_await key->sign(algorithm, publicKeySignedData(_transport->sessionId(), user, algorithm, blob));
    } catch (const Error &) {
        // A key that cannot sign (the agent went away, refused) is passed over.
    }
    // self is tested first because the other two conditions read members. The isOpen() test is
    // needed as well: onClosed() leaves _authStep as it was.
    if (!self || _authStep != AuthStep::KeySigning || !isOpen())
        co_return;
    // The server has seen no signature, so this counts neither as a refusal nor as a refused key.
    // Other algorithms of the same key are not tried.
    if (!signature) {
        ++_keyIndex;
        tryNext();
        co_return;
    }
    _authStep = AuthStep::KeySignatureSent;
    send(Writer()
             .byte(msg::UserauthRequest)
             .string(user)
             .string(connectionService)
             .string("publickey")
             .boolean(true)
             .string(algorithm)
             .string(blob)
             .string(*signature)
             .take());
}

void Client::keyRefused()
{
    const LoginKey &key = *_options.keys[_keyIndex];
    _refusedKeys.append({QString::fromLatin1(key.keyType()), key.fingerprint(),
                         key.source() == LoginKey::Source::Agent});
    ++_keyIndex;
}

void Client::onKeyReply(quint8 type, Reader &r)
{
    if (type == msg::UserauthBanner)
        return;
    // Success counts only after a signature. In reply to a mere query it falls through to the
    // protocol error below.
    if (type == msg::UserauthSuccess && _authStep == AuthStep::KeySignatureSent) {
        _loginKey = _options.keys[_keyIndex];
        loggedIn();
        return;
    }
    if (type == msg::UserauthPkOk && _authStep == AuthStep::KeyQuerySent) {
        const std::shared_ptr<LoginKey> key = _options.keys[_keyIndex];
        // The reply must repeat the algorithm and blob of the query. The two reads happen in
        // message order, as || evaluates its left side first.
        if (r.string() != _keyAlgorithms.first() || r.string() != key->publicBlob())
            throw ProtocolError(QStringLiteral("the server took another key than the one offered"));
        // Set before the call because signAndSend() checks for this step, and may get that far
        // before it returns. Its task is dropped here, so it runs on by itself.
        _authStep = AuthStep::KeySigning;
        signAndSend(key, _keyAlgorithms.first());
        return;
    }
    if (type != msg::UserauthFailure || _authStep == AuthStep::KeySigning)
        throw ProtocolError(QStringLiteral("unexpected authentication reply"));
    const Refusal refusal = readRefusal(r);
    _methods = refusal.methods;
    if (refusal.partialSuccess && _authStep == AuthStep::KeySignatureSent) {
        // The key was taken and the server asks for more: the password, say.
        _loginKey = _options.keys[_keyIndex];
        // Moves past the last key, so that tryNext() goes on with other methods. Partial success
        // is not counted in _refusals.
        _keyIndex = _options.keys.size();
        tryNext();
        return;
    }
    ++_refusals;
    if (!allows("publickey")) {
        // Not this key: keys are not taken now (another method first, say);
        // it is offered again if the server asks for keys later.
        tryNext();
        return;
    }
    // Drops the algorithm just refused. With A and B, a refused query for A leads to one for B;
    // when B is refused too the list is empty and the key is done. A refused signature ends the
    // key at once, whatever is left.
    _keyAlgorithms.removeFirst();
    if (_authStep == AuthStep::KeyQuerySent && !_keyAlgorithms.isEmpty()) {
        // An RSA key with the next hash, where the server did not say which it takes.
        if (!mayTryAgain()) {
            // The limit is near, so this key is recorded as refused. tryNext() then sends nothing
            // more: it reports a short stop if another key or the password could still be tried.
            keyRefused();
            tryNext();
            return;
        }
        sendKeyQuery();
        return;
    }
    keyRefused();
    tryNext();
}

// Replies to a login attempt: "password", then "none", then, only where the
// server offers it, one "keyboard-interactive" exchange (RFC 4256).
void Client::onLoginReply(quint8 type, Reader &r)
{
    if (type == msg::UserauthBanner)
        return;
    if (type == msg::UserauthSuccess) {
        loggedIn();
        return;
    }
    if (type == msg::UserauthPasswdChangereq && _authStep == AuthStep::PasswordSent) {
        _transport->close({ConnectionEnd::PasswordChangeAsked, QStringLiteral("The server asks for a password change")});
        return;
    }
    if (type == msg::UserauthInfoRequest && _authStep == AuthStep::KeyboardInteractiveSent) {
        onPromptRound(r);
        return;
    }
    if (type != msg::UserauthFailure)
        throw ProtocolError(QStringLiteral("unexpected authentication reply"));
    const Refusal refusal = readRefusal(r);
    // With keys, tryNext() picks the next step from the fresh list, which may bring keys back into
    // play. Without keys the fixed order further down applies.
    if (!_options.keys.empty()) {
        // Partial success after the password: what else it asks for may still be ours.
        if (!refusal.partialSuccess) {
            ++_refusals;
            // Stays set once the password was refused, even if a later method fails for other
            // reasons.
            _passwordRefused = _passwordRefused || _authStep == AuthStep::PasswordSent;
        }
        _methods = refusal.methods;
        // Keyboard-interactive is the last resort, so its refusal ends the login.
        if (_authStep == AuthStep::KeyboardInteractiveSent)
            return rejected();
        tryNext();
        return;
    }
    if (_authStep == AuthStep::PasswordSent) {
        _passwordRefused = true;
        _authStep = AuthStep::NoneSent;
        sendAuthRequest("none");
        return;
    }
    // Only the list in the reply to "none" is consulted here; if it is unreadable or lacks the
    // method, the login is rejected.
    if (_authStep == AuthStep::NoneSent && refusal.methods && refusal.methods->contains("keyboard-interactive")) {
        _authStep = AuthStep::KeyboardInteractiveSent;
        sendAuthRequest("keyboard-interactive");
        return;
    }
    rejected();
}

// One round of prompts: answered with the password when every prompt hides
// what is typed, once; an empty round (PAM ends with one) gets an empty answer.
void Client::onPromptRound(Reader &r)
{
    r.string(); // name
    r.string(); // instruction
    r.string(); // language tag
    const quint32 count = r.uint32();
    bool anyEchoed = false;
    for (quint32 i = 0; i < count; ++i) {
        r.string();
        // r.boolean() stands on the left so that it runs for every prompt. The other way round, ||
        // would skip the read after the first echoed prompt and leave the reader out of step.
        anyEchoed = r.boolean() || anyEchoed;
    }
    // Example: a first round with one hidden prompt is answered with the password. A second round
    // with a prompt ends the login, while one with no prompts still gets its empty answer.
    if (count > 0 && (anyEchoed || _promptsAnswered)) {
        // Not a password prompt, or the password was not taken: nothing else to answer with.
        rejected();
        return;
    }
    Writer w;
    w.byte(msg::UserauthInfoResponse).uint32(count);
    QByteArray password = count > 0 && _options.password ? _options.password().toUtf8() : QByteArray();
    // Each prompt gets the same answer, so two hidden prompts receive the password twice.
    for (quint32 i = 0; i < count; ++i)
        w.string(password);
    password.fill(0);
    QByteArray payload = w.take();
    send(payload);
    payload.fill(0);
    _promptsAnswered = _promptsAnswered || count > 0;
}

// The step becomes Done before the waiting caller is resumed, because it may open a channel at
// once and the answers must then go to the connection handlers. Keep-alives start only now, since
// their replies would be unexpected during login.
void Client::loggedIn()
{
    _authStep = AuthStep::Done;
    _handshakeDeadline.stop();
    _keepAlive.start();
    _auth.resolve();
}

void Client::rejected(bool stoppedShort)
{
    AuthenticationRejected rejection(stoppedShort ? QStringLiteral("Authentication stopped before the server's limit")
                                                  : QStringLiteral("Authentication rejected"));
    rejection.refusedKeys = _refusedKeys;
    rejection.passwordRefused = _passwordRefused;
    if (stoppedShort) {
        // Counts the current key too: with five keys and _keyIndex at 2, three are left.
        rejection.keysLeft = allows("publickey") ? qsizetype(_options.keys.size() - _keyIndex) : 0;
        rejection.passwordLeft = _options.password && !_passwordTried && allows("password");
    }
    // Done is set before close(), so that onClosed() does not fail _auth a second time; the caller
    // gets the rejection, not an abort.
    _authStep = AuthStep::Done;
    _auth.fail(rejection);
    close();
}

void Client::onMessage(const QByteArray &payload)
{
    // Relies on the transport passing on a payload of at least one byte.
    const quint8 type = quint8(payload[0]);
    // Anything from the server shows it is there, also a keep-alive reply
    // queued behind a window's worth of our data on a slow link.
    _keepAlivesMissed = 0;
    // Parse and protocol errors from all the handlers end here as a closed connection; they must
    // not escape through the signal that called this slot.
    try {
        Reader r(payload);
        r.byte();
        if (_authStep != AuthStep::Done) {
            onAuthMessage(type, r);
            return;
        }
        if (!onConnectionMessage(type, r))
            onChannelMessage(type, r);
    } catch (const Error &e) {
        _transport->close({ConnectionEnd::ProtocolBroken, e.message()});
    }
}

bool Client::onConnectionMessage(quint8 type, Reader &r)
{
    switch (type) {
    case msg::GlobalRequest:
        // The name is read only to reach the flag after it. No global request from the server is
        // supported, so each one that wants a reply gets a failure.
        r.string();
        if (r.boolean())
            send(QByteArray(1, char(msg::RequestFailure)));
        return true;
    case msg::RequestSuccess:
    case msg::RequestFailure:
        // Our only global request is the keep-alive; its outcome does not matter.
        _keepAliveOutstanding = false;
        return true;
    // Channels opened by the server are all refused. The answer carries the server's own channel
    // number, so the fields after it are left unread.
    case msg::ChannelOpen: {
        r.string();
        const quint32 senderChannel = r.uint32();
        send(Writer()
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

void Client::onChannelOpenConfirmation(Reader &r)
{
    const quint32 local = r.uint32();
    const quint32 remote = r.uint32();
    const quint32 window = r.uint32();
    const quint32 maxPacket = r.uint32();
    Channel *c = channel(local);
    // The entry in _channelOpens goes with the first answer, so a second confirmation for the same
    // channel is a protocol error.
    if (!c || !_channelOpens.contains(local))
        throw ProtocolError(QStringLiteral("confirmation for a channel not being opened"));
    auto pending = _channelOpens.take(local);
    // The channel learns the peer's number and window before the caller gets it, so it can be used
    // as soon as openSession() returns.
    c->opened(remote, window, maxPacket);
    pending.resolve(c);
}

void Client::onChannelOpenFailure(Reader &r)
{
    const quint32 local = r.uint32();
    const quint32 reason = r.uint32();
    const QString description = QString::fromUtf8(r.string());
    if (!_channelOpens.contains(local))
        throw ProtocolError(QStringLiteral("open failure for an unknown channel"));
    _channelOpens.take(local).fail(ChannelOpenError(reason, description));
    // The caller of openSession() gets the error and never the channel, so it is disposed of here.
    if (Channel *c = _channels.take(local))
        c->deleteLater();
}

void Client::onChannelMessage(quint8 type, Reader &r)
{
    if (type < msg::ChannelWindowAdjust || type > msg::ChannelFailure)
        throw ProtocolError(QStringLiteral("unexpected message %1").arg(type));
    Channel *c = channel(r.uint32());
    // The first test also catches a channel object that has been deleted, as its QPointer is then
    // null. The second refuses traffic for a channel that the server has not yet confirmed.
    if (!c || _channelOpens.contains(c->localId()))
        throw ProtocolError(QStringLiteral("message for an unknown channel"));
    // Kept aside because c may no longer be valid after the channel has handled the message.
    const quint32 id = c->localId();
    c->onMessage(type, r);
    if (type == msg::ChannelClose)
        _channels.remove(id);
}

void Client::onClosed()
{
    _handshakeDeadline.stop();
    _keepAlive.stop();
    const ConnectionEnd &end = _transport->end();
    if (_authStep != AuthStep::Done) {
        // A refused host key is reported as such, in preference to the general reason for the end.
        if (const std::optional<HostKeyRefused> &refusal = _transport->hostKeyRefusal())
            _auth.fail(*refusal);
        else
            _auth.fail(AuthenticationAborted(end));
    }
    // Both tables are emptied before anyone is told, so code that reacts by calling back into this
    // client finds no stale entries and cannot disturb the loops.
    const auto opens = std::exchange(_channelOpens, {});
    for (auto pending : opens)
        pending.fail(ClosedBeforeChannel(end));
    const auto channels = std::exchange(_channels, {});
    for (const QPointer<Channel> &c : channels) {
        if (c)
            c->ended(end);
    }
    // Comes last, when the login, pending opens and channels have all been settled.
    Q_EMIT closed();
}

void Client::sendKeepAlive()
{
    if (!isOpen())
        return;
    // No second keep-alive while one is unanswered; three intervals of silence end the connection.
    if (_keepAliveOutstanding) {
        // With a 10-second interval and a keep-alive sent at 0 s, the count is 1 at 10 s, 2 at 20
        // s and 3 at 30 s, where the connection is closed. Any message in between sets it back to
        // 0, though the keep-alive stays outstanding until its own reply comes.
        if (++_keepAlivesMissed >= maxKeepAlivesMissed)
            _transport->close({ConnectionEnd::StoppedAnswering, QStringLiteral("The server stopped answering")});
        return;
    }
    _keepAliveOutstanding = true;
    send(Writer().byte(msg::GlobalRequest).string("keepalive@openssh.com").boolean(true).take());
}

QCoro::Task<Channel *> Client::openSession()
{
    if (!isOpen())
        throw ClosedBeforeChannel(_transport->end());
    const quint32 id = _nextChannelId++;
    auto *c = new Channel(_transport, id, this);
    // Both entries are made before the request goes out, so the answer finds them. The copy of
    // pending in the table settles the one awaited below.
    _channels.insert(id, c);
    Pending<Channel *> pending;
    _channelOpens.insert(id, pending);
    // The window and packet size announced here must be the Channel constants, because the channel
    // starts its own count from initialWindow.
    send(Writer()
             .byte(msg::ChannelOpen)
             .string("session")
             .uint32(id)
             .uint32(Channel::initialWindow)
             .uint32(Channel::maxPacket)
             .take());
    co_return co_await pending;
}

Channel *Client::channel(quint32 localId) const
{
    // Null for an unknown number and for a channel that has been deleted.
    return _channels.value(localId);
}

void Client::close()
{
    if (!_transport->isOpen())
        return;
    for (const QPointer<Channel> &c : std::as_const(_channels)) {
        // A channel still being opened has no peer number yet, so no EOF or CLOSE can be addressed
        // to it. The transport is closed after the loop because the channels send through it.
        if (c && !_channelOpens.contains(c->localId()))
            c->close();
    }
    _transport->close();
}

} // namespace ssh
