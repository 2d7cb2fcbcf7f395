#include "agent.h"

#include "host_key.h"
#include "pageant.h"
#include "wire.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QtEndian>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace ssh {

namespace {

// Message numbers (draft-miller-ssh-agent section 5.1).
enum : quint8 {
    AgentFailure = 5,
    RequestIdentities = 11,
    IdentitiesAnswer = 12,
    SignRequest = 13,
    SignResponse = 14,
};

#ifdef Q_OS_WIN
const QString windowsAgentPipe = QStringLiteral(R"(\\.\pipe\openssh-ssh-agent)");
#endif

QString kindText(AgentError::Kind kind)
{
    switch (kind) {
    case AgentError::NotConfigured:
        return QStringLiteral("no SSH agent is configured");
    case AgentError::CannotConnect:
        return QStringLiteral("cannot connect to the SSH agent");
    case AgentError::Refused:
        return QStringLiteral("the SSH agent refused the request");
    case AgentError::BrokenReply:
        return QStringLiteral("broken reply from the SSH agent");
    case AgentError::TimedOut:
        return QStringLiteral("the SSH agent did not answer in time");
    case AgentError::Closed:
        return QStringLiteral("the connection to the SSH agent closed");
    }
    return {};
}

[[noreturn]] void broken(const QString &detail)
{
    throw AgentError(AgentError::BrokenReply, detail);
}

// Reads the message type: Refused for SSH_AGENT_FAILURE,
// BrokenReply for any type other than expected.
void expectType(Reader &r, quint8 expected)
{
    quint8 type = 0;
    try {
        type = r.byte();
    } catch (const ProtocolError &) {
        broken(QStringLiteral("empty message"));
    }
    if (type == AgentFailure)
        throw AgentError(AgentError::Refused);
    if (type != expected)
        broken(QStringLiteral("message type %1 where %2 was due").arg(type).arg(expected));
}

QString defaultAgentPath()
{
    const QString fromEnvironment = qEnvironmentVariable("SSH_AUTH_SOCK");
#ifdef Q_OS_WIN
    if (fromEnvironment.isEmpty())
        return windowsAgentPipe;
#endif
    return fromEnvironment;
}

// The key type a blob names, or nothing for a blob that is not one.
QByteArray keyType(QByteArrayView keyBlob)
{
    try {
        return Reader(keyBlob).string().toByteArray();
    } catch (const ProtocolError &) {
        return {};
    }
}

} // namespace

AgentError::AgentError(Kind kind, const QString &detail)
    : Error(detail.isEmpty() ? kindText(kind) : kindText(kind) + QStringLiteral(": ") + detail)
    , kind(kind)
    , detail(detail)
{
}

std::optional<QByteArray> takeAgentMessage(QByteArray &buffer)
{
    if (buffer.size() < 4)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    if (length == 0 || length > quint32(maxAgentMessage))
        broken(QStringLiteral("message length %1").arg(length));
    if (buffer.size() - 4 < qsizetype(length))
        return std::nullopt;
    QByteArray message = buffer.sliced(4, length);
    buffer.remove(0, 4 + length);
    return message;
}

QList<AgentIdentity> parseIdentitiesAnswer(QByteArrayView message)
{
    Reader r(message);
    expectType(r, IdentitiesAnswer);
    QList<AgentIdentity> out;
    try {
        const quint32 count = r.uint32();
        // Each key takes at least its two lengths: a count beyond that is a lie.
        if (count > quint32(r.rest().size() / 8))
            broken(QStringLiteral("%1 keys announced in %2 bytes").arg(count).arg(r.rest().size()));
        out.reserve(count);
        for (quint32 i = 0; i < count; ++i) {
            AgentIdentity id;
            id.keyBlob = r.string().toByteArray();
            id.comment = QString::fromUtf8(r.string());
            Reader blob(id.keyBlob);
            id.algorithm = blob.string().toByteArray();
            if (id.algorithm.isEmpty())
                broken(QStringLiteral("key %1 has no type").arg(i));
            id.fingerprint = fingerprint(id.keyBlob);
            out.append(std::move(id));
        }
        if (!r.atEnd())
            broken(QStringLiteral("bytes after the last key"));
    } catch (const ProtocolError &e) {
        broken(e.detail);
    }
    return out;
}

