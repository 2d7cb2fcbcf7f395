// The agent client on Windows, under Wine: OpenSSH's agent pipe and Pageant,
// played by tests/windows/key_agent_double with keys made here.
#include "await.h"
#include "ssh/agent.h"
#include "ssh/host_key.h"
#include "ssh/pageant.h"
#include "ssh/private_key.h"
#include "ssh/wire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

using ssh::Agent;
using ssh::AgentError;
using ssh::AgentSignFlags;

// Runs the agent client against child processes that play the two agents. Three keys are made
// once, with their files and public blobs kept by name; a test then starts one or two doubles
// holding some of those keys, connects through Agent, and compares what comes back with the stored
// blobs. Both agents are found under names that are not particular to one test, so the doubles are
// ended after each test: one left running would be found by the next, and the test without any
// agent depends on there being none.
Q_DECLARE_METATYPE(AgentSignFlags)

namespace {

const QString openSshPipe = QStringLiteral(R"(\\.\pipe\openssh-ssh-agent)");

// A new key as PKCS#8 PEM, which the double reads like any key file.
QByteArray newKey(const char *type, const char *curve = nullptr)
{
    EVP_PKEY *key = nullptr;
    // The last argument of EVP_PKEY_Q_keygen is variadic and depends on the type: a curve name for
    // EC, a bit count for RSA, nothing for the others. The count must be passed as size_t, because
    // the callee reads it at that width.
    if (curve)
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    else if (QByteArray(type) == "RSA")
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    else
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (!key)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    QByteArray pem;
    // No cipher and no passphrase are given, so the PEM is unencrypted. If writing fails, pem
    // stays empty, which callers see just like a failed key generation.
    if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char *data = nullptr;
        // The pointer leads into the BIO's own buffer, so the bytes are copied into pem before
        // BIO_free.
        const long n = BIO_get_mem_data(bio, &data);
        pem = QByteArray(data, n);
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// What a login signs: binary, as the session identifier is.
const QByteArray signedData = ssh::Writer().string(QByteArray(32, '\xa5')).byte(50).string("ana").take();

} // namespace

class TestWindowsAgent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void keysAndSignatures_data();
    void keysAndSignatures();
    void bothAgentsInOrder();
    void pageantAlone();
    void noAgent();
    void pageantAnswerBounded_data();
    void pageantAnswerBounded();
    void pageantGone();

private:
    // Starts the double with the keys named (all without any), until it listens.
    bool startDouble(const QStringList &options, const QStringList &keyNames = {});

    QTemporaryDir _dir;
    QMap<QString, QString> _keyFiles;
    QMap<QString, QByteArray> _blobs;
    // In the order started. The count also numbers the ready files, and cleanup empties the list
    // after each test.
    std::vector<std::unique_ptr<QProcess>> _doubles;
    // Has meaning only after startDouble has returned false.
    QString _startFailure;
};

void TestWindowsAgent::initTestCase()
{
    QVERIFY(_dir.isValid());
    const QList<std::tuple<QString, const char *, const char *>> made = {
        {"ed25519", "ED25519", nullptr}, {"ecdsa256", "EC", "P-256"}, {"rsa", "RSA", nullptr}};
    for (const auto &[name, type, curve] : made) {
        const QByteArray pem = newKey(type, curve);
        QVERIFY2(!pem.isEmpty(), qPrintable(name));
        const QString path = _dir.filePath(name + ".pem");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(pem) == pem.size());
        _keyFiles[name] = path;
        // The blob is derived from the same PEM that the double loads, so a listed identity can be
        // compared with it byte for byte.
        _blobs[name] = ssh::PrivateKey::fromFile(pem).publicBlob();
    }
    qunsetenv("SSH_AUTH_SOCK");
}

void TestWindowsAgent::cleanup()
{
    for (auto &p : _doubles) {
        p->kill();
        p->waitForFinished(10000);
    }
    _doubles.clear();
    // The end of the process and the moment Pageant is no longer found need not coincide, so this
    // polls for up to 10 seconds before the next test may start.
    QTRY_VERIFY_WITH_TIMEOUT(!ssh::pageantRunning(), 10000);
}

