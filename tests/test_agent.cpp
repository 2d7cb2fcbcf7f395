// The SSH agent client against OpenSSH's ssh-agent, started here with keys
// made here, and against fake agents that misbehave.
#include "await.h"
#include "base/errors.h"
#include "ssh/agent.h"
#include "ssh/host_key.h"
#include "ssh/wire.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <functional>
#include <memory>


using namespace std::chrono_literals;
using ssh::Agent;
using ssh::AgentError;
using ssh::AgentSignFlags;
using ssh::Writer;

// Exercises a client of the SSH agent protocol from four sides: splitting the byte stream into
// messages, parsing key lists, checking signatures, and deciding when a connection is over. Keys
// are generated once in initTestCase and kept by name; startAgent then launches an agent process
// on its own socket and loads the named keys, and cleanup ends it after each test. FakeAgent
// shares the test's thread, so it accepts and answers only while the event loop runs. It hands
// whole requests to a script, so a test can send back chosen bytes and look at what was asked.
// Failures are compared by AgentError kind through failureKind.
Q_DECLARE_METATYPE(AgentSignFlags)
Q_DECLARE_METATYPE(AgentError::Kind)

namespace {

// A throwaway key made by ssh-keygen, with what OpenSSH says of it.
struct Key {
    QString file;        // the private key
    // The base64 field decoded to the raw wire form, so it can be compared byte for byte with the
    // keyBlob the client reports.
    QByteArray blob;     // from the .pub file
    QString fingerprint; // as ssh-keygen -l -E sha256 prints it
    QString comment;
};

// Standard output is kept whether or not the run succeeded, while standard error survives only
// inside failure.
struct Ran {
    bool ok = false;
    QByteArray out;
    QString failure; // the command and what it said, when it failed
};

// Runs a program to its end.
Ran run(const QString &program, const QStringList &args,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    // A tool that reads its standard input gets end of file at once instead of waiting for someone
    // to type.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    Ran r;
    // The order matters: exit status and code mean something only once the process has finished. A
    // program that cannot start or runs past two minutes also gives false here, and one still
    // running is killed when p goes out of scope.
    r.ok = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.out = p.readAllStandardOutput();
    if (!r.ok)
        r.failure = program + u' ' + args.join(u' ') + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Puts the agent protocol's four-byte big-endian length in front. The length counts the body only,
// so the one-byte message 05 becomes 00 00 00 01 05.
QByteArray frame(const QByteArray &message)
{
    return Writer().uint32(quint32(message.size())).raw(message).take();
}

// Builds the body of a key list without its frame: type 12, the count, then a blob and a comment
// for each key. Bytes 1 to 4 are the count, which one of the failure rows overwrites. An empty
// list gives five bytes.
QByteArray identitiesAnswer(const QList<std::pair<QByteArray, QByteArray>> &keys)
{
    Writer w;
    w.byte(12).uint32(quint32(keys.size()));
    for (const auto &[blob, comment] : keys)
        w.string(blob).string(comment);
    return w.take();
}

// Two length-prefixed strings, 4 + 11 and 4 + 32 bytes, so 51 in all. It has the layout of an
// Ed25519 key, but no private key belongs to it here.
const QByteArray fakeEdBlob = Writer().string("ssh-ed25519").string(QByteArray(32, 'k')).take();
const QByteArray fakeRsaBlob = Writer().string("ssh-rsa").string("\x01\x00\x01").string(QByteArray(256, 'n')).take();

// Type 14 followed by a single string, which itself holds two strings: the algorithm name and the
// signature. Trailing bytes can therefore be wrong at two levels, and the failure rows try both.
QByteArray signResponse(const QByteArray &algorithm, const QByteArray &signature)
{
    return Writer().byte(14).string(Writer().string(algorithm).string(signature).take()).take();
}

// A local server playing the agent: each complete request it reads is handed
// to the script with its index; the script answers on the socket, or not.
class FakeAgent {
public:
    using Script = std::function<void(QLocalSocket *, int index)>;

    // Needs a path where no socket file is left, since listening on an existing one fails; cleanup
    // removes it between tests. Connections and reads are then served by signals from the event
    // loop.
    FakeAgent(const QString &path, Script script) : _script(std::move(script))
    {
        QVERIFY(_server.listen(path));
        QObject::connect(&_server, &QLocalServer::newConnection, &_server, [this] {
            while (QLocalSocket *s = _server.nextPendingConnection()) {
                // Each connection has its own buffer, held by the lambda, because a request may
                // arrive in pieces over several readyRead signals.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QLocalSocket::readyRead, s, [this, s, buffer] {
                    buffer->append(s->readAll());
                    // One read can bring more than one request, so the loop goes on until fewer
                    // bytes remain than a whole request needs.
                    for (;;) {
                        if (buffer->size() < 4)
                            return;
                        const quint32 n = qFromBigEndian<quint32>(buffer->constData());
                        if (buffer->size() < qsizetype(4 + n))
                            return;
                        // Stored without the length prefix, so the first byte of an entry is the
                        // message type.
                        requests.append(buffer->mid(4, n));
                        // Taken out before the check below, so whatever is left came after this
                        // request.
                        buffer->remove(0, 4 + n);
                        // Only whole requests count: a second one before the
                        // first was answered means the client does not wait.
                        if (!buffer->isEmpty())
                            overlapped = true;
                        // The request was already appended, so the first one gets index 0. The
                        // index runs on across all connections to this fake.
                        _script(s, int(requests.size()) - 1);
                    }
                });
            }
        });
    }

