// The command-line driver end to end against the test sshd. The suite runs in
// a private keyring session (tests/with_keyring), where the desktop program's
// saved server can be set up.
#include "await.h"
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "local_kinds.h"
#include "peers/fault_proxy.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "messages/listing_note.h"
#include "drop/sftp_service.h"
#include "store/file_secure_store.h"
#include "store/keychain_secure_store.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Run {
    int status;
    QString out, err;
};

// With these variables added to a clean environment (no password, no agent).
Run dropWith(const QStringList &args, const QHash<QString, QString> &vars)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"CORVANE_PASSWORD", "CORVANE_KEY_PASSPHRASE", "SSH_AUTH_SOCK"})
        env.remove(name);
    for (auto it = vars.begin(); it != vars.end(); ++it)
        env.insert(it.key(), it.value());
    p.setProcessEnvironment(env);
    p.start(CORVANE_DROP_PATH, args);
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Standard input is not a terminal, so nothing is ever asked for.
Run drop(const QStringList &args, const std::optional<QString> &password)
{
    QHash<QString, QString> vars;
    if (password)
        vars.insert("CORVANE_PASSWORD", *password);
    return dropWith(args, vars);
}

bool ran(const QString &program, const QStringList &args, const QProcessEnvironment &env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Starts corvane-drop and returns at once; standard input is not a terminal.
void start(QProcess &p, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANE_PASSWORD", TestSshd::password());
    p.setProcessEnvironment(env);
    p.start(CORVANE_DROP_PATH, args);
    p.closeWriteChannel();
}

// The options for the fixture's sshd, uploading into its drop folder.
QStringList serverArgs(const SshdDrop &env)
{
    return {"--host", "127.0.0.1", "--port", QString::number(env.sshd.port()), "--user", TestSshd::user(),
            "--dir", env.drop};
}

// What is in today's folder under dir, hidden files included.
QStringList todaysFiles(const QString &dir)
{
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    return QDir(TestSshd::userPath(dir + "/" + today)).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Whether the process has its own handler for the signal yet (SigCgt in
// /proc/PID/status): until then the signal would simply kill it.
bool catchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

bool writeFile(const QString &path, const QByteArray &data, qint64 size = -1)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    // Grown with a hole: a big file that takes no disk and reads fast.
    return size < 0 || f.resize(size);
}

} // namespace

class TestCorvaneDrop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void uploadThenList_data();
    void uploadThenList();
    void wrongPassword();
    void namesPrintedAsTheyLand();
    void twoProcessesSameNames();
    void notAFileRefusedBeforeConnecting_data();
    void notAFileRefusedBeforeConnecting();
    void filesOpenedByTheirBytes();
    void listedNamesEscaped();
    void partialListingSaid_data();
    void partialListingSaid();
    void stopSignalCancelsTheBatch_data();
    void stopSignalCancelsTheBatch();
    void stopSignalWithoutBatch_data();
    void stopSignalWithoutBatch();
    void progressOnTerminalOnly();
    void badArguments_data();
    void badArguments();
    void blankNoteSendsNothing();
    void helpAndVersion_data();
    void helpAndVersion();
    void passwordNeverAskedWithoutTerminal();
    void savedServerWithoutHost();
    void savedServerWithoutKeyringService();
    void keyLogin();
    void killedMidFileThenRunAgain_data();
    void killedMidFileThenRunAgain();
    void serverTextsEscapedOnStandardError_data();
    void serverTextsEscapedOnStandardError();
    void secretsKeptFromOtherProcesses();
    void hostKeysFolderMade();
    void hostKeyNotKeptIsSaid();
};

void TestCorvaneDrop::init()
{
    // The runs name today's folder by the real clock.
    startClearOfMidnight();
}

void TestCorvaneDrop::uploadThenList_data()
{
    QTest::addColumn<QString>("hostKeysOption");
    QTest::newRow("--host-keys") << "--host-keys";
    // The option's old name, no longer shown, still means the same.
    QTest::newRow("--known-hosts") << "--known-hosts";
}

