// Logging in with keys against OpenSSH's sshd: key files that ssh-keygen
// writes here (each type, plain and protected, OpenSSH's format and PEM) and
// PuTTYgen's .ppk files (both versions; a wrong passphrase, damage), the
// passphrase asked for and remembered, a real ssh-agent holding one key or
// many, servers that allow fewer tries than there are keys, a key the server
// does not know followed by the password, and what the user reads when
// nothing is accepted.
#include "await.h"
#include "memory_secure_store.h"
#include "peer_profiles.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "drop/login_keys.h"
#include "drop/sftp_service.h"
#include "messages/user_message.h"

#include <QDir>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

const QString host = QStringLiteral("127.0.0.1");
// Of this run alone: runs at once share the test user's home.
const QString authorizedKeys = QStringLiteral(".ssh/corvane_authorized_keys_%1").arg(QCoreApplication::applicationPid());
const QString passphrase = QStringLiteral("frase de prueba ñ");

struct Made {
    QString file;
    QString fingerprint;
    QByteArray publicLine;
};

bool run(const QString &program, const QStringList &args, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// sshd accepting keys only, or the methods given; OpenSSH's own limit of
// attempts (which the fixture raises) unless told another.
QStringList keysOnly(const QString &methods = QStringLiteral("publickey"), int maxAuthTries = 6)
{
    return {QStringLiteral("MaxAuthTries=%1").arg(maxAuthTries), "PubkeyAuthentication=yes", "AuthenticationMethods=" + methods, "PasswordAuthentication=" + QString(methods.contains("password") ? "yes" : "no"),
            "KbdInteractiveAuthentication=no", "AuthorizedKeysFile=" + authorizedKeys, "StrictModes=no"};
}

// The user at the passphrase prompt: gives the answers in turn, then gives
// up; keeps each request.
class PassphrasePrompt {
public:
    explicit PassphrasePrompt(QStringList answers = {}, bool remember = false)
        : _answers(std::move(answers)), _remember(remember) {}

    // The prompt lives as long as the services asking it.
    AskPassphrase ask()
    {
        return [this](PassphraseRequest request) { return answer(std::move(request)); };
    }

    QList<bool> wrongBefore() const
    {
        QList<bool> out;
        for (const PassphraseRequest &r : _requests)
            out.append(r.wrongBefore);
        return out;
    }
    // Asked for that file only, and so many times, never after a wrong answer.
    bool askedFor(const QString &file, int times) const
    {
        return _requests.size() == times
            && std::all_of(_requests.begin(), _requests.end(),
                           [&](const PassphraseRequest &r) { return r.keyPath == file && !r.wrongBefore; });
    }

private:
    QCoro::Task<std::optional<PassphraseAnswer>> answer(PassphraseRequest request)
    {
        _requests.append(request);
        if (_answers.isEmpty())
            co_return std::nullopt;
        co_return PassphraseAnswer{_answers.takeFirst(), _remember};
    }

    QStringList _answers;
    bool _remember;
    QList<PassphraseRequest> _requests;
};

// sshd taking keys only, and a service logging in with a key file, given
// its passphrase when it asks.
struct KeyFileLogin {
    TestSshd sshd;
    PassphrasePrompt prompt{QStringList{passphrase}};
    std::unique_ptr<SftpService> service;
};

// The connections over which sshd refused the key: its log names the
// client's port on each "Failed publickey".
int refusalConnections(const QByteArray &log, const QString &fingerprint)
{
    QSet<QByteArray> ports;
    for (const QByteArray &line : log.split('\n')) {
        if (line.startsWith("Failed publickey") && line.contains(fingerprint.toLatin1()))
            ports.insert(line.split(' ').value(line.split(' ').indexOf("port") + 1));
    }
    return int(ports.size());
}

} // namespace