    QList<QByteArray> requests;
    bool overlapped = false;

private:
    QLocalServer _server;
    Script _script;
};

// The script keeps its own copy of the bytes, so it can be stored in a data row and run later. It
// sends the same bytes for every request whatever the index, and with thenClose it hangs up after
// them.
FakeAgent::Script answerWith(const QByteArray &bytes, bool thenClose = false)
{
    return [bytes, thenClose](QLocalSocket *s, int) {
        s->write(bytes);
        s->flush();
        if (thenClose)
            s->disconnectFromServer();
    };
}

// Runs f at once and turns a thrown AgentError into a value QCOMPARE can check. Exceptions of
// other types pass through to the caller.
AgentError::Kind failureKind(const std::function<void()> &f)
{
    try {
        f();
    } catch (const AgentError &e) {
        return e.kind;
    }
    // Reached when f threw nothing. The value -1 marks that case, so an unexpected success makes
    // the comparison fail.
    return AgentError::Kind(-1);
}

} // namespace

Q_DECLARE_METATYPE(FakeAgent::Script)

// Suites that need OpenSSH's agent tools skip where they are missing.
#define REQUIRE_AGENT_TOOLS()                                                                     \
    do {                                                                                          \
        if (!haveTools())                                                                         \
            QSKIP("ssh-agent, ssh-add or ssh-keygen is not installed (Debian: openssh-client)"); \
    } while (false)

class TestAgent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void messageFraming();
    void identitiesMatchKeys_data();
    void identitiesMatchKeys();
    void signaturesVerify_data();
    void signaturesVerify();
    void requestsInOrder();
    void refusedKeepsConnection_data();
    void refusedKeepsConnection();
    void agentFromEnvironment();
    void noAgentConfigured();
    void cannotConnect_data();
    void cannotConnect();
    void fakeAgentFails_data();
    void fakeAgentFails();
    void oneRequestAtATime();
    void unaskedMessageEndsConnection();
    void droppedWhileWaiting();
    void gnomeKeyringAgent();

private:
    // Starts a fresh ssh-agent holding the named keys; its socket path.
    QString startAgent(const QStringList &keys);
    bool haveTools() const { return !_agentBin.isEmpty() && !_addBin.isEmpty() && !_keygenBin.isEmpty(); }
    // All fakes use this one path, one at a time, which is why cleanup deletes the file.
    QString fakePath() const { return _dir.filePath(QStringLiteral("fake.sock")); }

    QTemporaryDir _dir;
    QString _agentBin, _addBin, _keygenBin;
    QMap<QString, Key> _keys;
    // Holds one agent at a time; starting another replaces it, and cleanup kills it.
    std::unique_ptr<QProcess> _agent;
    // Filled when startAgent returns an empty path; callers print it as the reason.
    QString _startFailure;
    // Numbers the socket files, agent1.sock, agent2.sock and so on, so a socket left by a killed
    // agent is not in the way of the next.
    int _agents = 0;
};