void TestCorvaneDrop::uploadThenList()
{
    QFETCH(QString, hostKeysOption);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    const QString file = local.filePath("Año nuevo.txt");
    QVERIFY(writeFile(file, "contenido"));
    const QString hostKeys = local.filePath("known");

    const QStringList common = serverArgs(env) + QStringList{hostKeysOption, hostKeys};
    const Run first = drop(common + QStringList{"--note", " hola ", "--list", file}, TestSshd::password());
    QVERIFY2(first.status == 0, qPrintable(first.err));
    const QStringList lines = first.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QStringLiteral("Ano_nuevo.txt"));
    QVERIFY(lines[1].startsWith("nota_") && lines[1].endsWith(".txt"));
    QVERIFY(lines[2].contains('\t'));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/Ano_nuevo.txt"), QByteArray("contenido"));
    struct stat st{};
    QCOMPARE(stat(QFile::encodeName(hostKeys).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QFile known(hostKeys);
    QVERIFY(known.open(QIODevice::ReadOnly));
    QVERIFY(known.readAll().contains(TestSshd::fingerprint("ssh-ed25519").toUtf8()));

    // A second run with the remembered key: just the listing.
    const Run second = drop(common + QStringList{"--list"}, TestSshd::password());
    QCOMPARE(second.status, 0);
    QCOMPARE(second.out.split('\n', Qt::SkipEmptyParts).size(), 2);
}

void TestCorvaneDrop::wrongPassword()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const Run r = drop(serverArgs(env) + QStringList{"--list"}, "incorrecta");
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QStringLiteral("Usuario o contraseña incorrectos\n"));
    QVERIFY(!r.err.contains("incorrecta"));
    QVERIFY(r.out.isEmpty());
}

void TestCorvaneDrop::namesPrintedAsTheyLand()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    QVERIFY(writeFile(local.filePath("uno.txt"), "uno"));
    QVERIFY(writeFile(local.filePath("tres.txt"), "tres"));

    // The second file is missing: the batch fails there, after the first landed.
    const Run r = drop(serverArgs(env) + QStringList{"--note", "hola", local.filePath("uno.txt"),
                                                     local.filePath("falta.txt"), local.filePath("tres.txt")},
                       TestSshd::password());
    QCOMPARE(r.status, 1);
    QCOMPARE(r.out, QStringLiteral("uno.txt\n"));
    // What landed is on standard output already; the error names the file and where it was looked for.
    QCOMPARE(r.err, "Error al subir: no existe el archivo falta.txt\nNo existe el archivo " + local.filePath("falta.txt")
                        + '\n');
    QCOMPARE(todaysFiles(env.drop), QStringList{"uno.txt"});
}

// Two processes dropping the same names into one folder at once: each file
// survives whole, under the name its own process printed.
void TestCorvaneDrop::twoProcessesSameNames()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QTemporaryDir local;
    QHash<QString, QByteArray> landed;
    for (int round = 0; round < 4; ++round) {
        QByteArray bytes[2];
        QProcess p[2];
        for (int i = 0; i < 2; ++i) {
            bytes[i] = QByteArray(200000 + round * 1000 + i, char('a' + i + 2 * round));
            const QString path = local.filePath(QStringLiteral("%1-%2/informe.pdf").arg(round).arg(i));
            QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
            QVERIFY(writeFile(path, bytes[i]));
            start(p[i], serverArgs(env) + QStringList{path});
        }
        for (int i = 0; i < 2; ++i) {
            QVERIFY(p[i].waitForFinished(60000));
            QCOMPARE(p[i].exitCode(), 0);
            const QString name = QString::fromUtf8(p[i].readAllStandardOutput()).trimmed();
            QVERIFY2(!landed.contains(name), qPrintable(name + " printed twice"));
            landed[name] = bytes[i];
        }
    }
    for (auto it = landed.cbegin(); it != landed.cend(); ++it)
        QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/" + it.key()), it.value());
    QCOMPARE(todaysFiles(env.drop).size(), landed.size());
}

void TestCorvaneDrop::notAFileRefusedBeforeConnecting_data()
{
    addNotRegularRows();
}

void TestCorvaneDrop::notAFileRefusedBeforeConnecting()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    QVERIFY(writeFile(local.filePath("uno.txt"), "uno"));
    const QString odd = makeNotRegular(kind, local.path(), QStringLiteral("raro"));
    QVERIFY(!odd.isEmpty());

    QProcess p;
    start(p, serverArgs(env) + QStringList{"--note", "hola", local.filePath("uno.txt"), odd});
    QVERIFY2(p.waitForFinished(15000), "corvane-drop is blocked");
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()),
             "Error al subir: " + QFileInfo(odd).fileName() + ' ' + why + '\n' + odd + ' ' + why + '\n');
    // Refused before connecting: not even the drop folder was made.
    QVERIFY(!TestSshd::userPathExists(env.drop));
}

// A name that is not UTF-8, given as bytes, and a link to a file.
void TestCorvaneDrop::filesOpenedByTheirBytes()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    const char raw[] = "caf\xe9 con le\xf1" "a\n\x00\xff";
    const QByteArray latin(raw, sizeof raw - 1);
    const FileByBytes undecodable(local.path(), "caf\xe9.txt", latin);
    QVERIFY(!undecodable.path.isEmpty());
    QVERIFY(writeFile(local.filePath("destino.txt"), "destino"));
    QVERIFY(QFile::link(local.filePath("destino.txt"), local.filePath("enlace.txt")));

    // QProcess passes arguments as UTF-8: the shell gives the name's own bytes.
    QProcess p;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CORVANE_PASSWORD", TestSshd::password());
    p.setProcessEnvironment(environment);
    p.setWorkingDirectory(local.path());
    p.start("/bin/sh", QStringList{"-c", "exec \"$@\" \"$(printf 'caf\\351.txt')\"", "sh", CORVANE_DROP_PATH}
                           + serverArgs(env) + QStringList{"enlace.txt"});
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("enlace.txt\ncaf_.txt\n"));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/caf_.txt"), latin);
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/enlace.txt"), QByteArray("destino"));
}

