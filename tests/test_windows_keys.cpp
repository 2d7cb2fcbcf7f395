// Key login and local files of the Windows corvane-drop.exe, under Wine
// against the test sshd: key files made by ssh-keygen, OpenSSH's agent pipe
// and Pageant (both played by key_agent_double.exe), a path longer than
// MAX_PATH and a file another program holds without sharing it. Run by
// scripts/windows/test, which gives the programs (CORVANE_WIN_DROP,
// CORVANE_WIN_TESTS) and a throwaway WINEPREFIX; skipped otherwise.
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "wine_helpers.h"
#include "wine_prefix.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using wine_prefix::dropExe;
using wine_prefix::today;
using wine_prefix::unixPath;
using wine_prefix::writeFile;
using namespace wine_helpers;

QStringList serverArgs(const SshdDrop &env)
{
    return {"--host", "127.0.0.1", "--port", QString::number(env.sshd.port()), "--user", TestSshd::user(),
            "--dir", env.drop};
}

} // namespace

class TestWindowsKeys : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void keyFileLogin_data();
    void keyFileLogin();
    void agentLogin_data();
    void agentLogin();
    void lastGoodAgentKeyFirst();
    void keyInBothAgentsOfferedOnce();
    void pathBeyondMaxPath();
    void fileHeldOpen();

private:
    QTemporaryDir _keys;
};

void TestWindowsKeys::init()
{
    if (qEnvironmentVariable("CORVANE_WIN_DROP").isEmpty() || qEnvironmentVariable("CORVANE_WIN_TESTS").isEmpty()
        || qEnvironmentVariable("WINEPREFIX").isEmpty())
        QSKIP("run by scripts/windows/test (CORVANE_WIN_DROP, CORVANE_WIN_TESTS and WINEPREFIX)");
    REQUIRE_SSHD();
    if (QStandardPaths::findExecutable("ssh-keygen").isEmpty())
        QSKIP("ssh-keygen is not installed (Debian: openssh-client)");
    startClearOfMidnight();
}

void TestWindowsKeys::keyFileLogin_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("passphrase");
    QTest::newRow("ed25519, plain") << "ed25519" << QString();
    QTest::newRow("ecdsa, bcrypt_pbkdf passphrase") << "ecdsa" << "frase de prueba";
    QTest::newRow("rsa, rsa-sha2 signature") << "rsa" << "otra frase";
}

// ssh-keygen's files in the Windows user's folder log in alone.
void TestWindowsKeys::keyFileLogin()
{
    QFETCH(QString, type);
    QFETCH(QString, passphrase);
    const QString windowsFile = "C:\\Users\\ana\\.ssh\\id_" + type;
    const Key key = newKey(unixPath(windowsFile), type, passphrase);
    QVERIFY(!key.fingerprint.isEmpty());
    QVERIFY(authorize({key}));
    SshdDrop env;
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(), keyOnlySshd), qPrintable(env.sshd.errorString()));
    const wine_prefix::Run r = dropExe(serverArgs(env) + QStringList{"--key", windowsFile, "--list"}, {}, passphrase);
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY(env.sshd.log().contains("Accepted publickey"));
    QVERIFY(env.sshd.log().contains(key.fingerprint.toUtf8()));
}

void TestWindowsKeys::agentLogin_data()
{
    // Which key each agent holds: the one the server takes, another, none.
    QTest::addColumn<QString>("inPipe");
    QTest::addColumn<QString>("inPageant");
    QTest::addColumn<QString>("signer");
    QTest::newRow("OpenSSH's agent") << "good" << "" << "pipe";
    QTest::newRow("Pageant") << "" << "good" << "pageant";
    // OpenSSH's agent is asked first, its key refused; Pageant's logs in.
    QTest::newRow("both, the key in Pageant") << "other" << "good" << "pageant";
}

// --agent finds the agents of Windows, where they are, and logs in with the
// key the server takes.
void TestWindowsKeys::agentLogin()
{
    QFETCH(QString, inPipe);
    QFETCH(QString, inPageant);
    QFETCH(QString, signer);
    const QMap<QString, Key> keys{{"good", newKey(_keys.filePath("good"), "ed25519")},
                                  {"other", newKey(_keys.filePath("other"), "ecdsa")}};
    QVERIFY(!keys["good"].fingerprint.isEmpty() && !keys["other"].fingerprint.isEmpty());
    const auto held = [&](const QString &name) { return name.isEmpty() ? QList<Key>() : QList{keys[name]}; };
    const Agents agents(held(inPipe), held(inPageant));
    QVERIFY(agents.ready());
    QVERIFY(authorize({keys["good"]}));
    SshdDrop env;
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(), keyOnlySshd), qPrintable(env.sshd.errorString()));
    const wine_prefix::Run r = dropExe(serverArgs(env) + QStringList{"--agent", "--list"}, {});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY(env.sshd.log().contains("Accepted publickey"));
    // Every agent there was asked for its keys; only the taken key signed.
    const QStringList record = agents.record();
    for (const auto &[holds, agent] : {std::pair{inPipe, QStringLiteral("pipe")}, std::pair{inPageant, QStringLiteral("pageant")}})
        QCOMPARE(record.contains(agent + " identities"), !holds.isEmpty());
    QCOMPARE(record.filter(" sign "), QStringList{signer + " sign " + keys["good"].fingerprint});
}