bool TestWindowsAgent::startDouble(const QStringList &options, const QStringList &keyNames)
{
    const QString ready = _dir.filePath(QStringLiteral("ready%1").arg(_doubles.size()));
    // Numbering restarts at ready0 once cleanup has emptied the list, so a file of that name may
    // remain from an earlier test. Left there, it would end the wait below before the new double
    // listens.
    QFile::remove(ready);
    QStringList args = options + QStringList{"--ready", ready};
    for (const QString &name : keyNames.isEmpty() ? _keyFiles.keys() : keyNames)
        args.append(_keyFiles[name]);
    auto p = std::make_unique<QProcess>();
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QCoreApplication::applicationDirPath() + "/key_agent_double.exe", args);
    QProcess *started = p.get();
    // Stored before any check, so that cleanup also ends a double whose start failed or timed out.
    // The raw pointer stays valid because moving the unique_ptr does not move the process object.
    _doubles.push_back(std::move(p));
    if (!started->waitForStarted(30000)) {
        _startFailure = started->errorString();
        return false;
    }
    // Up to 300 rounds of 100 ms, about 30 seconds. A double that exits early ends the wait at
    // once and reports its exit code.
    for (int i = 0; i < 300 && !QFile::exists(ready); ++i) {
        if (started->state() != QProcess::Running) {
            _startFailure = QStringLiteral("the double ended with %1").arg(started->exitCode());
            return false;
        }
        // Waits with the event loop running, which lets QProcess notice that the child has ended.
        QTest::qWait(100);
    }
    _startFailure = QStringLiteral("the double did not get ready");
    return QFile::exists(ready);
}

void TestWindowsAgent::keysAndSignatures_data()
{
    QTest::addColumn<QString>("agent");
    QTest::addColumn<QString>("key");
    // A column of this type needs the metatype declaration at the top.
    QTest::addColumn<AgentSignFlags>("flags");
    QTest::addColumn<QByteArray>("algorithm");
    for (const QString agent : {"pipe", "pageant"}) {
        const QByteArray a = agent.toLatin1();
        QTest::newRow(a + ", ssh-ed25519") << agent << "ed25519" << AgentSignFlags::None << QByteArray("ssh-ed25519");
        QTest::newRow(a + ", ecdsa-sha2-nistp256")
            << agent << "ecdsa256" << AgentSignFlags::None << QByteArray("ecdsa-sha2-nistp256");
        // The two RSA rows use the same key; only the flags decide which signature algorithm is
        // expected.
        QTest::newRow(a + ", rsa-sha2-512") << agent << "rsa" << AgentSignFlags::RsaSha2_512 << QByteArray("rsa-sha2-512");
        QTest::newRow(a + ", rsa-sha2-256") << agent << "rsa" << AgentSignFlags::RsaSha2_256 << QByteArray("rsa-sha2-256");
    }
}

// Each agent alone, found where Windows has it: the keys listed and signing.
void TestWindowsAgent::keysAndSignatures()
{
    QFETCH(QString, agent);
    QFETCH(QString, key);
    QFETCH(AgentSignFlags, flags);
    QFETCH(QByteArray, algorithm);
    QVERIFY2(startDouble(agent == "pipe" ? QStringList{"--pipe", openSshPipe} : QStringList{"--pageant"}),
             qPrintable(_startFailure));
    QVERIFY(Agent::available());
    const std::unique_ptr<Agent> connected = await(Agent::connect());
    const QList<ssh::AgentIdentity> ids = await(connected->identities());
    // Equal counts together with the containment check below mean that exactly the stored keys are
    // listed, in whatever order.
    QCOMPARE(ids.size(), _blobs.size());
    QList<QByteArray> blobs;
    for (const ssh::AgentIdentity &id : ids)
        blobs.append(id.keyBlob);
    for (const QByteArray &blob : std::as_const(_blobs))
        QVERIFY(blobs.contains(blob));
    const QByteArray signature = await(connected->sign(_blobs[key], signedData, flags));
    // A signature blob begins with its algorithm name as a length-prefixed string.
    QCOMPARE(ssh::Reader(signature).string().toByteArray(), algorithm);
    // Reports a mismatch by throwing, so returning is the success. The call after it adds one byte
    // to the data and must throw, which shows that the check really covers the data.
    ssh::verifyHostKeySignature(algorithm, _blobs[key], signature, signedData);
    QVERIFY_THROWS_EXCEPTION(ProtocolError,
                             ssh::verifyHostKeySignature(algorithm, _blobs[key], signature, signedData + 'x'));
}