// Names another program left in the day folder: each listed on one line of
// its own, with nothing a terminal would act on.
void TestCorvaneDrop::listedNamesEscaped()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    const QList<QPair<QString, QString>> named{
        {"fake\t2000-01-01 00:00:00\nspoof.txt", "fake\\t2000-01-01 00:00:00\\nspoof.txt"},
        {"\x1b]0;hola\a\x1b[31mrojo.txt", "\\x1b]0;hola\\a\\x1b[31mrojo.txt"},
        {QStringLiteral("foto\u202Egpj.exe"), "foto\\u202egpj.exe"},
        {"barra\\n\x7f.txt", "barra\\\\n\\x7f.txt"},
        {QStringLiteral("Año.txt"), QStringLiteral("Año.txt")},
    };
    QStringList expected;
    for (const auto &[name, printed] : named) {
        QVERIFY(TestSshd::writeUserFile(env.drop + "/" + today + "/" + name, "x"));
        expected << printed;
    }

    const Run r = drop(serverArgs(env) + QStringList{"--list"}, TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY2(r.out.endsWith('\n'), qPrintable(r.out));
    QStringList printed;
    for (const QString &line : r.out.chopped(1).split('\n')) {
        QCOMPARE(line.count('\t'), 1);
        QVERIFY2(!line.contains(QChar(0x1b)) && !line.contains(QChar(0x202e)), qPrintable(line));
        printed << line.section('\t', 0, 0);
    }
    printed.sort();
    expected.sort();
    QCOMPARE(printed, expected);
}

void TestCorvaneDrop::partialListingSaid_data()
{
    QTest::addColumn<int>("folders");
    QTest::addColumn<int>("entries"); // files in each
    QTest::addColumn<bool>("partial");
    QTest::newRow("past the entries read") << 6 << 200000 << true; // 1,000,000 in all
    QTest::newRow("past the day folders kept") << 10001 << 5 << true; // 10,000
    QTest::newRow("read whole") << 3 << 100 << false;
}

// A folder too large to read whole: the newest of what was read go to
// standard output as ever, and the note that the folder has more to standard
// error, so a script reading the names is not misled by it.
void TestCorvaneDrop::partialListingSaid()
{
    REQUIRE_TEST_SERVER();
    QFETCH(int, folders);
    QFETCH(int, entries);
    QFETCH(bool, partial);
    TestServer server;
    QVERIFY2(server.start("synthetic-listing", {"--listing-folders", QString::number(folders), "--listing-entries",
                                                QString::number(entries)}),
             qPrintable(server.errorString()));
    const Run r = drop({"--host", "127.0.0.1", "--port", QString::number(server.port()), "--user", server.user(),
                        "--dir", "Drop", "--accept-host-key", server.fingerprint("ed25519"), "--list"},
                       server.password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 50);
    // The day folder changed last is read first: its newest files are the newest there are.
    QVERIFY2(lines.first().startsWith("archivo_000000.txt\t"), qPrintable(lines.first()));
    QCOMPARE(r.err, partial ? partialListingNote() + u'\n' : QString());
}

void TestCorvaneDrop::stopSignalCancelsTheBatch_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("status");
    QTest::newRow("SIGINT") << SIGINT << 130;
    QTest::newRow("SIGTERM") << SIGTERM << 143;
}

void TestCorvaneDrop::stopSignalCancelsTheBatch()
{
    QFETCH(int, signal);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    const QString big = local.filePath("grande.bin");
    QVERIFY(writeFile(big, "x", qint64(1) << 30));

    QProcess p;
    start(p, serverArgs(env) + QStringList{"--note", "hola", big});
    QVERIFY(p.waitForStarted());
    // Signalled once the file is being written.
    QTRY_VERIFY_WITH_TIMEOUT(!todaysFiles(env.drop).isEmpty() || p.state() != QProcess::Running, 30000);
    QCOMPARE(p.state(), QProcess::Running);
    QTest::qWait(200);
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QTEST(p.exitCode(), "status");
    // Promptly: the batch stopped rather than ran to its end.
    QVERIFY2(waited.elapsed() < 10000, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    // What did not go is named; nothing went.
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()),
             "Subida cancelada\nNo se subieron: " + QFileInfo(big).fileName() + ", la nota\n");
    // Nothing under the final name, nor half of it under another.
    QCOMPARE(todaysFiles(env.drop), QStringList());
}

