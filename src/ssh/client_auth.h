#pragma once

#include "base/errors.h"
#include "base/pending.h"
#include "login_key.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The user authentication protocol (RFC 4252) as the client runs it: one
// small type per method behind AuthMethod, and ClientAuth, which offers them
// in order until the server takes one.
namespace ssh {

class AuthMethod;
class Reader;
class Transport;

// What a method may do while the login waits on it.
class AuthAttempt {
public:
    virtual QByteArray user() const = 0;
    virtual Transport &transport() const = 0;
    // Sends one request; the copy given is wiped once handed over.
    virtual void send(QByteArray payload) = 0;
    // Whether the login still waits on this method (after the method awaited something).
    virtual bool waitsOn(const AuthMethod &method) const = 0;
    // The method cannot go on without asking the server (a key that cannot sign): the next one.
    virtual void passOver() = 0;
    // Nothing the method could answer with (prompts other than the password's): the login is refused.
    virtual void refuse() = 0;

protected:
    ~AuthAttempt() = default;
};

// One way of logging in.
class AuthMethod {
public:
    // What a refusal leaves of the method.
    enum class AfterRefusal {
        Finished, // refused: the next method
        Again,    // it asks once more (an RSA key with the next hash)
        Later,    // not now: tried again should the server list it again
        Taken,    // taken as one step of several (partial success)
        Stop,     // the login ends refused
    };

    virtual ~AuthMethod() = default;

    // Its name, as servers list the methods they take.
    virtual QByteArray name() const = 0;
    // Whether the server, by what it listed last (unset before it listed
    // anything), may take it.
    virtual bool allowedBy(const std::optional<QList<QByteArray>> &listed) const
    {
        return !listed || listed->contains(name());
    }
    // Whether a refusal counts toward the server's limit of attempts.
    virtual bool counts() const { return true; }
    // Whether it has anything to offer this server, asked as its turn comes.
    virtual bool offers(AuthAttempt &) { return true; }
    // Sends its request.
    virtual void start(AuthAttempt &attempt) = 0;
    // Sends the next request after a refusal that answered Again.
    virtual void again(AuthAttempt &) {}
    // A reply of its own (PK_OK, INFO_REQUEST, PASSWD_CHANGEREQ); false for one out of place.
    virtual bool onReply(quint8 type, Reader &r, AuthAttempt &attempt);
    // Whether a USERAUTH_SUCCESS may answer what it sent last.
    virtual bool maySucceed() const { return true; }
    // The server refused what it sent last, listing what it may take now.
    virtual AfterRefusal refused(bool partialSuccess, const std::optional<QList<QByteArray>> &listed) = 0;
    // What it adds to the login's failure: whether it was refused, and,
    // untried, whether a new connection could still try it.
    virtual void report(AuthenticationRejected &, bool /*finished*/, bool /*left*/) const {}
    // The key it logged in with, once the server took it.
    virtual std::shared_ptr<LoginKey> key() const { return {}; }
};

// Sent without a secret, for the list of methods the server takes.
class NoneAuth : public AuthMethod {
public:
    QByteArray name() const override { return "none"; }
    bool allowedBy(const std::optional<QList<QByteArray>> &) const override { return true; }
    bool counts() const override { return false; }
    void start(AuthAttempt &attempt) override;
    AfterRefusal refused(bool, const std::optional<QList<QByteArray>> &) override { return AfterRefusal::Finished; }
};

class PasswordAuth : public AuthMethod {
public:
    // Asked for the password when it is sent; without it an empty one goes.
    explicit PasswordAuth(std::function<QString()> password) : _password(std::move(password)) {}

    QByteArray name() const override { return "password"; }
    void start(AuthAttempt &attempt) override;
    bool onReply(quint8 type, Reader &r, AuthAttempt &attempt) override;
    AfterRefusal refused(bool partialSuccess, const std::optional<QList<QByteArray>> &listed) override;
    void report(AuthenticationRejected &rejection, bool finished, bool left) const override;

private:
    std::function<QString()> _password;
    bool _refused = false;
};

// RFC 4256: rounds of prompts, answered with the password where each hides
// what is typed, once; an empty round (PAM ends with one) gets an empty answer.
class KeyboardInteractiveAuth : public AuthMethod {
public:
    explicit KeyboardInteractiveAuth(std::function<QString()> password) : _password(std::move(password)) {}