// Runs once before the tests. If a tool is not installed it returns without failing and leaves
// _keys empty, so the framing and fake agent tests still run.
void TestAgent::initTestCase()
{
    QVERIFY(_dir.isValid());
    _agentBin = QStandardPaths::findExecutable(QStringLiteral("ssh-agent"));
    _addBin = QStandardPaths::findExecutable(QStringLiteral("ssh-add"));
    _keygenBin = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (_agentBin.isEmpty() || _addBin.isEmpty() || _keygenBin.isEmpty())
        return; // the suites against the real agent skip one by one

    // name, ssh-keygen type, bits
    const QList<std::tuple<QString, QString, QString>> made = {
        {"ed25519", "ed25519", {}},   {"ed25519-b", "ed25519", {}}, {"ed25519-c", "ed25519", {}},
        {"ed25519-d", "ed25519", {}}, {"ecdsa256", "ecdsa", "256"}, {"ecdsa384", "ecdsa", "384"},
        {"ecdsa521", "ecdsa", "521"}, {"rsa", "rsa", "2048"},      {"not-added", "ed25519", {}},
    };
    for (const auto &[name, type, bits] : made) {
        Key k;
        k.file = _dir.filePath(name);
        // The letter outside ASCII makes identitiesMatchKeys check how comments are decoded, not
        // just that they are copied.
        k.comment = name + QStringLiteral("@corvane-test ñ");
        QStringList args = {"-q", "-t", type, "-N", "", "-C", k.comment, "-f", k.file};
        // Ed25519 keys have one fixed size, so their rows have no bits and the option is left out.
        if (!bits.isEmpty())
            args << "-b" << bits;
        const Ran made = run(_keygenBin, args);
        QVERIFY2(made.ok, qPrintable(made.failure));
        QFile pub(k.file + ".pub");
        QVERIFY(pub.open(QIODevice::ReadOnly));
        // The line reads "type base64 comment", so field 1 after splitting at spaces is the key.
        k.blob = QByteArray::fromBase64(pub.readAll().split(' ').value(1));
        const Ran listed = run(_keygenBin, {"-l", "-E", "sha256", "-f", k.file + ".pub"});
        QVERIFY2(listed.ok, qPrintable(listed.failure));
        // The listing reads "256 SHA256:... comment (ED25519)", so field 1 is the fingerprint. The
        // prefix check below catches output laid out in another way.
        k.fingerprint = QString::fromUtf8(listed.out.split(' ').value(1));
        QVERIFY(k.fingerprint.startsWith(u"SHA256:"));
        _keys.insert(name, k);
    }
}

// Qt Test calls this after every test function and after each data row, also when one failed or
// was skipped, so tests need not stop their agent themselves.
void TestAgent::cleanup()
{
    if (_agent) {
        _agent->kill();
        // Waits until the process is really gone before the QProcess is destroyed.
        _agent->waitForFinished();
        _agent.reset();
    }
    QFile::remove(fakePath());
}

// On any failure the path is empty and the reason is in _startFailure, so callers must check the
// path before connecting. The agent belongs to _agent and lives until cleanup, unless the test
// kills it.
QString TestAgent::startAgent(const QStringList &keys)
{
    _startFailure.clear();
    const QString path = _dir.filePath(QStringLiteral("agent%1.sock").arg(++_agents));
    _agent = std::make_unique<QProcess>();
    _agent->setStandardInputFile(QProcess::nullDevice());
    // With -D the agent stays in the foreground, so this QProcess is the agent itself and kill()
    // reaches it. Without it the agent would move to the background and outlive the test.
    _agent->start(_agentBin, {"-D", "-a", path});
    if (!_agent->waitForStarted()) {
        _startFailure = _agent->errorString();
        return {};
    }
    // A started process has not necessarily bound its socket yet. Trying to connect until it
    // works, for up to 30 seconds, proves that the agent is listening and not merely that a file
    // exists.
    if (!QTest::qWaitFor([&] {
        QLocalSocket probe;
        probe.connectToServer(path);
        return probe.waitForConnected(100);
    }, 30000)) {
        _startFailure = QStringLiteral("ssh-agent made no socket");
        return {};
    }
    // Only ssh-add sees this copy of the environment; the test process keeps its own
    // SSH_AUTH_SOCK.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), path);
    for (const QString &name : keys) {
        const Ran added = run(_addBin, {"-q", _keys.value(name).file}, env);
        if (!added.ok) {
            _startFailure = added.failure;
            return {};
        }
    }
    return path;
}

