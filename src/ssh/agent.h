#pragma once

#include "base/errors.h"
#include "base/pending.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QLocalSocket;

// A client of the desktop's SSH agent (draft-miller-ssh-agent): the keys it
// holds and signatures made with them. The agent keeps the private keys; we
// only ever see public key blobs and signatures.
namespace ssh {

// A failure talking to the agent.
class AgentError : public Error {
public:
    enum Kind {
        NotConfigured, // no agent is set up (no SSH_AUTH_SOCK)
        CannotConnect, // nothing accepted the connection at the agent's address
        Refused,       // the agent answered SSH_AGENT_FAILURE
        BrokenReply,   // a reply too large, malformed or of the wrong type
        TimedOut,      // no reply within the time allowed
        Closed,        // the connection ended under the request
    };
    explicit AgentError(Kind kind, const QString &detail = {});
    Kind kind;
    QString detail; // the system's or our own technical words
};

struct AgentIdentity {
    QByteArray keyBlob;
    QString comment;
    QByteArray algorithm;  // the key's type, the blob's first string ("ssh-ed25519")
    QString fingerprint;   // "SHA256:…", as host keys are shown
};

// Which hash an RSA key signs with; other keys ignore it.
enum class AgentSignFlags : quint32 {
    None = 0,
    RsaSha2_256 = 2,
    RsaSha2_512 = 4,
};

struct AgentOptions {
    // For each reply, and for the connection itself.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// The largest agent message we read; an identities answer for hundreds of
// RSA keys stays far below.
constexpr qsizetype maxAgentMessage = 256 * 1024;

// Takes one whole message (type byte and body, without the length) off the
// front of buffer, or nothing while it is incomplete. Throws BrokenReply for
// a length of zero or beyond maxAgentMessage as soon as the length is read.
std::optional<QByteArray> takeAgentMessage(QByteArray &buffer);
// A reply to SSH_AGENTC_REQUEST_IDENTITIES. Throws AgentError (Refused,
// BrokenReply).
QList<AgentIdentity> parseIdentitiesAnswer(QByteArrayView message);
// A reply to SSH_AGENTC_SIGN_REQUEST: the signature blob (string algorithm,
// string signature). Throws AgentError (Refused, BrokenReply).
QByteArray parseSignResponse(QByteArrayView message);

// One connection to an agent: a local socket (a named pipe on Windows), or
// Pageant, which answers each request in place. Requests go out one at a
// time, in the order they were made. A reply that never comes, is cut short or has an impossible
// length ends the connection, since what follows could no longer be matched to
// its request; a whole reply that reads wrong fails only its own request.
class Agent {
public:
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Whether an agent is configured for this session, or on Windows Pageant runs.
    static bool available();

    // Connects to socketPath, or when empty to the agent of the environment
    // (SSH_AUTH_SOCK; on Windows, without it, OpenSSH's agent pipe, and where
    // that does not answer, Pageant). Throws AgentError (NotConfigured,
    // CannotConnect, TimedOut).
    static QCoro::Task<std::unique_ptr<Agent>> connect(QString socketPath = {}, AgentOptions options = {});
    // Every agent of the environment that answers, in that order: the one of
    // SSH_AUTH_SOCK (on Windows, without it, OpenSSH's pipe), then Pageant.
    // Throws the first one's AgentError when none does.
    static QCoro::Task<std::vector<std::unique_ptr<Agent>>> connectAll(AgentOptions options = {});
    // Pageant, where it runs. Throws AgentError (CannotConnect).
    static std::unique_ptr<Agent> pageant(AgentOptions options = {});

    // The keys the agent holds.
    QCoro::Task<QList<AgentIdentity>> identities();
    // The signature blob over data made with the key of keyBlob.
    QCoro::Task<QByteArray> sign(QByteArray keyBlob, QByteArray data, AgentSignFlags flags = AgentSignFlags::None);

    bool isOpen() const;

private:
    struct Request {
        QByteArray message;
        Pending<QByteArray> reply;
    };

    static QCoro::Task<std::unique_ptr<Agent>> connectSocket(QString socketPath, AgentOptions options);
    // Without a socket, the requests go to Pageant.
    Agent(std::unique_ptr<QLocalSocket> socket, AgentOptions options);
    Pending<QByteArray> send(QByteArray message);
    void sendNext();
    void onReadyRead();
    // Ends the connection; the request on the wire fails with error, those
    // still queued with Closed.
    void end(const AgentError &error);

    std::unique_ptr<QLocalSocket> _socket;
    AgentOptions _options;
    QTimer _deadline;
    QByteArray _received;
    std::deque<Request> _queue; // the front is on the wire
    bool _waiting = false;
    std::optional<AgentError> _ended;
};

} // namespace ssh