class TestKeyLogin : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void keyFiles_data();
    void keyFiles();
    void passphraseAskedAgainAndRemembered();
    void passphraseNotGiven();
    void ppkFiles_data();
    void ppkFiles();
    void ppkWrongPassphraseOrDamaged();
    void unusableKeyFiles_data();
    void unusableKeyFiles();
    void agentKeys_data();
    void agentKeys();
    void fewerTriesThanKeys_data();
    void fewerTriesThanKeys();
    void fewerTriesNothingAccepted_data();
    void fewerTriesNothingAccepted();
    void fewerTriesSaidByClosing();
    void unknownKeyThenPassword();
    void keyAndPasswordBothRequired();
    void nothingAccepted();
    void hostKeyRefusedBeforeKeys();

private:
    // ssh-keygen -t type [-b bits] [-m PEM] [-N passphrase] into the scratch folder.
    Made makeKey(const QString &name, const QString &type, const QStringList &extra = {});
    // puttygen -t type [-b bits] into a .ppk file of that version, protected
    // with the passphrase or not; the public line from its OpenSSH export.
    Made makePpk(const QString &name, const QString &type, const QStringList &extra, int version, bool protect);
    bool authorize(const QList<Made> &keys);
    QString startAgent(const QList<Made> &keys);
    std::unique_ptr<SftpService> service(TestSshd &sshd, const LoginKeyChoice &key, const QString &password = {},
                                         AskPassphrase ask = nullptr);
    // Authorizes the key and logs in with its file: sshd accepts it, the
    // passphrase asked for once if it is protected.
    void logInWith(const Made &key, bool protectedKey, KeyFileLogin &login);
    QString loginFailure(SftpService &service);

    QTemporaryDir _dir;
    MemorySecureStore _store;
    std::unique_ptr<QProcess> _agent;
    int _agents = 0;
};

Made TestKeyLogin::makeKey(const QString &name, const QString &type, const QStringList &extra)
{
    Made k;
    k.file = _dir.filePath(name);
    QFile::remove(k.file);
    QFile::remove(k.file + ".pub");
    QStringList args = {"-q", "-t", type, "-C", name + "@corvane-test", "-f", k.file};
    if (!extra.contains("-N"))
        args << "-N" << "";
    args += extra;
    if (!run("ssh-keygen", args))
        return {};
    QFile pub(k.file + ".pub");
    if (!pub.open(QIODevice::ReadOnly))
        return {};
    k.publicLine = pub.readAll().trimmed();
    k.fingerprint = QString::fromLatin1(
        "SHA256:" + QCryptographicHash::hash(QByteArray::fromBase64(k.publicLine.split(' ').value(1)),
                                            QCryptographicHash::Sha256)
                        .toBase64(QByteArray::OmitTrailingEquals));
    return k;
}

Made TestKeyLogin::makePpk(const QString &name, const QString &type, const QStringList &extra, int version,
                           bool protect)
{
    Made k;
    k.file = _dir.filePath(name + ".ppk");
    const QString passFile = _dir.filePath(name + ".passphrase");
    QFile pass(passFile);
    if (!pass.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    pass.write(protect ? passphrase.toUtf8() : QByteArray());
    pass.close();
    QFile::remove(k.file);
    const QStringList passArgs = {"--new-passphrase", passFile, "--old-passphrase", passFile};
    if (!run("puttygen", QStringList{"-q", "-t", type} + extra
                             + QStringList{"-C", name + "@corvane-test", "--ppk-param", QStringLiteral("version=%1").arg(version),
                                           "-O", "private", "-o", k.file} + passArgs)
        || !run("puttygen", QStringList{k.file, "-O", "public-openssh", "-o", k.file + ".pub"} + passArgs))
        return {};
    QFile pub(k.file + ".pub");
    if (!pub.open(QIODevice::ReadOnly))
        return {};
    k.publicLine = pub.readAll().trimmed();
    return k;
}

bool TestKeyLogin::authorize(const QList<Made> &keys)
{
    QByteArray lines;
    for (const Made &k : keys)
        lines += k.publicLine + '\n';
    return TestSshd::makeUserDir(QStringLiteral(".ssh"), 0700) && TestSshd::writeUserFile(authorizedKeys, lines, 0600);
}

QString TestKeyLogin::startAgent(const QList<Made> &keys)
{
    const QString path = _dir.filePath(QStringLiteral("agent%1.sock").arg(++_agents));
    _agent = std::make_unique<QProcess>();
    _agent->setStandardInputFile(QProcess::nullDevice());
    _agent->start(QStringLiteral("ssh-agent"), {"-D", "-a", path});
    if (!_agent->waitForStarted() || !QTest::qWaitFor([&] {
        QLocalSocket probe;
        probe.connectToServer(path);
        return probe.waitForConnected(100);
    }, 30000))
        return {};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), path);
    for (const Made &k : keys) {
        if (!run("ssh-add", {"-q", k.file}, env))
            return {};
    }
    qputenv("SSH_AUTH_SOCK", path.toLocal8Bit());
    return path;
}