void TestCorvaneDrop::stopSignalWithoutBatch_data()
{
    stopSignalCancelsTheBatch_data();
}

void TestCorvaneDrop::stopSignalWithoutBatch()
{
    QFETCH(int, signal);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(""), qPrintable(env.sshd.errorString()));
    // A server that accepts and then says nothing: the listing waits for its greeting.
    QVERIFY(env.sshd.pause());
    QProcess p;
    start(p, serverArgs(env) + QStringList{"--list"});
    QVERIFY(p.waitForStarted());
    // Once it stands ready for the signal, on a slow machine too; then some more, so it waits on the server.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(p.processId(), signal), 30000);
    QTest::qWait(500);
    QCOMPARE(p.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(p.processId()), signal), 0);
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QTEST(p.exitCode(), "status");
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    env.sshd.resume();
}

void TestCorvaneDrop::progressOnTerminalOnly()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    const QString file = local.filePath("medio.bin");
    QVERIFY(writeFile(file, "x", 64 << 20));

    // Standard error on a pseudo-terminal, standard output on a pipe.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(terminal >= 0);
    QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
    const QByteArray side = ::ptsname(terminal);
    QProcess p;
    p.setChildProcessModifier([side] {
        const int fd = ::open(side.constData(), O_RDWR | O_NOCTTY);
        if (fd >= 0)
            ::dup2(fd, STDERR_FILENO);
    });
    start(p, serverArgs(env) + QStringList{file});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QStringLiteral("medio.bin\n"));
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    QByteArray shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, n);
    ::close(terminal);
    // Lines drawn over each other, and none left at the end.
    QVERIFY2(shown.startsWith("\r\x1b[K") && shown.contains(" de 67,1 MB"), shown.constData());
    QVERIFY2(shown.endsWith("\r\x1b[K"), shown.constData());
    QVERIFY(!shown.contains('\n'));

    // Not a terminal: nothing on standard error.
    const Run plain = drop(serverArgs(env) + QStringList{file}, TestSshd::password());
    QCOMPARE(plain.status, 0);
    QCOMPARE(plain.err, QString());
    QCOMPARE(plain.out, QStringLiteral("medio_1.bin\n"));
}

void TestCorvaneDrop::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("named"); // in the reason, where a row says
    QTest::newRow("nothing") << QStringList{} << QString();
    QTest::newRow("no user") << QStringList{"--host", "h", "--list"} << QString();
    QTest::newRow("nothing to do") << QStringList{"--host", "h", "--user", "u"} << QString();
    QTest::newRow("unknown option") << QStringList{"--host", "h", "--user", "u", "--password", "x", "--list"}
                                    << QString();
    QTest::newRow("bad port") << QStringList{"--host", "h", "--user", "u", "--port", "seis", "--list"} << QString();
    QTest::newRow("missing value") << QStringList{"--host", "h", "--user"} << QString();
    QTest::newRow("value of a flag") << QStringList{"--list=yes"} << QString();
    QTest::newRow("port without host") << QStringList{"--port", "22", "--list"} << "--port";
    QTest::newRow("host keys without host") << QStringList{"--host-keys", "k", "--list"} << "--host-keys";
    QTest::newRow("old name without host") << QStringList{"--known-hosts", "k", "--list"} << "--known-hosts";
    QTest::newRow("empty path") << QStringList{"--host", "h", "--user", "u", "a.txt", ""} << "ruta vacía";
    QTest::newRow("key without host") << QStringList{"--key", "id", "--list"} << "--key";
    QTest::newRow("agent without host") << QStringList{"--agent", "--list"} << "--agent";
    QTest::newRow("key and agent") << QStringList{"--host", "h", "--user", "u", "--key", "id", "--agent", "--list"}
                                   << "--key y --agent";
}

void TestCorvaneDrop::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, named);
    const Run r = drop(args, "x");
    QCOMPARE(r.status, 2);
    // One line that says why; nothing on standard output.
    QVERIFY2(r.err.startsWith("corvane-drop: ") && r.err.count('\n') == 1, qPrintable(r.err));
    QVERIFY2(r.err.contains(named), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
}

// Said as the screen says it, before anything reaches a server (none listens here).
void TestCorvaneDrop::blankNoteSendsNothing()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const QString port = QString::number(probe.serverPort());
    probe.close();
    const Run r = drop({"--host", "127.0.0.1", "--port", port, "--user", "u", "--note", " \t "}, "x");
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QStringLiteral("Elegí un archivo o escribí una nota\n"));
    QVERIFY(r.out.isEmpty());
}