// Where both run, both are reached, OpenSSH's first, each with its own keys.
void TestWindowsAgent::bothAgentsInOrder()
{
    QVERIFY2(startDouble({"--pipe", openSshPipe}, {"ed25519"}), qPrintable(_startFailure));
    QVERIFY2(startDouble({"--pageant"}, {"rsa"}), qPrintable(_startFailure));
    std::vector<std::unique_ptr<Agent>> agents = await(Agent::connectAll());
    QCOMPARE(agents.size(), std::size_t(2));
    const QList<ssh::AgentIdentity> first = await(agents[0]->identities());
    const QList<ssh::AgentIdentity> second = await(agents[1]->identities());
    // Each double holds a different single key, so the blob tells which agent answered.
    QCOMPARE(first.size(), 1);
    QCOMPARE(first[0].keyBlob, _blobs["ed25519"]);
    QCOMPARE(second.size(), 1);
    QCOMPARE(second[0].keyBlob, _blobs["rsa"]);
}

// Without OpenSSH's agent, the agent of the environment is Pageant.
void TestWindowsAgent::pageantAlone()
{
    QVERIFY2(startDouble({"--pageant"}, {"ecdsa256"}), qPrintable(_startFailure));
    QVERIFY(Agent::available());
    QCOMPARE(await(Agent::connectAll()).size(), std::size_t(1));
    const std::unique_ptr<Agent> agent = await(Agent::connect());
    // For an empty list, value(0) gives a default identity, so the comparison fails instead of
    // reading out of range.
    QCOMPARE(await(agent->identities()).value(0).keyBlob, _blobs["ecdsa256"]);
}

void TestWindowsAgent::noAgent()
{
    QVERIFY(!Agent::available());
    try {
        await(Agent::connect());
        QFAIL("connected to no agent");
    } catch (const AgentError &e) {
        QCOMPARE(e.kind, AgentError::CannotConnect);
    }
}

void TestWindowsAgent::pageantAnswerBounded_data()
{
    QTest::addColumn<QString>("answer");
    // The kind travels as int, which needs no metatype declaration for the enum.
    QTest::addColumn<int>("kind");
    QTest::newRow("longer than its mapping") << "oversize" << int(AgentError::BrokenReply);
    QTest::newRow("declined") << "decline" << int(AgentError::Refused);
}

// What Pageant writes is read within the mapping, and a wrong answer fails
// only its own request.
void TestWindowsAgent::pageantAnswerBounded()
{
    QFETCH(QString, answer);
    QFETCH(int, kind);
    QVERIFY2(startDouble({"--pageant", "--pageant-answer", answer}), qPrintable(_startFailure));
    const std::unique_ptr<Agent> agent = Agent::pageant();
    // The second round sends the same request through the same Agent, showing that the first
    // failure left it usable.
    for (int i = 0; i < 2; ++i) {
        try {
            await(agent->identities());
            QFAIL("a wrong answer was taken");
        } catch (const AgentError &e) {
            QCOMPARE(int(e.kind), kind);
        }
        QVERIFY(agent->isOpen());
    }
}

// A Pageant that quits ends the agent: nothing answers any more.
void TestWindowsAgent::pageantGone()
{
    QVERIFY2(startDouble({"--pageant"}, {"ed25519"}), qPrintable(_startFailure));
    const std::unique_ptr<Agent> agent = Agent::pageant();
    QCOMPARE(await(agent->identities()).size(), 1);
    _doubles.front()->kill();
    _doubles.front()->waitForFinished(10000);
    // Signing must start only once Pageant can no longer be found, or the request could meet one
    // still disappearing.
    QTRY_VERIFY_WITH_TIMEOUT(!ssh::pageantRunning(), 10000);
    try {
        await(agent->sign(_blobs["ed25519"], signedData));
        QFAIL("signed without Pageant");
    } catch (const AgentError &e) {
        QCOMPARE(e.kind, AgentError::CannotConnect);
    }
    // Unlike a wrong answer, which leaves the agent open, a vanished Pageant closes it, and a new
    // one cannot be made either.
    QVERIFY(!agent->isOpen());
    QVERIFY_THROWS_EXCEPTION(AgentError, Agent::pageant());
}

// QProcess and the awaited calls need an application object and its event loop, but no display.
QTEST_GUILESS_MAIN(TestWindowsAgent)
#include "test_windows_agent.moc"