std::unique_ptr<SftpService> TestKeyLogin::service(TestSshd &sshd, const LoginKeyChoice &key,
                                                   const QString &password, AskPassphrase ask)
{
    SftpServiceOptions options;
    options.askPassphrase = std::move(ask);
    const VpsConfig profile(host, sshd.port(), TestSshd::user(), password, QStringLiteral("Drop"), key);
    return std::make_unique<SftpService>(profile, _store, options);
}

void TestKeyLogin::logInWith(const Made &key, bool protectedKey, KeyFileLogin &login)
{
    QVERIFY(!key.file.isEmpty());
    QVERIFY(authorize({key}));
    QVERIFY2(login.sshd.start(keysOnly()), qPrintable(login.sshd.errorString()));
    login.service = service(login.sshd, LoginKeyChoice::file(key.file), {}, login.prompt.ask());
    QCOMPARE(loginFailure(*login.service), QString());
    QVERIFY(login.prompt.askedFor(key.file, protectedKey ? 1 : 0));
    QVERIFY(login.sshd.log().contains("Accepted publickey"));
}

// The sentence a failed login shows, or empty when it logged in.
QString TestKeyLogin::loginFailure(SftpService &service)
{
    try {
        await(service.listRecent());
    } catch (const SftpConnectionException &) {
        return userMessage(std::current_exception(), {FailedStep::Connecting});
    }
    return {};
}

void TestKeyLogin::initTestCase()
{
    QVERIFY(_dir.isValid());
    if (QStandardPaths::findExecutable("ssh-keygen").isEmpty() || QStandardPaths::findExecutable("ssh-agent").isEmpty()
        || QStandardPaths::findExecutable("ssh-add").isEmpty())
        QSKIP("ssh-keygen, ssh-agent or ssh-add is not installed (Debian: openssh-client)");
}

void TestKeyLogin::cleanupTestCase()
{
    if (TestSshd::userPathExists(authorizedKeys))
        TestSshd::removeUserPath(authorizedKeys);
}

void TestKeyLogin::cleanup()
{
    if (_agent) {
        _agent->kill();
        _agent->waitForFinished();
        _agent.reset();
    }
    qunsetenv("SSH_AUTH_SOCK");
    _store.values.clear();
}

void TestKeyLogin::keyFiles_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("protectedKey");
    QTest::newRow("ed25519") << "ed25519" << QStringList{} << false;
    QTest::newRow("ed25519, passphrase") << "ed25519" << QStringList{"-N", passphrase} << true;
    QTest::newRow("ed25519, passphrase, aes128-cbc") << "ed25519" << QStringList{"-N", passphrase, "-Z", "aes128-cbc"}
                                                    << true;
    QTest::newRow("ecdsa 256") << "ecdsa" << QStringList{"-b", "256"} << false;
    QTest::newRow("ecdsa 384, passphrase") << "ecdsa" << QStringList{"-b", "384", "-N", passphrase} << true;
    QTest::newRow("ecdsa 521, PEM") << "ecdsa" << QStringList{"-b", "521", "-m", "PEM"} << false;
    QTest::newRow("rsa 2048") << "rsa" << QStringList{"-b", "2048"} << false;
    QTest::newRow("rsa 3072, passphrase") << "rsa" << QStringList{"-b", "3072", "-N", passphrase} << true;
    QTest::newRow("rsa 2048, PEM, passphrase") << "rsa" << QStringList{"-b", "2048", "-m", "PEM", "-N", passphrase}
                                               << true;
    QTest::newRow("ecdsa 256, PKCS#8") << "ecdsa" << QStringList{"-b", "256", "-m", "PKCS8"} << false;
}