void TestAgent::messageFraming()
{
    const QByteArray first = identitiesAnswer({{fakeEdBlob, "a"}});
    const QByteArray second = QByteArray(1, '\x05');
    // The first message is 65 bytes, or 69 with its length, and the second takes 5. Of the 74
    // bytes fed in below, only the 69th and the 74th may yield a message.
    const QByteArray stream = frame(first) + frame(second);
    // Byte by byte: nothing until each message is whole, then exactly it.
    QByteArray buffer;
    QList<QByteArray> got;
    for (char c : stream) {
        buffer.append(c);
        if (auto m = ssh::takeAgentMessage(buffer))
            got.append(*m);
    }
    QCOMPARE(got, (QList<QByteArray>{first, second}));
    QVERIFY(buffer.isEmpty());

    // An oversized length fails on its four bytes, before any body is read.
    QByteArray huge = Writer().uint32(quint32(ssh::maxAgentMessage) + 1).take();
    QCOMPARE(failureKind([&] { ssh::takeAgentMessage(huge); }), AgentError::BrokenReply);
    // The limit itself is allowed: with the body still to come the call returns nothing and does
    // not throw. Together with the case above this pins the boundary to one byte.
    QByteArray largest = Writer().uint32(quint32(ssh::maxAgentMessage)).take();
    QVERIFY(!ssh::takeAgentMessage(largest));
}

void TestAgent::identitiesMatchKeys_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("empty agent") << QStringList();
    QTest::newRow("ssh-ed25519") << QStringList{"ed25519"};
    QTest::newRow("ecdsa-sha2-nistp256") << QStringList{"ecdsa256"};
    QTest::newRow("ssh-rsa") << QStringList{"rsa"};
    QTest::newRow("seven keys") << QStringList{"ed25519", "ecdsa256",  "rsa",      "ed25519-b",
                                               "ecdsa384", "ed25519-c", "ecdsa521"};
}

void TestAgent::identitiesMatchKeys()
{
    REQUIRE_AGENT_TOOLS();
    QFETCH(QStringList, keys);
    const QString path = startAgent(keys);
    QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
    auto agent = await(Agent::connect(path));
    const QList<ssh::AgentIdentity> ids = await(agent->identities());
    // The loaded keys all differ, so an equal count plus a match for each one below means the
    // agent listed exactly these. Their order is not checked.
    QCOMPARE(ids.size(), keys.size());
    for (const QString &name : keys) {
        const Key &k = _keys[name];
        auto it = std::find_if(ids.begin(), ids.end(), [&](const auto &id) { return id.keyBlob == k.blob; });
        QVERIFY2(it != ids.end(), qPrintable(name));
        QCOMPARE(it->fingerprint, k.fingerprint);
        QCOMPARE(it->comment, k.comment);
        // A key blob begins with its type name as a string, and the client should report that
        // name.
        QCOMPARE(it->algorithm, ssh::Reader(k.blob).string().toByteArray());
    }
}

// The last column is the algorithm the signature must name. For RSA it depends on the flags and
// not on the key: the same key gives rsa-sha2-256, rsa-sha2-512 or, without flags, ssh-rsa.
void TestAgent::signaturesVerify_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<AgentSignFlags>("flags");
    QTest::addColumn<QByteArray>("algorithm");
    QTest::newRow("ssh-ed25519") << "ed25519" << AgentSignFlags::None << QByteArray("ssh-ed25519");
    QTest::newRow("ecdsa-sha2-nistp256") << "ecdsa256" << AgentSignFlags::None << QByteArray("ecdsa-sha2-nistp256");
    QTest::newRow("ecdsa-sha2-nistp384") << "ecdsa384" << AgentSignFlags::None << QByteArray("ecdsa-sha2-nistp384");
    QTest::newRow("ecdsa-sha2-nistp521") << "ecdsa521" << AgentSignFlags::None << QByteArray("ecdsa-sha2-nistp521");
    QTest::newRow("rsa-sha2-256") << "rsa" << AgentSignFlags::RsaSha2_256 << QByteArray("rsa-sha2-256");
    QTest::newRow("rsa-sha2-512") << "rsa" << AgentSignFlags::RsaSha2_512 << QByteArray("rsa-sha2-512");
    QTest::newRow("ssh-rsa without flags") << "rsa" << AgentSignFlags::None << QByteArray("ssh-rsa");
}

