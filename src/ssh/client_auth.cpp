#include "client_auth.h"

#include "messages.h"
#include "transport.h"
#include "wire.h"

namespace ssh {

namespace {

// DISCONNECT reason codes (RFC 4250 section 4.2.2).
constexpr quint32 disconnectProtocolError = 2;
constexpr quint32 disconnectNoMoreAuthMethodsAvailable = 14;

// The start of every USERAUTH_REQUEST (RFC 4252 section 5); the method's own fields follow.
Writer authRequest(QByteArrayView user, QByteArrayView method)
{
    Writer w;
    w.byte(msg::UserauthRequest).string(user).string("ssh-connection").string(method);
    return w;
}

// A publickey request up to the signature, which follows when signed says so.
QByteArray publicKeyRequest(QByteArrayView user, QByteArrayView algorithm, QByteArrayView blob, bool signed_)
{
    return authRequest(user, "publickey").boolean(signed_).string(algorithm).string(blob).take();
}

} // namespace

bool AuthMethod::onReply(quint8, Reader &, AuthAttempt &)
{
    return false;
}

void NoneAuth::start(AuthAttempt &attempt)
{
    attempt.send(authRequest(attempt.user(), name()).take());
}

void PasswordAuth::start(AuthAttempt &attempt)
{
    QByteArray password = _password ? _password().toUtf8() : QByteArray();
    attempt.send(authRequest(attempt.user(), name()).boolean(false).string(password).take());
    password.fill(0);
}

bool PasswordAuth::onReply(quint8 type, Reader &, AuthAttempt &attempt)
{
    if (type != msg::UserauthPasswdChangereq)
        return false;
    attempt.transport().close({ConnectionEnd::PasswordChangeAsked, QStringLiteral("The server asks for a password change")});
    return true;
}

AuthMethod::AfterRefusal PasswordAuth::refused(bool partialSuccess, const std::optional<QList<QByteArray>> &)
{
    // Partial success: the password was taken and the server asks for more.
    if (partialSuccess)
        return AfterRefusal::Taken;
    _refused = true;
    return AfterRefusal::Finished;
}

void PasswordAuth::report(AuthenticationRejected &rejection, bool finished, bool left) const
{
    rejection.passwordRefused = rejection.passwordRefused || (finished && _refused);
    rejection.passwordLeft = rejection.passwordLeft || (left && _password);
}

void KeyboardInteractiveAuth::start(AuthAttempt &attempt)
{
    attempt.send(authRequest(attempt.user(), name()).string("").string("").take()); // language tag, submethods
}

bool KeyboardInteractiveAuth::onReply(quint8 type, Reader &r, AuthAttempt &attempt)
{
    if (type != msg::UserauthInfoRequest)
        return false;
    r.string(); // name
    r.string(); // instruction
    r.string(); // language tag
    const quint32 count = r.uint32();
    bool anyEchoed = false;
    for (quint32 i = 0; i < count; ++i) {
        r.string();
        anyEchoed = r.boolean() || anyEchoed;
    }
    if (count > 0 && (anyEchoed || _answered)) {
        // Not a password prompt, or the password was not taken: nothing else to answer with.
        attempt.refuse();
        return true;
    }
    Writer w;
    w.byte(msg::UserauthInfoResponse).uint32(count);
    QByteArray password = count > 0 && _password ? _password().toUtf8() : QByteArray();
    for (quint32 i = 0; i < count; ++i)
        w.string(password);
    password.fill(0);
    attempt.send(w.take());
    _answered = _answered || count > 0;
    return true;
}

bool PublicKeyAuth::offers(AuthAttempt &attempt)
{
    _algorithms = _key->signatureAlgorithms();
    // For RSA the server's list says which hash it takes; without one, each is tried.
    const std::optional<QList<QByteArray>> &accepted = attempt.transport().serverSignatureAlgorithms();
    if (accepted && _key->keyType() == "ssh-rsa")
        _algorithms.removeIf([&](const QByteArray &a) { return !accepted->contains(a); });
    return !_algorithms.isEmpty();
}

void PublicKeyAuth::start(AuthAttempt &attempt)
{
    sendQuery(attempt);
}

void PublicKeyAuth::again(AuthAttempt &attempt)
{
    sendQuery(attempt);
}

void PublicKeyAuth::sendQuery(AuthAttempt &attempt)
{
    _step = Step::QuerySent;
    attempt.send(publicKeyRequest(attempt.user(), _algorithms.first(), _key->publicBlob(), false));
}

bool PublicKeyAuth::onReply(quint8 type, Reader &r, AuthAttempt &attempt)
{
    if (type != msg::UserauthPkOk || _step != Step::QuerySent)
        return false;
    if (r.string() != _algorithms.first() || r.string() != _key->publicBlob())
        throw ProtocolError(QStringLiteral("the server took another key than the one offered"));
    _step = Step::Signing;
    signAndSend(weak_from_this(), attempt, _algorithms.first());
    return true;
}

// attempt outlives the method: both go with the login.
QCoro::Task<void> PublicKeyAuth::signAndSend(std::weak_ptr<PublicKeyAuth> self, AuthAttempt &attempt,
                                             QByteArray algorithm)
{
    const std::shared_ptr<LoginKey> key = self.lock()->_key;
    const QByteArray request = publicKeyRequest(attempt.user(), algorithm, key->publicBlob(), true);
    std::optional<QByteArray> signature;
    try {
        signature = co_await key->sign(algorithm, Writer().string(attempt.transport().sessionId()).raw(request).take());
    } catch (const Error &) {
        // A key that cannot sign (the agent went away, refused) is passed over.
    }
    const std::shared_ptr<PublicKeyAuth> method = self.lock();
    if (!method || method->_step != Step::Signing || !attempt.waitsOn(*method) || !attempt.transport().isOpen())
        co_return;
    if (!signature) {
        attempt.passOver();
        co_return;
    }
    method->_step = Step::SignatureSent;
    attempt.send(Writer().raw(request).string(*signature).take());
}

AuthMethod::AfterRefusal PublicKeyAuth::refused(bool partialSuccess, const std::optional<QList<QByteArray>> &listed)
{
    if (_step == Step::Signing)
        throw ProtocolError(QStringLiteral("unexpected authentication reply"));
    if (partialSuccess && _step == Step::SignatureSent)
        return AfterRefusal::Taken; // the key, and the server asks for more: the password, say
    // Not this key: keys are not taken now (another method first, say).
    if (listed && !listed->contains(name()))
        return AfterRefusal::Later;
    _refused = true;
    _algorithms.removeFirst();
    if (_step == Step::QuerySent && !_algorithms.isEmpty())
        return AfterRefusal::Again;
    return AfterRefusal::Finished;
}

void PublicKeyAuth::report(AuthenticationRejected &rejection, bool finished, bool left) const
{
    if (finished && _refused)
        rejection.refusedKeys.append({QString::fromLatin1(_key->keyType()), _key->fingerprint(),
                                      _key->source() == LoginKey::Source::Agent});
    if (left)
        ++rejection.keysLeft;
}

std::vector<std::shared_ptr<AuthMethod>> loginMethods(const std::function<QString()> &password,
                                                      const std::vector<std::shared_ptr<LoginKey>> &keys)
{
    std::vector<std::shared_ptr<AuthMethod>> methods;
    if (keys.empty()) {
        methods.push_back(std::make_shared<PasswordAuth>(password));
        methods.push_back(std::make_shared<NoneAuth>());
        methods.push_back(std::make_shared<KeyboardInteractiveAuth>(password));
        return methods;
    }
    for (const std::shared_ptr<LoginKey> &key : keys)
        methods.push_back(std::make_shared<PublicKeyAuth>(key));
    if (password) {
        methods.push_back(std::make_shared<PasswordAuth>(password));
        methods.push_back(std::make_shared<KeyboardInteractiveAuth>(password));
    }
    return methods;
}

ClientAuth::ClientAuth(Transport &transport, QString user, std::vector<std::shared_ptr<AuthMethod>> methods,
                       int maxAuthTries, std::function<void()> loggedIn)
    : _transport(transport)
    , _user(user.toUtf8())
    , _methods(std::move(methods))
    , _finished(_methods.size(), false)
    , _maxAuthTries(maxAuthTries)
    , _loggedIn(std::move(loggedIn))
{
}

ClientAuth::~ClientAuth() = default;

void ClientAuth::start()
{
    _serviceAsked = true;
    _transport.send(Writer().byte(msg::ServiceRequest).string("ssh-userauth").take());
    // A password needs nothing the server has yet to say: it goes right
    // behind the service request, which the server answers first, a round
    // trip sooner. A key waits for the accept (and the server's signature
    // algorithms, told with it).
    if (!_methods.empty() && _methods.front()->name() == "password")
        tryNext();
}

void ClientAuth::send(QByteArray payload)
{
    _transport.send(payload);
    // A held copy keeps its own bytes; this one need not linger.
    payload.fill(0);
}

bool ClientAuth::waitsOn(const AuthMethod &method) const
{
    return !_done && _current && _methods[*_current].get() == &method;
}

void ClientAuth::onMessage(quint8 type, Reader &r)
{
    if (_done || !_serviceAsked)
        throw ProtocolError(QStringLiteral("unexpected message"));
    if (!_serviceAccepted) {
        if (type != msg::ServiceAccept)
            throw ProtocolError(QStringLiteral("unexpected reply to the service request"));
        _serviceAccepted = true;
        if (!_current)
            tryNext();
        return;
    }
    if (type == msg::UserauthBanner)
        return;
    if (!_current)
        throw ProtocolError(QStringLiteral("unexpected authentication reply"));
    AuthMethod &method = *_methods[*_current];
    if (type == msg::UserauthSuccess && method.maySucceed()) {
        _loginKey = method.key();
        loggedIn();
        return;
    }
    if (type == msg::UserauthFailure) {
        onRefusal(r);
        return;
    }
    if (!method.onReply(type, r, *this))
        throw ProtocolError(QStringLiteral("unexpected authentication reply"));
}

void ClientAuth::onRefusal(Reader &r)
{
    std::optional<QList<QByteArray>> listed;
    bool partialSuccess = false;
    try {
        listed = r.string().toByteArray().split(',');
        partialSuccess = r.boolean();
    } catch (const ProtocolError &) {
        // Without a readable list there is nothing more to learn.
    }
    const size_t index = *_current;
    AuthMethod &method = *_methods[index];
    const AuthMethod::AfterRefusal after = method.refused(partialSuccess, listed);
    _listed = std::move(listed);
    using After = AuthMethod::AfterRefusal;
    if (after == After::Taken) {
        if (const std::shared_ptr<LoginKey> key = method.key())
            _loginKey = key;
        // Neither it nor another of its kind goes again.
        for (size_t i = 0; i < _methods.size(); ++i) {
            if (_methods[i]->name() == method.name())
                _finished[i] = true;
        }
        tryNext();
        return;
    }
    if (method.counts())
        ++_refusals;
    if (method.name() == "publickey" && after != After::Later)
        ++_keysRefused;
    switch (after) {
    case After::Again:
        if (mayTryAgain()) {
            _currentRefused = true;
            method.again(*this);
            return;
        }
        finish(index);
        break;
    case After::Stop:
        finish(index);
        rejected(Stop::Refused);
        return;
    case After::Later:
        _current.reset();
        break;
    default:
        finish(index);
        break;
    }
    tryNext();
}

void ClientAuth::finish(size_t index)
{
    _finished[index] = true;
    if (_current == index)
        _current.reset();
}

void ClientAuth::passOver()
{
    finish(*_current);
    tryNext();
}

void ClientAuth::tryNext()
{
    for (size_t i = 0; i < _methods.size(); ++i) {
        if (_finished[i] || !_methods[i]->allowedBy(_listed))
            continue;
        if (!_methods[i]->offers(*this)) {
            // No signature algorithm the server takes, say: passed over.
            _finished[i] = true;
            continue;
        }
        if (_methods[i]->counts() && !mayTryAgain())
            return rejected(Stop::Short);
        _current = i;
        _currentRefused = false;
        _methods[i]->start(*this);
        return;
    }
    rejected(Stop::Refused);
}

void ClientAuth::loggedIn()
{
    _done = true;
    _current.reset();
    _outcome.resolve();
    _loggedIn();
}

bool ClientAuth::isLimit() const
{
    if (_keysRefused == 0 || !_current || !_serviceAccepted)
        return false;
    const ConnectionEnd &end = _transport.end();
    // OpenSSH says "Too many authentication failures" with PROTOCOL_ERROR;
    // NO_MORE_AUTH_METHODS_AVAILABLE is what RFC 4253 has for it.
    if (end.kind == ConnectionEnd::DisconnectedByServer) {
        const std::optional<quint32> reason = _transport.disconnectReason();
        return reason == disconnectProtocolError || reason == disconnectNoMoreAuthMethodsAvailable;
    }
    // Others just close, here while a key is being asked about.
    return end.kind == ConnectionEnd::ClosedByServer && _methods[*_current]->name() == "publickey";
}

void ClientAuth::connectionEnded()
{
    if (_done)
        return;
    if (const std::optional<HostKeyRefused> &refusal = _transport.hostKeyRefusal()) {
        _done = true;
        _outcome.fail(*refusal);
    } else if (isLimit()) {
        // What was in flight counts as not tried: a new connection goes on
        // with it, unless it was refused once already (an RSA key with its
        // next hash), so that each connection gets further.
        if (_currentRefused)
            finish(*_current);
        rejected(Stop::LimitReached);
    } else {
        _done = true;
        _outcome.fail(AuthenticationAborted(_transport.end()));
    }
}

// Every method refused or, stopped short or at the server's limit, what a
// new connection could still try goes with the failure.
void ClientAuth::rejected(Stop stop)
{
    AuthenticationRejected rejection(stop == Stop::Short ? QStringLiteral("Authentication stopped before the server's limit")
                                     : stop == Stop::LimitReached
                                         ? QStringLiteral("Authentication ended by the server's limit of attempts")
                                         : QStringLiteral("Authentication rejected"));
    for (size_t i = 0; i < _methods.size(); ++i) {
        const bool left = stop != Stop::Refused && !_finished[i] && _methods[i]->allowedBy(_listed);
        _methods[i]->report(rejection, _finished[i], left);
    }
    _done = true;
    _current.reset();
    _outcome.fail(rejection);
    _transport.close();
}

} // namespace ssh