    QByteArray name() const override { return "keyboard-interactive"; }
    // Only where the server named it.
    bool allowedBy(const std::optional<QList<QByteArray>> &listed) const override
    {
        return listed && listed->contains(name());
    }
    void start(AuthAttempt &attempt) override;
    bool onReply(quint8 type, Reader &r, AuthAttempt &attempt) override;
    AfterRefusal refused(bool, const std::optional<QList<QByteArray>> &) override { return AfterRefusal::Stop; }

private:
    std::function<QString()> _password;
    bool _answered = false; // a round of prompts had the password
};

// One key (RFC 4252 section 7): asked about first, signed only once the
// server takes it. RSA goes with each SHA-2 hash the server may take.
class PublicKeyAuth : public AuthMethod, public std::enable_shared_from_this<PublicKeyAuth> {
public:
    explicit PublicKeyAuth(std::shared_ptr<LoginKey> key) : _key(std::move(key)) {}

    QByteArray name() const override { return "publickey"; }
    bool offers(AuthAttempt &attempt) override;
    void start(AuthAttempt &attempt) override;
    void again(AuthAttempt &attempt) override;
    bool onReply(quint8 type, Reader &r, AuthAttempt &attempt) override;
    bool maySucceed() const override { return _step == Step::SignatureSent; }
    AfterRefusal refused(bool partialSuccess, const std::optional<QList<QByteArray>> &listed) override;
    void report(AuthenticationRejected &rejection, bool finished, bool left) const override;
    std::shared_ptr<LoginKey> key() const override { return _key; }

private:
    enum class Step { QuerySent, Signing, SignatureSent };
    void sendQuery(AuthAttempt &attempt);
    static QCoro::Task<void> signAndSend(std::weak_ptr<PublicKeyAuth> self, AuthAttempt &attempt, QByteArray algorithm);

    std::shared_ptr<LoginKey> _key;
    QList<QByteArray> _algorithms; // those left to ask about
    Step _step = Step::QuerySent;
    bool _refused = false;
};

// The methods a login offers, in order. With keys: each key, then the
// password where there is one, then keyboard-interactive where the server
// lists it ("none" would only tell the list the refusals already told).
// Without keys, as it always was: the password, "none", keyboard-interactive.
std::vector<std::shared_ptr<AuthMethod>> loginMethods(const std::function<QString()> &password,
                                                      const std::vector<std::shared_ptr<LoginKey>> &keys);

// The login: asks for the service, then offers each method the server may
// still take, in order, until one is taken, every one is refused, or one
// more refusal would reach the server's limit (maxAuthTries). A server with
// a lower limit ends the connection first: after a key refused, that end is
// taken as the limit, and what was under way as not tried.
class ClientAuth : private AuthAttempt {
public:
    // loggedIn is called once the server took the user.
    ClientAuth(Transport &transport, QString user, std::vector<std::shared_ptr<AuthMethod>> methods,
               int maxAuthTries, std::function<void()> loggedIn);
    ~ClientAuth();

    // Only once the host key was accepted: asks for the service.
    void start();
    // A message of the login; throws ProtocolError for one out of place.
    void onMessage(quint8 type, Reader &r);
    // The connection ended: a login still running fails with the cause.
    void connectionEnded();

    bool isDone() const { return _done; }
    // Completes once logged in. Throws AuthenticationRejected when every
    // method was refused (or the server's limit stopped it), else
    // AuthenticationAborted (HostKeyRefused) for a connection that ended first.
    const Pending<> &outcome() const { return _outcome; }
    // The key the server accepted, once logged in with one.
    const std::shared_ptr<LoginKey> &loginKey() const { return _loginKey; }

private:
    enum class Stop { Refused, Short, LimitReached };

    // AuthAttempt
    QByteArray user() const override { return _user; }
    Transport &transport() const override { return _transport; }
    void send(QByteArray payload) override;
    bool waitsOn(const AuthMethod &method) const override;
    void passOver() override;
    void refuse() override { rejected(Stop::Refused); }

    void onRefusal(Reader &r);
    // The next method the server may still take.
    void tryNext();
    void startCurrent();
    // Whether one more refusal stays short of the server's limit.
    bool mayTryAgain() const { return _refusals + 1 < _maxAuthTries; }
    // Whether this end of the connection is the server's limit of attempts.
    bool isLimit() const;
    void finish(size_t index);
    void loggedIn();
    void rejected(Stop stop);

    Transport &_transport;
    QByteArray _user;
    std::vector<std::shared_ptr<AuthMethod>> _methods;
    std::vector<bool> _finished;
    int _maxAuthTries;
    std::function<void()> _loggedIn;

    bool _serviceAsked = false;
    bool _serviceAccepted = false;
    bool _done = false;
    std::optional<size_t> _current;
    // The current method was refused once already and asks again.
    bool _currentRefused = false;
    // What the server listed in its last refusal, once one came.
    std::optional<QList<QByteArray>> _listed;
    int _refusals = 0;
    // Key refusals on this connection: only after one is an end the server's limit.
    int _keysRefused = 0;
    std::shared_ptr<LoginKey> _loginKey;
    Pending<> _outcome;
};

} // namespace ssh