QByteArray parseSignResponse(QByteArrayView message)
{
    Reader r(message);
    expectType(r, SignResponse);
    try {
        const QByteArray signature = r.string().toByteArray();
        if (!r.atEnd())
            broken(QStringLiteral("bytes after the signature"));
        // The blob's own shape: an algorithm name and the signature, nothing after.
        Reader s(signature);
        if (s.string().isEmpty())
            broken(QStringLiteral("signature without an algorithm"));
        s.string();
        if (!s.atEnd())
            broken(QStringLiteral("bytes after the signature in its blob"));
        return signature;
    } catch (const ProtocolError &e) {
        broken(e.detail);
    }
}

bool Agent::available()
{
    if (!qEnvironmentVariableIsEmpty("SSH_AUTH_SOCK"))
        return true;
#ifdef Q_OS_WIN
    // The pipe exists, possibly busy, while OpenSSH's agent service runs.
    const std::wstring pipe = windowsAgentPipe.toStdWString();
    if (WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT)
        return true;
#endif
    return pageantRunning();
}

QCoro::Task<std::unique_ptr<Agent>> Agent::connect(QString socketPath, AgentOptions options)
{
    if (!socketPath.isEmpty())
        co_return co_await connectSocket(socketPath, options);
    std::vector<std::unique_ptr<Agent>> agents = co_await connectAll(options);
    co_return std::move(agents.front());
}

QCoro::Task<std::vector<std::unique_ptr<Agent>>> Agent::connectAll(AgentOptions options)
{
    std::vector<std::unique_ptr<Agent>> agents;
    std::optional<AgentError> first;
    const QString socketPath = defaultAgentPath();
    if (socketPath.isEmpty()) {
        first = AgentError(AgentError::NotConfigured);
    } else {
        try {
            agents.push_back(co_await connectSocket(socketPath, options));
        } catch (const AgentError &e) {
            first = e;
        }
    }
    if (pageantRunning())
        agents.push_back(pageant(options));
    if (agents.empty())
        throw *first;
    co_return agents;
}

std::unique_ptr<Agent> Agent::pageant(AgentOptions options)
{
    if (!pageantRunning())
        throw AgentError(AgentError::CannotConnect, QStringLiteral("Pageant is not running"));
    return std::unique_ptr<Agent>(new Agent(nullptr, options));
}

QCoro::Task<std::unique_ptr<Agent>> Agent::connectSocket(QString socketPath, AgentOptions options)
{
#ifndef Q_OS_WIN
    // QLocalSocket would look for a relative name in the temporary folder.
    socketPath = QFileInfo(socketPath).absoluteFilePath();
#endif

    auto socket = std::make_unique<QLocalSocket>();
    Pending<bool> outcome;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(socket.get(), &QLocalSocket::connected, socket.get(), [outcome]() mutable { outcome.resolve(true); });
    QObject::connect(socket.get(), &QLocalSocket::errorOccurred, socket.get(), [outcome]() mutable { outcome.resolve(false); });
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [outcome, &timedOut]() mutable {
        timedOut = true;
        outcome.resolve(false);
    });
    deadline.start(options.timeout);
    socket->connectToServer(socketPath);
    const bool connected = co_await outcome;
    deadline.stop();
    socket->disconnect();
    if (timedOut) {
        socket->abort();
        throw AgentError(AgentError::TimedOut, socketPath);
    }
    if (!connected || socket->state() != QLocalSocket::ConnectedState)
        throw AgentError(AgentError::CannotConnect, socket->errorString());
    co_return std::unique_ptr<Agent>(new Agent(std::move(socket), options));
}