// sshd takes only keys; RSA signs with SHA-2, as OpenSSH 9 refuses ssh-rsa.
void TestKeyLogin::keyFiles()
{
    QFETCH(QString, type);
    QFETCH(QStringList, extra);
    QFETCH(bool, protectedKey);
    REQUIRE_SSHD();
    const Made key = makeKey("id_" + type, type, extra);
    KeyFileLogin login;
    logInWith(key, protectedKey, login);
    if (QTest::currentTestFailed())
        return;
    if (type == "rsa")
        QVERIFY(login.sshd.log().contains("RSA SHA256:") || login.sshd.log().contains("rsa-sha2"));
    // Not remembered unless asked: the keyring holds no passphrase.
    QVERIFY(!_store.values.contains(storeKeys::keyPassphrase));

    // The next connection of the same service asks nothing: the key is held.
    await(login.service->close());
    QCOMPARE(loginFailure(*login.service), QString());
    QVERIFY(login.prompt.askedFor(key.file, protectedKey ? 1 : 0));
}

void TestKeyLogin::passphraseAskedAgainAndRemembered()
{
    REQUIRE_SSHD();
    const Made key = makeKey("id_protected", "ed25519", {"-N", passphrase});
    QVERIFY(authorize({key}));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly()), qPrintable(sshd.errorString()));
    PassphrasePrompt remembering({"no es esta", "tampoco", passphrase}, true);
    auto s = service(sshd, LoginKeyChoice::file(key.file), {}, remembering.ask());
    QCOMPARE(loginFailure(*s), QString());
    QCOMPARE(remembering.wrongBefore(), (QList<bool>{false, true, true}));
    // Only the right one is remembered; the next run reads it without asking.
    QCOMPARE(_store.values.value(storeKeys::keyPassphrase), passphrase);
    auto next = service(sshd, LoginKeyChoice::file(key.file));
    QCOMPARE(loginFailure(*next), QString());

    // A remembered passphrase that no longer opens the key: the user is asked.
    _store.values[storeKeys::keyPassphrase] = QStringLiteral("vieja");
    PassphrasePrompt prompt({passphrase});
    auto third = service(sshd, LoginKeyChoice::file(key.file), {}, prompt.ask());
    QCOMPARE(loginFailure(*third), QString());
    QCOMPARE(prompt.wrongBefore(), QList<bool>{true});
}

void TestKeyLogin::passphraseNotGiven()
{
    REQUIRE_SSHD();
    const Made key = makeKey("id_protected", "ed25519", {"-N", passphrase});
    QVERIFY(authorize({key}));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly()), qPrintable(sshd.errorString()));
    PassphrasePrompt givingUp;
    auto s = service(sshd, LoginKeyChoice::file(key.file), {}, givingUp.ask());
    QCOMPARE(loginFailure(*s), QStringLiteral("No se pudo usar la clave id_protected\n%1 está protegida con una frase "
                                              "de contraseña y no se dio ninguna")
                                   .arg(key.file));
    // Nothing reached the server: the key is read before connecting.
    QVERIFY(!sshd.log().contains("userauth-request"));
}

void TestKeyLogin::ppkFiles_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("protectedKey");
    QTest::newRow("v3 ed25519") << "ed25519" << QStringList{} << 3 << false;
    QTest::newRow("v3 ed25519, passphrase") << "ed25519" << QStringList{} << 3 << true;
    QTest::newRow("v3 ecdsa 384, passphrase") << "ecdsa" << QStringList{"-b", "384"} << 3 << true;
    QTest::newRow("v3 rsa 2048, passphrase") << "rsa" << QStringList{"-b", "2048"} << 3 << true;
    QTest::newRow("v2 ed25519, passphrase") << "ed25519" << QStringList{} << 2 << true;
    QTest::newRow("v2 ecdsa 521") << "ecdsa" << QStringList{"-b", "521"} << 2 << false;
    QTest::newRow("v2 rsa 2048") << "rsa" << QStringList{"-b", "2048"} << 2 << false;
    QTest::newRow("v2 ecdsa 256, passphrase") << "ecdsa" << QStringList{"-b", "256"} << 2 << true;
}