void TestCorvaneDrop::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("help") << "--help"
                          << QStringList{"Uso: corvane-drop", "--host", "--port", "--user", "--dir", "--host-keys",
                                         "--note", "--list", "--version", "CORVANE_PASSWORD", "Estado de salida"};
    QTest::newRow("short help") << "-h" << QStringList{"Uso: corvane-drop"};
    QTest::newRow("version") << "--version" << QStringList{"corvane-drop " CORVANE_VERSION "\n"};
}

void TestCorvaneDrop::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QStringList, expected);
    const Run r = drop({option}, std::nullopt);
    QCOMPARE(r.status, 0);
    QVERIFY(r.err.isEmpty());
    for (const QString &text : expected)
        QVERIFY2(r.out.contains(text), qPrintable(text));
    // The old name of --host-keys works but is not shown.
    QVERIFY(!r.out.contains("--known-hosts"));
}

void TestCorvaneDrop::passwordNeverAskedWithoutTerminal()
{
    const Run r = drop({"--host", "127.0.0.1", "--port", "1", "--user", "u", "--list"}, std::nullopt);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains("CORVANE_PASSWORD"), qPrintable(r.err));
}

void TestCorvaneDrop::savedServerWithoutHost()
{
    if (!qEnvironmentVariableIsSet("CORVANE_IN_KEYRING"))
        QSKIP("needs the private keyring session of tests/with_keyring");
    REQUIRE_SSHD();
    KeychainSecureStore store;
    // Nothing saved yet.
    const Run none = drop({"--list"}, std::nullopt);
    QCOMPARE(none.status, 1);
    QVERIFY2(none.err.startsWith("No hay un servidor guardado en Corvane"), qPrintable(none.err));

    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    await(profileFor(env.sshd, env.drop).save(store));
    const Run first = drop({"--note", "hola", "--list"}, std::nullopt);
    QVERIFY2(first.status == 0, qPrintable(first.err));
    QVERIFY2(first.out.startsWith("nota_"), qPrintable(first.out));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/" + first.out.section('\n', 0, 0)), QByteArray("hola"));
    // The host key is remembered where the desktop program keeps it, and checked next time.
    const QString key = env.hostKeyStoreKey();
    QCOMPARE(await(store.read(key)), std::optional<QString>("ssh-ed25519 " + TestSshd::fingerprint("ssh-ed25519")));
    await(store.write(key, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    const Run refused = drop({"--list"}, std::nullopt);
    QCOMPARE(refused.status, 1);
    QCOMPARE(refused.err, "No se pudo autenticar con el VPS\nLa clave del servidor cambió: la recordada es "
                              "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA y la que presentó es "
                              + TestSshd::fingerprint("ssh-ed25519") + " (ssh-ed25519)\n");

    // Only the key named is accepted, and then remembered in place of the old one.
    const Run other = drop({"--list", "--accept-host-key", "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}, std::nullopt);
    QCOMPARE(other.status, 1);
    QCOMPARE(await(store.read(key)), std::optional<QString>("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    const Run accepted = drop({"--list", "--accept-host-key", TestSshd::fingerprint("ssh-ed25519")}, std::nullopt);
    QVERIFY2(accepted.status == 0, qPrintable(accepted.err));
    QCOMPARE(await(store.read(key)), std::optional<QString>("ssh-ed25519 " + TestSshd::fingerprint("ssh-ed25519")));
    QCOMPARE(drop({"--list"}, std::nullopt).status, 0);
}

// A desktop without a keyring service: said in Spanish, with what to do from a
// terminal (no button to name), and nothing is sent.
void TestCorvaneDrop::savedServerWithoutKeyringService()
{
    if (qEnvironmentVariable("CORVANE_IN_KEYRING") != QStringLiteral("none"))
        QSKIP("needs tests/with_keyring --no-keyring");
    const Run r = drop({"--list"}, std::nullopt);
    QCOMPARE(r.status, 1);
    QVERIFY(r.out.isEmpty());
    QCOMPARE(r.err, QStringLiteral("No se pudo leer el perfil guardado: el escritorio no tiene un servicio de llavero\n"
                                   "Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y volvé a "
                                   "ejecutarlo\n"));

    // The file the desktop program kept the profile in, without a keyring: used
    // with the password from the environment, and the host key remembered there.
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    FileSecureStore file;
    await(profileFor(env.sshd, env.drop).save(file));
    QVERIFY(file.exists());
    const Run noPassword = drop({"--list"}, std::nullopt);
    QCOMPARE(noPassword.status, 1);
    QCOMPARE(noPassword.err, QStringLiteral("corvane-drop: falta la contraseña: definí CORVANE_PASSWORD\n"));
    const Run sent = drop({"--note", "hola", "--list"}, TestSshd::password());
    QVERIFY2(sent.status == 0, qPrintable(sent.err));
    QVERIFY2(sent.out.startsWith("nota_"), qPrintable(sent.out));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today + "/" + sent.out.section('\n', 0, 0)), QByteArray("hola"));
    QCOMPARE(await(FileSecureStore().read(env.hostKeyStoreKey())),
             std::optional<QString>("ssh-ed25519 " + TestSshd::fingerprint("ssh-ed25519")));
    QVERIFY(!file.entries().contains(storeKeys::password));
    QVERIFY(file.remove());
}

// A server that takes keys only: a protected key file with its passphrase
// from the environment, a wrong one, and the agent's key.
void TestCorvaneDrop::keyLogin()
{
    REQUIRE_SSHD();
    if (QStandardPaths::findExecutable("ssh-keygen").isEmpty() || QStandardPaths::findExecutable("ssh-agent").isEmpty())
        QSKIP("ssh-keygen or ssh-agent is not installed (Debian: openssh-client)");
    QTemporaryDir local;
    const QString key = local.filePath("id_drop");
    QVERIFY(ran("ssh-keygen", {"-q", "-t", "ed25519", "-N", "clave secreta", "-C", "", "-f", key}));
    QFile pub(key + ".pub");
    QVERIFY(pub.open(QIODevice::ReadOnly));
    QVERIFY(TestSshd::makeUserDir(".ssh", 0700));
    QVERIFY(TestSshd::writeUserFile(".ssh/corvane_drop_keys", pub.readAll(), 0600));
    SshdDrop env;
    QVERIFY2(env.start("/Drop", fixedClock(),
                       {"PubkeyAuthentication=yes", "AuthenticationMethods=publickey", "PasswordAuthentication=no",
                        "KbdInteractiveAuthentication=no", "AuthorizedKeysFile=.ssh/corvane_drop_keys",
                        "StrictModes=no"}),
             qPrintable(env.sshd.errorString()));
    const QString file = local.filePath("con clave.txt");
    QVERIFY(writeFile(file, "por clave"));

    const Run withKey = dropWith(serverArgs(env) + QStringList{"--key", key, file},
                                 {{"CORVANE_KEY_PASSPHRASE", "clave secreta"}});
    QVERIFY2(withKey.status == 0, qPrintable(withKey.err));
    QCOMPARE(withKey.out, QStringLiteral("con_clave.txt\n"));

    const Run wrong = dropWith(serverArgs(env) + QStringList{"--key", key, file},
                               {{"CORVANE_KEY_PASSPHRASE", "otra"}});
    QCOMPARE(wrong.status, 1);
    QCOMPARE(wrong.err, QStringLiteral("No se pudo usar la clave id_drop\nLa frase de contraseña de %1 no es correcta\n")
                            .arg(key));

    // The agent holds the key, opened once by ssh-add.
    const QString socket = local.filePath("agent.sock");
    QProcess agent;
    agent.start("ssh-agent", {"-D", "-a", socket});
    QVERIFY(agent.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] {
        QLocalSocket probe;
        probe.connectToServer(socket);
        return probe.waitForConnected(100);
    }, 30000));
    QProcessEnvironment agentEnv = QProcessEnvironment::systemEnvironment();
    agentEnv.insert("SSH_AUTH_SOCK", socket);
    agentEnv.insert("SSH_ASKPASS_REQUIRE", "never");
    const QString plain = local.filePath("id_plain");
    QVERIFY(ran("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", plain}));
    QFile plainPub(plain + ".pub");
    QVERIFY(plainPub.open(QIODevice::ReadOnly));
    QVERIFY(TestSshd::writeUserFile(".ssh/corvane_drop_keys", plainPub.readAll(), 0600));
    QVERIFY(ran("ssh-add", {"-q", plain}, agentEnv));
    const Run withAgent = dropWith(serverArgs(env) + QStringList{"--agent", "--list"}, {{"SSH_AUTH_SOCK", socket}});
    agent.kill();
    agent.waitForFinished();
    QVERIFY2(withAgent.status == 0, qPrintable(withAgent.err));
    QVERIFY(withAgent.out.startsWith("con_clave.txt\t"));
}

QTEST_GUILESS_MAIN(TestCorvaneDrop)
#include "test_corvane_drop.moc"

void TestCorvaneDrop::killedMidFileThenRunAgain_data()
{
    QTest::addColumn<bool>("sameFile");
    QTest::newRow("the same file") << true;
    QTest::newRow("another file of that name") << false;
}

void TestCorvaneDrop::killedMidFileThenRunAgain()
{
    QFETCH(bool, sameFile);
    REQUIRE_SSHD();
    if (!FaultProxy::available())
        QSKIP("no fault proxy");
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    // Through the proxy, which counts what is sent.
    FaultProxy proxy;
    QVERIFY(proxy.start(env.sshd.port()));
    QTemporaryDir local;
    const qint64 size = 256 * 1024 * 1024;
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(i * 31 + (i >> 12));
    const QString path = local.filePath("video.mp4");
    QVERIFY(writeFile(path, bytes));
    // The host keys, and with them this installation's id, kept between runs.
    const QStringList args{"--host", "127.0.0.1", "--port", QString::number(proxy.port()), "--user", TestSshd::user(),
                           "--dir", env.drop, "--host-keys", local.filePath("hosts.json"), path};

    QProcess first;
    start(first, args);
    QVERIFY(first.waitForStarted());
    // Killed once half of the file is on the server.
    const QString today = env.drop + "/" + QDate::currentDate().toString("yyyy-MM-dd");
    QElapsedTimer waited;
    waited.start();
    qint64 reached = 0;
    while (reached < size / 2 && waited.elapsed() < 60000 && first.state() == QProcess::Running) {
        for (const QString &name : todaysFiles(env.drop))
            reached = std::max(reached, QFileInfo(TestSshd::userPath(today + "/" + name)).size());
        usleep(1000);
    }
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(first.processId()), SIGKILL), 0);
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(todaysFiles(env.drop).filter(QRegularExpression("^\\.video\\.mp4\\.[0-9a-f]{6}\\.part$")).size(), 1);

    if (!sameFile) {
        // Another file now under that path: never continued from the old one's bytes.
        QVERIFY(QFile::remove(path));
        for (qint64 i = 0; i < size; i += 4096)
            bytes[i] = char(bytes[i] ^ 0x5a);
        QVERIFY(writeFile(path, bytes));
    }
    const qint64 sentBefore = proxy.stats().bytesUp;
    QProcess second;
    start(second, args);
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()), QStringLiteral("video.mp4\n"));
    QVERIFY(TestSshd::readUserFile(today + "/video.mp4") == bytes);
    const qint64 sent = proxy.stats().bytesUp - sentBefore;
    // Half the file, the window that was in flight, SSH's framing (under 1 %) and the handshake.
    const qint64 resumedBound = (size - reached + 4 * 1024 * 1024) * 101 / 100 + 256 * 1024;
    if (sameFile) {
        QVERIFY2(sent <= resumedBound, qPrintable(QStringLiteral("%1 bytes sent, at most %2").arg(sent).arg(resumedBound)));
        QCOMPARE(todaysFiles(env.drop), QStringList{"video.mp4"});
    } else {
        QVERIFY2(sent >= size, qPrintable(QStringLiteral("%1 bytes sent for %2").arg(sent).arg(size)));
    }
}