Agent::Agent(std::unique_ptr<QLocalSocket> socket, AgentOptions options)
    : _socket(std::move(socket))
    , _options(options)
{
    if (!_socket)
        return;
    QLocalSocket *s = _socket.get();
    QObject::connect(s, &QLocalSocket::readyRead, s, [this] { onReadyRead(); });
    QObject::connect(s, &QLocalSocket::disconnected, s, [this] { end(AgentError(AgentError::Closed)); });
    QObject::connect(s, &QLocalSocket::errorOccurred, s, [this] {
        end(AgentError(AgentError::Closed, _socket->errorString()));
    });
    _deadline.setSingleShot(true);
    QObject::connect(&_deadline, &QTimer::timeout, &_deadline, [this] { end(AgentError(AgentError::TimedOut)); });
}

Agent::~Agent()
{
    if (_socket)
        _socket->disconnect();
    end(AgentError(AgentError::Closed, QStringLiteral("the agent connection was dropped")));
}

bool Agent::isOpen() const
{
    return !_ended;
}

QCoro::Task<QList<AgentIdentity>> Agent::identities()
{
    Pending<QByteArray> reply = send(Writer().byte(RequestIdentities).take());
    // Nothing of this object is touched once the reply is in: it may be gone.
    co_return parseIdentitiesAnswer(co_await reply);
}

QCoro::Task<QByteArray> Agent::sign(QByteArray keyBlob, QByteArray data, AgentSignFlags flags)
{
    // An agent that ignores the flags would answer with SHA-1 (ssh-rsa).
    QByteArray expected;
    if (keyType(keyBlob) == "ssh-rsa") {
        if (flags == AgentSignFlags::RsaSha2_256)
            expected = "rsa-sha2-256";
        else if (flags == AgentSignFlags::RsaSha2_512)
            expected = "rsa-sha2-512";
    }
    Pending<QByteArray> reply =
        send(Writer().byte(SignRequest).string(keyBlob).string(data).uint32(quint32(flags)).take());
    const QByteArray signature = parseSignResponse(co_await reply);
    if (!expected.isEmpty() && Reader(signature).string() != expected)
        broken(QStringLiteral("signature of another algorithm than %1").arg(QString::fromLatin1(expected)));
    co_return signature;
}

Pending<QByteArray> Agent::send(QByteArray message)
{
    Pending<QByteArray> reply;
    if (_ended) {
        reply.fail(AgentError(AgentError::Closed, _ended->detail));
        return reply;
    }
    QByteArray framed = Writer().uint32(quint32(message.size())).raw(message).take();
    if (!_socket) {
        // Pageant answers before the request returns; a request it declines
        // or answers wrongly fails alone, as the next one starts afresh.
        try {
            reply.resolve(pageantRequest(framed, _options.timeout));
        } catch (const AgentError &e) {
            reply.fail(e);
            if (e.kind == AgentError::CannotConnect || e.kind == AgentError::TimedOut)
                end(e);
        }
        return reply;
    }
    _queue.push_back({std::move(framed), reply});
    sendNext();
    return reply;
}

void Agent::sendNext()
{
    if (_waiting || _queue.empty() || _ended)
        return;
    _waiting = true;
    _socket->write(_queue.front().message);
    _queue.front().message.clear();
    _deadline.start(_options.timeout);
}

void Agent::onReadyRead()
{
    _received.append(_socket->readAll());
    try {
        while (!_ended) {
            std::optional<QByteArray> message = takeAgentMessage(_received);
            if (!message)
                return;
            if (!_waiting)
                broken(QStringLiteral("a message nobody asked for"));
            _deadline.stop();
            _waiting = false;
            Request done = std::move(_queue.front());
            _queue.pop_front();
            done.reply.resolve(std::move(*message));
            sendNext();
        }
    } catch (const AgentError &e) {
        end(e);
    }
}

void Agent::end(const AgentError &error)
{
    if (_ended)
        return;
    _ended = error;
    _deadline.stop();
    _received.clear();
    if (_socket)
        _socket->abort();
    std::deque<Request> queue = std::exchange(_queue, {});
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i == 0 && _waiting)
            queue[i].reply.fail(error);
        else
            queue[i].reply.fail(AgentError(AgentError::Closed, error.message()));
    }
    _waiting = false;
}

} // namespace ssh