// A .ppk logs in as the key files of OpenSSH do, asked for its passphrase once.
void TestKeyLogin::ppkFiles()
{
    QFETCH(QString, type);
    QFETCH(QStringList, extra);
    QFETCH(int, version);
    QFETCH(bool, protectedKey);
    REQUIRE_SSHD();
    if (QStandardPaths::findExecutable("puttygen").isEmpty())
        QSKIP("puttygen is not installed (Debian: putty-tools)");
    KeyFileLogin login;
    logInWith(makePpk("id_" + type, type, extra, version, protectedKey), protectedKey, login);
}

// A wrong passphrase for a .ppk is asked again, as for any key file; given up
// on, or for an altered file, the message cannot tell the two apart and says
// both. A plain file's damage is told as such.
void TestKeyLogin::ppkWrongPassphraseOrDamaged()
{
    REQUIRE_SSHD();
    if (QStandardPaths::findExecutable("puttygen").isEmpty())
        QSKIP("puttygen is not installed (Debian: putty-tools)");
    const Made key = makePpk("id_putty", "ed25519", {}, 3, true);
    QVERIFY(!key.file.isEmpty());
    QVERIFY(authorize({key}));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly()), qPrintable(sshd.errorString()));
    PassphrasePrompt prompt({"no es esta", passphrase});
    auto s = service(sshd, LoginKeyChoice::file(key.file), {}, prompt.ask());
    QCOMPARE(loginFailure(*s), QString());
    QCOMPARE(prompt.wrongBefore(), (QList<bool>{false, true}));

    const QString both = QStringLiteral("No se pudo usar la clave id_putty.ppk\nLa frase de contraseña de %1 no es la "
                                        "correcta o el archivo está dañado")
                             .arg(key.file);
    PassphrasePrompt wrongThenGiveUp({"no es esta"});
    auto giveUp = service(sshd, LoginKeyChoice::file(key.file), {}, wrongThenGiveUp.ask());
    QCOMPARE(loginFailure(*giveUp), both);
    QCOMPARE(wrongThenGiveUp.wrongBefore(), (QList<bool>{false, true}));

    // The comment is under the MAC: the right passphrase no longer opens the file.
    QFile f(key.file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    f.close();
    bytes.replace("Comment: id_putty@corvane-test", "Comment: otra");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    PassphrasePrompt rightOne({passphrase});
    auto altered = service(sshd, LoginKeyChoice::file(key.file), {}, rightOne.ask());
    QCOMPARE(loginFailure(*altered), both);

    const Made plain = makePpk("id_plain", "ed25519", {}, 2, false);
    QFile pf(plain.file);
    QVERIFY(pf.open(QIODevice::ReadOnly));
    bytes = pf.readAll();
    pf.close();
    bytes.replace("Comment: id_plain@corvane-test", "Comment: otra");
    QVERIFY(pf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    pf.write(bytes);
    pf.close();
    auto damaged = service(sshd, LoginKeyChoice::file(plain.file));
    QCOMPARE(loginFailure(*damaged),
             QStringLiteral("No se pudo usar la clave id_plain.ppk\n%1 está dañada (MAC does not match)").arg(plain.file));
    // Nothing reached the server: the key is read before connecting.
    QVERIFY(!sshd.log().contains("Failed publickey"));
}

void TestKeyLogin::unusableKeyFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("detail");
    QTest::newRow("public half") << "pub" << "%1 es la mitad pública de una clave; elegí el archivo privado (el mismo nombre sin .pub)";
    QTest::newRow("readable by others") << "open" << "Otros usuarios pueden leer %1; quitales el permiso (chmod 600 %1) y probá de nuevo";
    QTest::newRow("not a key") << "text" << "%1 no es una clave privada SSH";
    QTest::newRow("missing") << "missing" << "No existe el archivo de clave %1";
}