void TestAgent::signaturesVerify()
{
    REQUIRE_AGENT_TOOLS();
    QFETCH(QString, key);
    QFETCH(AgentSignFlags, flags);
    QFETCH(QByteArray, algorithm);
    // The second key makes the agent choose by blob; with one key alone, a wrong choice could not
    // show.
    const QString path = startAgent({key, "ed25519-b"});
    QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
    auto agent = await(Agent::connect(path));
    const QByteArray blob = _keys[key].blob;
    // What a login signs: the session identifier and the request, binary.
    const QByteArray data = Writer().string(QByteArray(32, '\xa5')).byte(50).string("user").string(QByteArray("\0\xff", 2)).take();
    const QByteArray signature = await(agent->sign(blob, data, flags));
    // A signature blob opens with the algorithm used, so this shows whether the flags reached the
    // agent.
    QCOMPARE(ssh::Reader(signature).string().toByteArray(), algorithm);
    ssh::verifyHostKeySignature(algorithm, blob, signature, data);
    // One byte more in the data must make the same signature fail. Otherwise the call above could
    // pass without the data having been looked at.
    QVERIFY_THROWS_EXCEPTION(ProtocolError, ssh::verifyHostKeySignature(algorithm, blob, signature, data + 'x'));
}

void TestAgent::requestsInOrder()
{
    REQUIRE_AGENT_TOOLS();
    const QString path = startAgent({"ed25519", "rsa", "ecdsa256"});
    QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
    auto agent = await(Agent::connect(path));
    const QByteArray data = "in order";
    // All asked before any reply is read; each must get its own.
    auto ids1 = agent->identities();
    auto ed = agent->sign(_keys["ed25519"].blob, data);
    // A refusal in the middle of the queue: if it used up no reply, or one too many, the RSA and
    // ECDSA results after it would go to the wrong callers.
    auto refused = agent->sign(_keys["not-added"].blob, data);
    auto rsa = agent->sign(_keys["rsa"].blob, data, AgentSignFlags::RsaSha2_512);
    auto ecdsa = agent->sign(_keys["ecdsa256"].blob, data);
    auto ids2 = agent->identities();
    QCOMPARE(await(std::move(ids1)).size(), 3);
    ssh::verifyHostKeySignature("ssh-ed25519", _keys["ed25519"].blob, await(std::move(ed)), data);
    QCOMPARE(failureKind([&] { await(std::move(refused)); }), AgentError::Refused);
    ssh::verifyHostKeySignature("rsa-sha2-512", _keys["rsa"].blob, await(std::move(rsa)), data);
    ssh::verifyHostKeySignature("ecdsa-sha2-nistp256", _keys["ecdsa256"].blob, await(std::move(ecdsa)), data);
    QCOMPARE(await(std::move(ids2)).size(), 3);
}

void TestAgent::refusedKeepsConnection_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::newRow("key the agent does not hold") << QByteArray("not-added");
    // Well formed as a string, a length of 7 and the 7 letters of "ssh-foo", but it names no key
    // type the agent knows.
    QTest::newRow("blob that is no key") << QByteArray("\0\0\0\x07ssh-foo", 11);
    QTest::newRow("empty blob") << QByteArray();
}

void TestAgent::refusedKeepsConnection()
{
    REQUIRE_AGENT_TOOLS();
    QFETCH(QByteArray, blob);
    // The data row carries only the name; the real blob is looked up here.
    if (blob == "not-added")
        blob = _keys["not-added"].blob;
    const QString path = startAgent({"ed25519"});
    QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
    auto agent = await(Agent::connect(path));
    QCOMPARE(failureKind([&] { await(agent->sign(blob, "data")); }), AgentError::Refused);
    QVERIFY(agent->isOpen());
    // An open socket alone proves little, so a further request has to get its proper answer after
    // the refusal.
    QCOMPARE(await(agent->identities()).value(0).keyBlob, _keys["ed25519"].blob);
}

void TestAgent::agentFromEnvironment()
{
    REQUIRE_AGENT_TOOLS();
    const QString path = startAgent({"ecdsa256"});
    QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
    // The variable belongs to the whole process, and a failing QVERIFY returns at once. So the
    // results are only collected here and checked after the variable has been written back.
    const QByteArray saved = qgetenv("SSH_AUTH_SOCK");
    qputenv("SSH_AUTH_SOCK", path.toLocal8Bit());
    const bool available = Agent::available();
    std::unique_ptr<Agent> agent;
    // An exception leaving here would skip the line that writes the variable back. It is
    // swallowed, and the null agent then fails the check below.
    try {
        agent = await(Agent::connect());
    } catch (...) {
    }
    qputenv("SSH_AUTH_SOCK", saved);
    QVERIFY(available);
    QVERIFY(agent);
    QCOMPARE(await(agent->identities()).value(0).keyBlob, _keys["ecdsa256"].blob);
}