void TestCorvaneDrop::serverTextsEscapedOnStandardError_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("localName"); // the file given, missing where the row says
    QTest::addColumn<bool>("missing");
    QTest::addColumn<QString>("expected"); // in the first line, escaped
    const QString hostileName = QStringLiteral("\x1b]0;hola\a\x1b[2J\rlisto\u202etxt.exe");
    QTest::newRow("MKDIR refused") << QStringList{"--refuse-mkdir", "--hostile-texts"} << "uno.txt" << false
                                   << "Error al subir: Error SFTP: \\x1b]0;hola\\a\\x1b[2J\\x1b[H\\r";
    QTest::newRow("WRITE refused") << QStringList{"--fail-write-on-file", "1", "--hostile-texts"} << "uno.txt"
                                   << false << "Error al subir: Error SFTP: \\x1b]0;hola\\a\\x1b[2J\\x1b[H\\r";
    QTest::newRow("local name") << QStringList{} << hostileName << true
                                << "Error al subir: no existe el archivo \\x1b]0;hola\\a\\x1b[2J\\rlisto\\u202etxt.exe";
}

// A server's status texts and the names of local files, as a terminal would
// have acted on them: escaped, each line cut, the message cut to a few lines.
void TestCorvaneDrop::serverTextsEscapedOnStandardError()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, localName);
    QFETCH(bool, missing);
    QFETCH(QString, expected);
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("sftp", serverArgs), qPrintable(server.errorString()));
    QTemporaryDir local;
    const QString file = local.filePath(localName);
    if (!missing)
        QVERIFY(writeFile(file, "uno"));

    const Run r = drop({"--host", "127.0.0.1", "--port", QString::number(server.port()), "--user",
                        TestServer::defaultUser(), "--dir", "/drop", file},
                       TestServer::defaultPassword());
    QCOMPARE(r.status, 1);
    QVERIFY(r.out.isEmpty());
    QVERIFY2(r.err.startsWith(expected), qPrintable(r.err.left(2000)));
    QVERIFY2(r.err.endsWith('\n'), qPrintable(r.err.right(2000)));
    for (const QChar c : r.err) {
        const char16_t u = c.unicode();
        const bool control = (u < 0x20 && u != u'\n') || (u >= 0x7f && u <= 0x9f);
        const bool layout = u == 0x061c || u == 0x200e || u == 0x200f || (u >= 0x202a && u <= 0x202e)
            || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029;
        QVERIFY2(!control && !layout, qPrintable(QStringLiteral("U+%1 printed").arg(uint(u), 4, 16, QChar('0'))));
    }
    // Bounded: a few lines of a few hundred characters, not the server's 100 KB.
    const QStringList lines = r.err.chopped(1).split('\n');
    QVERIFY2(lines.size() <= 12, qPrintable(QString::number(lines.size())));
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 500, qPrintable(QString::number(line.size())));
}