// The agent key that last logged in goes first next time, whichever agent
// holds it.
void TestWindowsKeys::lastGoodAgentKeyFirst()
{
    const Key inPipe = newKey(_keys.filePath("pipe"), "ed25519");
    const Key inPageant = newKey(_keys.filePath("pageant"), "ed25519");
    QVERIFY(!inPipe.fingerprint.isEmpty() && !inPageant.fingerprint.isEmpty());
    Agents agents({inPipe}, {inPageant});
    QVERIFY(agents.ready());
    const QString hostKeys = "C:\\Users\\ana\\known.json";
    QFile::remove(unixPath(hostKeys));
    SshdDrop env;
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(), keyOnlySshd), qPrintable(env.sshd.errorString()));
    const QStringList args = serverArgs(env) + QStringList{"--host-keys", hostKeys, "--agent", "--list"};

    // Without a memory, OpenSSH's agent's key goes first.
    QVERIFY(authorize({inPipe, inPageant}));
    wine_prefix::Run r = dropExe(args, {});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(agents.record().filter(" sign "), QStringList{"pipe sign " + inPipe.fingerprint});

    // Only Pageant's is taken: it logs in, and is remembered...
    QVERIFY(authorize({inPageant}));
    agents.forget();
    r = dropExe(args, {});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(agents.record().filter(" sign "), QStringList{"pageant sign " + inPageant.fingerprint});

    // ...so it goes first once both are taken again.
    QVERIFY(authorize({inPipe, inPageant}));
    agents.forget();
    r = dropExe(args, {});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(agents.record().filter(" sign "), QStringList{"pageant sign " + inPageant.fingerprint});
}

// A key both agents hold is one key: offered once, and counted once when
// the server takes none.
void TestWindowsKeys::keyInBothAgentsOfferedOnce()
{
    const Key shared = newKey(_keys.filePath("shared"), "ed25519");
    const Key own = newKey(_keys.filePath("own"), "ecdsa");
    const Key taken = newKey(_keys.filePath("taken"), "ed25519");
    QVERIFY(!shared.fingerprint.isEmpty() && !own.fingerprint.isEmpty() && !taken.fingerprint.isEmpty());
    const Agents agents({shared}, {shared, own});
    QVERIFY(agents.ready());
    QVERIFY(authorize({taken}));
    SshdDrop env;
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(), keyOnlySshd), qPrintable(env.sshd.errorString()));
    const wine_prefix::Run r = dropExe(serverArgs(env) + QStringList{"--agent", "--list"}, {});
    QCOMPARE(r.status, 1);
    QVERIFY2(r.err.contains("El servidor no aceptó nada de lo que se probó: 2 claves del agente SSH\n"),
             qPrintable(r.err));
    QCOMPARE(agents.record().filter(" sign "), QStringList());
}

// A file deeper than Windows' MAX_PATH (260) is read as any other.
void TestWindowsKeys::pathBeyondMaxPath()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QString path = "C:\\Users\\ana\\Documentos";
    while (path.size() < 300)
        path += "\\carpeta con un nombre bastante largo " + QString::number(path.size());
    path += "\\informe largo.txt";
    const QByteArray data = "largo " + QByteArray::number(QRandomGenerator::global()->generate());
    QVERIFY(writeFile(unixPath(path), data));
    const wine_prefix::Run r = dropExe(serverArgs(env) + QStringList{path}, TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("informe_largo.txt\n"));
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today() + "/informe_largo.txt"), data);
}

// A file another program opened without sharing is named, and nothing of it sent.
void TestWindowsKeys::fileHeldOpen()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString file = "C:\\Users\\ana\\Documentos\\informe.docx";
    QVERIFY(writeFile(unixPath(file), "PK documento"));
    QTemporaryDir dir;
    const QString ready = dir.filePath("held");
    const WindowsHelper holder("hold_file.exe", {file, zPath(ready)}, ready);
    QVERIFY(holder.ready());
    const wine_prefix::Run r = dropExe(serverArgs(env) + QStringList{file}, TestSshd::password());
    QCOMPARE(r.status, 1);
    QVERIFY(r.out.isEmpty());
    QCOMPARE(r.err, "Error al subir: otro programa tiene abierto informe.docx\nOtro programa tiene abierto " + file + '\n');
    const QString day = TestSshd::userPath(env.drop + "/" + today());
    QCOMPARE(QDir(day).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
}

QTEST_GUILESS_MAIN(TestWindowsKeys)
#include "test_windows_keys.moc"