void TestAgent::noAgentConfigured()
{
    const QByteArray saved = qgetenv("SSH_AUTH_SOCK");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set has to be remembered separately.
    const bool wasSet = qEnvironmentVariableIsSet("SSH_AUTH_SOCK");
    qunsetenv("SSH_AUTH_SOCK");
    const bool available = Agent::available();
    const AgentError::Kind kind = failureKind([] { await(Agent::connect()); });
    qputenv("SSH_AUTH_SOCK", "");
    const AgentError::Kind kindWhenEmpty = failureKind([] { await(Agent::connect()); });
    if (wasSet)
        qputenv("SSH_AUTH_SOCK", saved);
    else
        qunsetenv("SSH_AUTH_SOCK");
    QVERIFY(!available);
    QCOMPARE(kind, AgentError::NotConfigured);
    QCOMPARE(kindWhenEmpty, AgentError::NotConfigured);
}

void TestAgent::cannotConnect_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("no such file") << "missing";
    QTest::newRow("a regular file") << "file";
    QTest::newRow("socket of an agent that was killed") << "stale";
}

void TestAgent::cannotConnect()
{
    QFETCH(QString, what);
    QString path = _dir.filePath(QStringLiteral("nothing-%1.sock").arg(what));
    if (what == u"file") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (what == u"stale") {
        REQUIRE_AGENT_TOOLS();
        // Replaces the path chosen above with the socket of a live agent, which is then killed.
        path = startAgent({});
        QVERIFY2(!path.isEmpty(), qPrintable(_startFailure));
        // SIGKILL leaves the socket behind, as a crashed agent does.
        _agent->kill();
        _agent->waitForFinished();
        // Without the file this row would only repeat the "no such file" case.
        QVERIFY(QFile::exists(path));
    }
    QCOMPARE(failureKind([&] { await(Agent::connect(path)); }), AgentError::CannotConnect);
}

void TestAgent::fakeAgentFails_data()
{
    QTest::addColumn<bool>("signing"); // else identities
    QTest::addColumn<FakeAgent::Script>("script");
    QTest::addColumn<AgentError::Kind>("kind");
    // Whether the connection is over: where the framing itself broke, what
    // follows could not be matched to its request; a whole message that reads
    // wrong leaves the stream in step.
    QTest::addColumn<bool>("ends");

    const auto b = AgentError::BrokenReply;
    // Nothing but the client's own timeout can end this request. The connection must end with it,
    // since a late answer would be taken for the reply to the next request.
    QTest::newRow("never answers") << false << FakeAgent::Script([](QLocalSocket *, int) {}) << AgentError::TimedOut << true;
    QTest::newRow("answers half a message")
        << false << answerWith(frame(identitiesAnswer({{fakeEdBlob, "a"}})).chopped(3)) << AgentError::TimedOut << true;
    QTest::newRow("closes without answering") << false << answerWith({}, true) << AgentError::Closed << true;
    QTest::newRow("closes in the middle of its answer")
        << true << answerWith(frame(signResponse("ssh-ed25519", QByteArray(64, 's'))).left(20), true)
        << AgentError::Closed << true;
    // Type 5 is the agent's regular way to say no, so this counts as a refusal and not as a broken
    // reply.
    QTest::newRow("SSH_AGENT_FAILURE") << true << answerWith(frame("\x05")) << AgentError::Refused << false;

    // The limit is 262144 bytes and this length says 262145, one too many.
    QTest::newRow("length beyond 256 KiB") << false << answerWith(Writer().uint32(256 * 1024 + 1).take()) << b << true;
    QTest::newRow("length of 4 GiB") << false << answerWith(QByteArray(4, '\xff') + "garbage") << b << true;
    // A message has at least its type byte, so an empty one cannot be valid.
    QTest::newRow("length zero") << false << answerWith(QByteArray(4, '\0')) << b << true;
    // Read as a big-endian length, the letters "HTTP" are 1213486160, far above the limit.
    QTest::newRow("text") << false << answerWith("HTTP/1.1 400 Bad Request\r\n\r\n") << b << true;
    QTest::newRow("sign response to identities")
        << false << answerWith(frame(signResponse("ssh-ed25519", "s"))) << b << false;
    QTest::newRow("identities answer to sign") << true << answerWith(frame(identitiesAnswer({}))) << b << false;
    // Byte 4 of the body is the low byte of the count, so it now says 2 keys while one follows.
    QTest::newRow("more keys counted than sent")
        << false << answerWith(frame(identitiesAnswer({{fakeEdBlob, "a"}}).replace(4, 1, "\x02"))) << b << false;
    // The count claims 4294967295 keys in a message that ends right after it.
    QTest::newRow("count beyond the message")
        << false << answerWith(frame(Writer().byte(12).uint32(0xffffffff).take())) << b << false;
    QTest::newRow("bytes after the last key")
        << false << answerWith(frame(identitiesAnswer({{fakeEdBlob, "a"}}) + "x")) << b << false;
    QTest::newRow("key blob without a type")
        << false << answerWith(frame(identitiesAnswer({{"abc", "a"}}))) << b << false;
    // Four zero bytes are a valid string of length 0. Unlike "abc" above, which is too short to
    // hold a length, this blob parses and fails only because the type name is empty.
    QTest::newRow("key blob with an empty type")
        << false << answerWith(frame(identitiesAnswer({{QByteArray(4, '\0'), "a"}}))) << b << false;
    // Cut before framing, so the frame's length is right and the stream stays in step. Inside it
    // the comment claims 7 bytes and has 5. The "half a message" row cuts after framing, and there
    // the client waits for the rest.
    QTest::newRow("comment cut short")
        << false << answerWith(frame(identitiesAnswer({{fakeEdBlob, "comment"}}).chopped(2))) << b << false;
    QTest::newRow("bytes after the signature")
        << true << answerWith(frame(signResponse("ssh-ed25519", "s") + "x")) << b << false;
    QTest::newRow("signature blob without algorithm")
        << true << answerWith(frame(Writer().byte(14).string("junk").take())) << b << false;
    // Here the extra byte is inside the signature blob, behind its two strings, and not at the end
    // of the message.
    QTest::newRow("signature blob with bytes after")
        << true
        << answerWith(frame(Writer().byte(14).string(Writer().string("ssh-ed25519").string("s").raw("x").take()).take()))
        << b << false;
    QTest::newRow("only a type byte") << true << answerWith(frame("\x0e")) << b << false;
    // Asked for SHA-256, answered with SHA-1: the flags were ignored.
    QTest::newRow("ssh-rsa signature where rsa-sha2-256 was asked")
        << true << answerWith(frame(signResponse("ssh-rsa", QByteArray(256, 's')))) << b << false;
}