// Started as another user (root may attach to anything) when the suite runs as root.
constexpr uid_t nobody = 65534;

QString procText(qint64 pid, const char *name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// While it waits on a server that never answers: no core dump, its memory and
// environment closed to the processes of its user, the secrets gone from the
// environment block it started with.
void TestCorvaneDrop::secretsKeptFromOtherProcesses()
{
    QTcpServer silent; // never accepts: the connection waits in its backlog
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    const bool asRoot = ::geteuid() == 0;
    const uid_t runAs = asRoot ? nobody : ::geteuid();
    const QString password = QStringLiteral("contraseña-única-8d1f");
    const QString passphrase = QStringLiteral("frase-única-2c7a");

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANE_PASSWORD", password);
    env.insert("CORVANE_KEY_PASSPHRASE", passphrase);
    p.setProcessEnvironment(env);
    if (asRoot) {
        p.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(127);
        });
    }
    p.start(CORVANE_DROP_PATH, {"--host", "127.0.0.1", "--port", QString::number(silent.serverPort()), "--user", "u",
                                "--list"});
    p.closeWriteChannel();
    QVERIFY(p.waitForStarted());
    // Its signal handlers come after the guard and after the secrets were read.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSignal(p.processId(), SIGTERM) || p.state() != QProcess::Running, 30000);
    QVERIFY2(p.state() == QProcess::Running, p.readAllStandardError().constData());
    const qint64 pid = p.processId();

    QVERIFY2(procText(pid, "status").contains(QStringLiteral("\nUid:\t%1\t").arg(runAs)), qPrintable(procText(pid, "status")));
    // The kernel gives /proc/PID/environ, mem and the like to root when the
    // process is not dumpable; to its user otherwise.
    struct stat st{};
    QCOMPARE(::stat(qPrintable(QStringLiteral("/proc/%1/environ").arg(pid)), &st), 0);
    QCOMPARE(st.st_uid, uid_t(0));
    QVERIFY(runAs != 0);
    const QStringList limits = procText(pid, "limits").split('\n').filter("Max core file size");
    QCOMPARE(limits.size(), 1);
    QCOMPARE(limits.first().simplified(), QStringLiteral("Max core file size 0 0 bytes"));
    if (asRoot) {
        const QByteArray environ = [pid] {
            QFile f(QStringLiteral("/proc/%1/environ").arg(pid));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(environ.contains("CORVANE_PASSWORD="));
        QVERIFY(!environ.contains(password.toUtf8()));
        QVERIFY(!environ.contains(passphrase.toUtf8()));
    }

    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 143);
}