void TestKeyLogin::unusableKeyFiles()
{
    QFETCH(QString, kind);
    QFETCH(QString, detail);
    REQUIRE_SSHD();
    const Made key = makeKey("id_bad", "ed25519");
    QString path = key.file;
    if (kind == "pub")
        path = key.file + ".pub";
    else if (kind == "open")
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    else if (kind == "text") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("esto no es una clave\n");
    } else if (kind == "missing")
        QVERIFY(QFile::remove(path));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly()), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::file(path));
    const QString name = path.section(u'/', -1);
    QCOMPARE(loginFailure(*s), QStringLiteral("No se pudo usar la clave %1\n").arg(name) + detail.arg(path));
    // Met before any connection, and said to be.
    try {
        await(s->listRecent());
        QFAIL("an unusable key file logged in");
    } catch (const SftpConnectionException &e) {
        QCOMPARE(e.step, OpeningStep::ReadingLoginKeys);
    }
}

void TestKeyLogin::agentKeys_data()
{
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("maxAuthTries");
    QTest::newRow("one key") << 1 << 0 << 6;
    // The agent signs with SHA-2, asked for by its flags.
    QTest::newRow("three keys, the RSA one right") << 3 << 2 << 6;
    // More than MaxAuthTries: the right one is reached over a second connection.
    QTest::newRow("seven keys, the right one last") << 7 << 6 << 6;
    QTest::newRow("seven keys, the right one fifth") << 7 << 4 << 6;
    // A server that allows fewer tries ends the connection first, with a key
    // asked about: that one goes again over the next connection.
    QTest::newRow("five keys, two tries, the right one last") << 5 << 4 << 2;
    QTest::newRow("five keys, two tries, the right one third") << 5 << 2 << 2;
    QTest::newRow("five keys, three tries, the right one last") << 5 << 4 << 3;
}

void TestKeyLogin::agentKeys()
{
    QFETCH(int, keys);
    QFETCH(int, right);
    QFETCH(int, maxAuthTries);
    REQUIRE_SSHD();
    QList<Made> made;
    for (int i = 0; i < keys; ++i) {
        const QString type = QStringList{"ed25519", "ecdsa", "rsa"}[i % 3];
        made.append(makeKey(QStringLiteral("agent_%1").arg(i), type, type == "rsa" ? QStringList{"-b", "2048"} : QStringList{}));
        QVERIFY(!made.last().file.isEmpty());
    }
    QVERIFY(authorize({made[right]}));
    QVERIFY(!startAgent(made).isEmpty());
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly(QStringLiteral("publickey"), maxAuthTries)), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::agent());
    QCOMPARE(loginFailure(*s), QString());
    if (maxAuthTries == 6) {
        QVERIFY(!sshd.log().contains("Too many authentication failures"));
        QVERIFY(!sshd.log().contains("maximum authentication attempts exceeded"));
    }
    // A key refused is not offered again; the one under way when the server
    // gave up is, once.
    for (int i = 0; i < right; ++i)
        QVERIFY2(refusalConnections(sshd.log(), made[i].fingerprint) <= (maxAuthTries < 6 ? 2 : 1),
                 qPrintable(made[i].fingerprint));
    // The key that worked is remembered for this server, and offered first next time.
    QCOMPARE(_store.values.value(storeKeys::agentKey(host, sshd.port())), made[right].fingerprint);
    const qsizetype before = sshd.log().count("Failed publickey");
    auto next = service(sshd, LoginKeyChoice::agent());
    QCOMPARE(loginFailure(*next), QString());
    QCOMPARE(sshd.log().count("Failed publickey"), before);
}

void TestKeyLogin::fewerTriesThanKeys_data()
{
    QTest::addColumn<QString>("methods");
    QTest::addColumn<bool>("agentKeyRight");
    QTest::newRow("a key file, then agent keys, the last right") << QStringLiteral("publickey") << true;
    // The password under way when the server ended a connection goes again too.
    QTest::newRow("a key file and agent keys refused, then the password") << QStringLiteral("publickey password")
                                                                           << false;
}