void TestAgent::fakeAgentFails()
{
    QFETCH(bool, signing);
    QFETCH(FakeAgent::Script, script);
    QFETCH(AgentError::Kind, kind);
    QFETCH(bool, ends);
    FakeAgent fake(fakePath(), script);
    ssh::AgentOptions options;
    // Keeps the rows that wait for a timeout short.
    options.timeout = 100ms;
    auto agent = await(Agent::connect(fakePath(), options));
    const auto ask = [&] {
        return failureKind([&] {
            if (signing)
                await(agent->sign(fakeRsaBlob, "data", AgentSignFlags::RsaSha2_256));
            else
                await(agent->identities());
        });
    };
    QCOMPARE(ask(), kind);
    QCOMPARE(fake.requests.size(), 1);
    // A reply that cannot be parsed must not close the connection as long as its frame was whole.
    QCOMPARE(agent->isOpen(), !ends);
    // Once the connection is over, a new request must fail without being sent: the fake still
    // counts one.
    if (ends) {
        QCOMPARE(failureKind([&] { await(agent->identities()); }), AgentError::Closed);
        QCOMPARE(fake.requests.size(), 1);
    } else {
        // The next request goes out, and fails the same way on the same answer.
        QCOMPARE(ask(), kind);
        QCOMPARE(fake.requests.size(), 2);
    }
}

void TestAgent::oneRequestAtATime()
{
    // Answers each request with one key named after its place, a moment later.
    FakeAgent fake(fakePath(), [](QLocalSocket *s, int index) {
        QPointer<QLocalSocket> socket(s);
        // The socket is the timer's context object, so the answer is dropped if the connection is
        // gone before the 20 ms have passed.
        QTimer::singleShot(20, s, [socket, index] {
            socket->write(frame(identitiesAnswer({{fakeEdBlob, QByteArray::number(index)}})));
        });
    });
    auto agent = await(Agent::connect(fakePath()));
    std::vector<QCoro::Task<QList<ssh::AgentIdentity>>> tasks;
    // The requests are all made before any result is awaited, so the client has to hold back the
    // later ones.
    for (int i = 0; i < 4; ++i)
        tasks.push_back(agent->identities());
    for (int i = 0; i < 4; ++i)
        QCOMPARE(await(std::move(tasks[i])).value(0).comment, QString::number(i));
    QVERIFY(!fake.overlapped);
    // Type 11 asks for the key list and has no body, so each of the four requests is that single
    // byte.
    QCOMPARE(fake.requests, QList<QByteArray>(4, QByteArray("\x0b")));
}