// A folder that is not there yet, two levels of it: made, the user's alone.
void TestCorvaneDrop::hostKeysFolderMade()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    const QString hostKeys = local.filePath("nueva/corvane/hosts.json");
    const Run r = drop(serverArgs(env) + QStringList{"--host-keys", hostKeys, "--list"}, TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    for (const QString &path : {local.filePath("nueva"), local.filePath("nueva/corvane")}) {
        struct stat st{};
        QCOMPARE(::stat(qPrintable(path), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }
    QFile known(hostKeys);
    QVERIFY(known.open(QIODevice::ReadOnly));
    QVERIFY(known.readAll().contains(TestSshd::fingerprint("ssh-ed25519").toUtf8()));
    // And read back on the next run.
    QCOMPARE(drop(serverArgs(env) + QStringList{"--host-keys", hostKeys, "--list"}, TestSshd::password()).status, 0);
}

// Where the key cannot be kept the run goes on with it, and says so, naming the file.
void TestCorvaneDrop::hostKeyNotKeptIsSaid()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QTemporaryDir local;
    QFile blocker(local.filePath("archivo"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString hostKeys = local.filePath("archivo/hosts.json");
    const Run r = drop(serverArgs(env) + QStringList{"--host-keys", hostKeys, "--list"}, TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY2(r.err.startsWith(QStringLiteral("No se pudo guardar la clave de 127.0.0.1:%1: ").arg(env.sshd.port())),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(local.filePath("archivo")), qPrintable(r.err));
    QVERIFY2(r.err.contains("En esta ejecución solo se acepta esa clave"), qPrintable(r.err));
}