// A server that allows two tries, and a key file before the agent's keys.
void TestKeyLogin::fewerTriesThanKeys()
{
    QFETCH(QString, methods);
    QFETCH(bool, agentKeyRight);
    REQUIRE_SSHD();
    const Made file = makeKey("id_stranger", "ed25519");
    QList<Made> held;
    for (int i = 0; i < 3; ++i)
        held.append(makeKey(QStringLiteral("held_%1").arg(i), i == 1 ? "ecdsa" : "ed25519"));
    QVERIFY(authorize({agentKeyRight ? held.last() : makeKey("id_known", "ed25519")}));
    QVERIFY(!startAgent(held).isEmpty());
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly(methods, 2)), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::file(file.file), agentKeyRight ? QString() : TestSshd::password());
    QCOMPARE(loginFailure(*s), QString());
    QVERIFY(sshd.log().contains(agentKeyRight ? "Accepted publickey" : "Accepted password"));
    QVERIFY(sshd.log().contains("Too many authentication failures"));
    QCOMPARE(refusalConnections(sshd.log(), file.fingerprint), 1);
}

void TestKeyLogin::fewerTriesNothingAccepted_data()
{
    QTest::addColumn<int>("maxAuthTries");
    QTest::newRow("six tries") << 6;
    QTest::newRow("two tries") << 2;
    QTest::newRow("one try") << 1;
}

// Nothing right: a server that allows fewer tries than there are keys ends
// in the same refusal, naming every key, each asked about over at most one
// connection more than it takes; one that ends the connection before any
// refusal ends the login there.
void TestKeyLogin::fewerTriesNothingAccepted()
{
    QFETCH(int, maxAuthTries);
    REQUIRE_SSHD();
    QList<Made> held;
    for (int i = 0; i < 5; ++i)
        held.append(makeKey(QStringLiteral("held_%1").arg(i), "ed25519"));
    QVERIFY(authorize({makeKey("id_known", "ed25519")}));
    QVERIFY(!startAgent(held).isEmpty());
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly(QStringLiteral("publickey"), maxAuthTries)), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::agent());
    const QString failure = loginFailure(*s);
    const QByteArray log = sshd.log();
    if (maxAuthTries == 1) {
        // Not a single key refused before the server gave up: nothing to go
        // on from, so no second connection.
        QCOMPARE(failure, QStringLiteral("No se pudo autenticar con el VPS\n%1:%2 cortó la conexión").arg(host).arg(sshd.port()));
        QCOMPARE(log.count("Too many authentication failures"), 1);
        return;
    }
    QCOMPARE(failure, QStringLiteral("Usuario o contraseña incorrectos\nEl servidor no aceptó nada de lo que se probó: "
                                     "5 claves del agente SSH"));
    // Each connection the server ended got at least one key further.
    QVERIFY(log.count("Too many authentication failures") <= (maxAuthTries == 6 ? 0 : 4));
    for (const Made &k : held)
        QVERIFY2(refusalConnections(log, k.fingerprint) <= (maxAuthTries == 6 ? 1 : 2), qPrintable(k.fingerprint));
}

// A server that says its limit by just closing the connection, here at the
// second key refused: each connection goes on with the key under way.
void TestKeyLogin::fewerTriesSaidByClosing()
{
    REQUIRE_TEST_SERVER();
    QList<Made> held;
    for (int i = 0; i < 4; ++i)
        held.append(makeKey(QStringLiteral("held_%1").arg(i), "ed25519"));
    const QString authorized = _dir.filePath(QStringLiteral("authorized_keys"));
    QFile file(authorized);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(held.last().publicLine + '\n');
    file.close();
    QVERIFY(!startAgent(held).isEmpty());
    TestServer server;
    QVERIFY2(server.start(QStringLiteral("normal"), {"--authorized-keys", authorized, "--close-after-key-refusals", "2"}),
             qPrintable(server.errorString()));
    QVERIFY(QDir(server.root()).mkpath(QStringLiteral("Drop")));
    const VpsConfig profile(host, server.port(), server.user(), QString(), QStringLiteral("Drop"), LoginKeyChoice::agent());
    SftpService s(profile, _store, {});
    QCOMPARE(loginFailure(s), QString());
    // Keys asked about per connection: the second of each is under way at its end.
    QMap<int, int> queries;
    for (const QJsonObject &r : server.records(QStringLiteral("userauth"))) {
        if (r.value("method").toString() == "publickey" && !r.value("has_signature").toBool())
            ++queries[r.value("conn").toInt()];
    }
    QCOMPARE(queries.values(), (QList<int>{2, 2, 2}));
    QCOMPARE(_store.values.value(storeKeys::agentKey(host, server.port())), held.last().fingerprint);
}