void TestAgent::unaskedMessageEndsConnection()
{
    // The answer, and a second message in the same write.
    FakeAgent fake(fakePath(), answerWith(frame(identitiesAnswer({})) + frame("\x05")));
    auto agent = await(Agent::connect(fakePath()));
    // The first message answers the request and must still be delivered, although the extra one
    // may already have arrived with it.
    QCOMPARE(await(agent->identities()).size(), 0);
    // The client may notice the second message only after the answer was handed over, so this
    // polls while the event loop runs.
    QTRY_VERIFY(!agent->isOpen());
    QCOMPARE(failureKind([&] { await(agent->identities()); }), AgentError::Closed);
}

// The fake never replies, so when the client is destroyed one request is waiting for its answer
// and another is queued behind it. Both must end with Closed and not stay suspended.
void TestAgent::droppedWhileWaiting()
{
    FakeAgent fake(fakePath(), [](QLocalSocket *, int) {});
    auto agent = await(Agent::connect(fakePath()));
    auto pending = agent->identities();
    auto queued = agent->sign(fakeEdBlob, "data");
    agent.reset();
    QCOMPARE(failureKind([&] { await(std::move(pending)); }), AgentError::Closed);
    QCOMPARE(failureKind([&] { await(std::move(queued)); }), AgentError::Closed);
}

// gnome-keyring's agent, in the private session of tests/with_keyring (run
// there by its own CTest entry); skipped anywhere else.
void TestAgent::gnomeKeyringAgent()
{
    if (qEnvironmentVariableIsEmpty("CORVANE_IN_KEYRING"))
        QSKIP("runs inside tests/with_keyring");
    REQUIRE_AGENT_TOOLS();
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (daemon.isEmpty())
        QSKIP("gnome-keyring-daemon is not installed");
    // The session's daemon starts its SSH agent and names the socket.
    const Ran started = run(daemon, {"--start", "--components=ssh"});
    QVERIFY2(started.ok, qPrintable(started.failure));
    QString path;
    // The daemon prints its settings as NAME=value lines. The prefix "SSH_AUTH_SOCK=" is 14
    // characters long, so the path starts at index 14.
    for (const QByteArray &line : started.out.split('\n')) {
        if (line.startsWith("SSH_AUTH_SOCK="))
            path = QString::fromLocal8Bit(line.mid(14));
    }
    QVERIFY2(!path.isEmpty(), started.out.constData());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), path);
    for (const QString &name : {QStringLiteral("ed25519"), QStringLiteral("rsa")}) {
        const Ran added = run(_addBin, {"-q", _keys[name].file}, env);
        QVERIFY2(added.ok, qPrintable(added.failure));
    }

    auto agent = await(Agent::connect(path));
    // This agent serves a whole session and was not started empty by the test, so the number of
    // keys is not compared; the two added above are looked up by blob.
    const QList<ssh::AgentIdentity> ids = await(agent->identities());
    for (const auto &[name, algorithm, flags] :
         {std::tuple{QStringLiteral("ed25519"), QByteArray("ssh-ed25519"), AgentSignFlags::None},
          std::tuple{QStringLiteral("rsa"), QByteArray("rsa-sha2-512"), AgentSignFlags::RsaSha2_512}}) {
        const Key &k = _keys[name];
        auto it = std::find_if(ids.begin(), ids.end(), [&](const auto &id) { return id.keyBlob == k.blob; });
        QVERIFY2(it != ids.end(), qPrintable(name));
        QCOMPARE(it->fingerprint, k.fingerprint);
        const QByteArray data = "signed by gnome-keyring " + name.toUtf8();
        // Each key signs its own text, and verification throws if the signature does not fit the
        // key, the algorithm or the data.
        ssh::verifyHostKeySignature(algorithm, k.blob, await(agent->sign(k.blob, data, flags)), data);
    }
    QCOMPARE(failureKind([&] { await(agent->sign(_keys["not-added"].blob, "data")); }), AgentError::Refused);
}

// Creates a QCoreApplication without a GUI, which gives the sockets, timers and processes their
// event loop on machines with no display.
QTEST_GUILESS_MAIN(TestAgent)
#include "test_agent.moc"