void TestKeyLogin::unknownKeyThenPassword()
{
    REQUIRE_SSHD();
    const Made known = makeKey("id_known", "ed25519");
    const Made stranger = makeKey("id_stranger", "ed25519");
    QVERIFY(authorize({known}));
    TestSshd sshd;
    QVERIFY2(sshd.start({"PubkeyAuthentication=yes", "AuthorizedKeysFile=" + authorizedKeys, "StrictModes=no"}), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::file(stranger.file), TestSshd::password());
    QCOMPARE(loginFailure(*s), QString());
    QVERIFY(sshd.log().contains("Accepted password"));
}

void TestKeyLogin::keyAndPasswordBothRequired()
{
    REQUIRE_SSHD();
    const Made key = makeKey("id_both", "ecdsa");
    QVERIFY(authorize({key}));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly("publickey,password")), qPrintable(sshd.errorString()));
    auto s = service(sshd, LoginKeyChoice::file(key.file), TestSshd::password());
    QCOMPARE(loginFailure(*s), QString());
    // The key first, taken as one step of two; then the password.
    QVERIFY(sshd.log().contains("Partial publickey"));
    QVERIFY(sshd.log().contains("Accepted password"));

    // Without the password the key alone is not enough, and the message says what was tried.
    auto keyOnly = service(sshd, LoginKeyChoice::file(key.file));
    QVERIFY(loginFailure(*keyOnly).startsWith("Usuario o contraseña incorrectos"));
}

void TestKeyLogin::nothingAccepted()
{
    REQUIRE_SSHD();
    const Made known = makeKey("id_known", "ed25519");
    const Made stranger = makeKey("id_stranger", "ed25519");
    QList<Made> agentHeld;
    for (int i = 0; i < 3; ++i)
        agentHeld.append(makeKey(QStringLiteral("held_%1").arg(i), "ed25519"));
    QVERIFY(authorize({known}));
    TestSshd sshd;
    QVERIFY2(sshd.start({"MaxAuthTries=6", "PubkeyAuthentication=yes", "AuthorizedKeysFile=" + authorizedKeys,
                         "StrictModes=no", "KbdInteractiveAuthentication=no"}),
             qPrintable(sshd.errorString()));
    QVERIFY(!startAgent(agentHeld).isEmpty());
    auto s = service(sshd, LoginKeyChoice::file(stranger.file), QStringLiteral("no es la contraseña"));
    QCOMPARE(loginFailure(*s), QStringLiteral("Usuario o contraseña incorrectos\nEl servidor no aceptó nada de lo que "
                                              "se probó: la clave ssh-ed25519 %1, 3 claves del agente SSH y la contraseña")
                                   .arg(stranger.fingerprint));
    QVERIFY(!sshd.log().contains("Too many authentication failures"));
}

// A changed host key stops the connection before any key is offered.
void TestKeyLogin::hostKeyRefusedBeforeKeys()
{
    REQUIRE_SSHD();
    const Made key = makeKey("id_known", "ed25519");
    QVERIFY(authorize({key}));
    TestSshd sshd;
    QVERIFY2(sshd.start(keysOnly()), qPrintable(sshd.errorString()));
    _store.values[storeKeys::hostKey(host, sshd.port())] =
        QStringLiteral("ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    auto s = service(sshd, LoginKeyChoice::file(key.file));
    QVERIFY(loginFailure(*s).contains("La clave del servidor cambió"));
    QVERIFY(!sshd.log().contains("publickey"));
}

QTEST_GUILESS_MAIN(TestKeyLogin)
#include "test_key_login.moc"
