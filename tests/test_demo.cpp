// scripts/run --demo as a user without root, the way a newcomer runs it: the
// checked run (window up, samples listed by the program, an upload through
// the saved profile) and Ctrl+C in the middle of a normal run, each leaving no
// process, no file and no listening server behind. As root the runs go to a
// throwaway user, corvane-demo.
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The account is created by initTestCase when it does not exist yet, and nothing in these tests
// removes it again, so later runs as root find it already there.
const QString demoUser = QStringLiteral("corvane-demo");
const QString script = QStringLiteral(CORVANE_SOURCE_DIR "/scripts/run");
const QString buildDir = QStringLiteral(CORVANE_BUILD_DIR);

// Exit status and merged output of a short command.
int runTool(const QString &program, const QStringList &args, QString *output = nullptr)
{
    // A result of -1 covers a program that could not start, one still running after 60 seconds and
    // one that crashed. In the first two cases output is left as it was.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The real uid of a process, or -1 once it is gone.
qint64 processUid(const QString &pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    // A process can end between the listing of /proc and this open. The -1 then matches no real
    // uid, because leftovers compares the two as signed 64-bit numbers.
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        // The line holds several ids separated by tabs, the real one first.
        // "Uid:\t998\t998\t998\t998" loses its label through mid(4), becomes "998 998 998 998"
        // through simplified, and its first field gives 998.
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList livePids()
{
    QStringList pids;
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        // Only the folders named by a number are processes; entries such as "sys" or "self" fail
        // the conversion and are dropped.
        name.toLongLong(&number);
        if (number)
            pids << name;
    }
    return pids;
}

QString commandLine(const QString &pid)
{
    // The kernel separates the arguments with null bytes, which become spaces for the message. The
    // text is empty when the process has gone.
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll().replace('\0', ' ')).trimmed()
                                       : QString();
}

// Whether anything listens on 127.0.0.1:port.
bool accepts(quint16 port)
{
    // A refused connection ends the wait early, and two seconds is the longest it takes. The
    // destructor closes the connection again.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

} // namespace

// Qt Test calls initTestCase once to settle which account runs the script, then init and cleanup
// around each test, so each test has a fresh sandbox. The path of the sandbox's tmp folder is also
// the mark by which processesOfRun recognises what a run started, so both tests must launch the
// script through start. They end by polling leftovers until it reports nothing or time runs out.
class TestDemo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void checkedRunLeavesNothing();
    void ctrlCLeavesNothing();

private:
    // Starts scripts/run with args as the account, in a clean environment
    // with a HOME and a TMPDIR of its own, as the leader of its own process group.
    void start(QProcess &process, const QStringList &args);
    // What the run left behind: processes that carry its TMPDIR, processes
    // and top-level temporary files of the throwaway user, files in its HOME
    // and TMPDIR, a server on its port.
    QStringList leftovers(quint16 port) const;
    // Asks leftovers again and again for about five seconds and returns its last answer, so an
    // empty list means success and any other list goes straight into the failure message.
    QStringList waitForNoLeftovers(quint16 port) const;
    // Processes that carry this run's TMPDIR in their environment.
    QStringList processesOfRun() const;

    // True only when the tests run as root and the throwaway account is ready. It makes start
    // change user and lets leftovers count everything the account owns.
    bool _otherUser = false;
    uid_t _uid = 0;
    gid_t _gid = 0;
    // Owns the folder on disk: resetting it deletes the folder, and _home and _tmp are paths
    // inside it.
    std::unique_ptr<QTemporaryDir> _sandbox;
    QString _home, _tmp;
};

void TestDemo::initTestCase()
{
    // Without root the script runs as the current user. The ids are still recorded, because init
    // passes them to chown in both cases.
    if (::geteuid() != 0) {
        _uid = ::getuid();
        _gid = ::getgid();
        return;
    }
    if (!::getpwnam(qPrintable(demoUser))) {
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/useradd")))
            QSKIP("root without useradd: no user without root to run the demo as");
        QString out;
        if (runTool(QStringLiteral("/usr/sbin/useradd"),
                    {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                     "/usr/sbin/nologin", demoUser}, &out) != 0)
            QSKIP(qPrintable("could not create the user " + demoUser + ": " + out));
    }
    // Looked up afresh because the account may have been created just above.
    const struct passwd *pw = ::getpwnam(qPrintable(demoUser));
    QVERIFY(pw);
    _otherUser = true;
    _uid = pw->pw_uid;
    _gid = pw->pw_gid;
    // Made by the first X server of the machine, root's, as a desktop would.
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix"))) {
        // mkdir applies the umask, so with 022 the mode 01777 would come out as 01755 and an X
        // server without root could not put its socket here. The chmod sets the full mode whatever
        // the umask is.
        QVERIFY(::mkdir("/tmp/.X11-unix", 01777) == 0);
        QVERIFY(::chmod("/tmp/.X11-unix", 01777) == 0);
    }
    QString out;
    // Tries, as the account itself, to execute the built program and to read the script and the
    // server's source. A checkout below a closed home folder fails here and skips the tests,
    // rather than failing later inside a run.
    if (runTool(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(_uid), QStringLiteral("--regid=%1").arg(_gid), "--clear-groups",
                 "--", "test", "-x", buildDir + "/qml/corvane", "-a", "-r", script, "-a", "-r",
                 CORVANE_SOURCE_DIR "/tests/server/test_server.py"}, &out) != 0)
        QSKIP(qPrintable("the sources or the build are not readable by " + demoUser + " " + out));
}

void TestDemo::init()
{
    // In /tmp for the throwaway user, who may not reach root's TMPDIR.
    const QString parent = _otherUser ? QStringLiteral("/tmp") : QDir::tempPath();
    _sandbox = std::make_unique<QTemporaryDir>(parent + "/corvane-test-demo-XXXXXX");
    QVERIFY(_sandbox->isValid());
    _home = _sandbox->filePath("home");
    _tmp = _sandbox->filePath("tmp");
    QVERIFY(QDir().mkdir(_home) && QDir().mkdir(_tmp));
    // QTemporaryDir makes a folder only its owner can enter, and here that owner may be root.
    // Without the change of owner the account could not reach its own HOME. For an ordinary user
    // the call sets the ids the folders already have.
    for (const QString &path : {_sandbox->path(), _home, _tmp})
        QVERIFY(::chown(qPrintable(path), _uid, _gid) == 0);
}

void TestDemo::cleanup()
{
    // Whatever a failed run left is ended here, by process id.
    for (const QString &pid : processesOfRun())
        ::kill(pid.toInt(), SIGKILL);
    // Comes after the kills, so that processes still holding files in the folder have been
    // signalled before it is deleted.
    _sandbox.reset();
}

void TestDemo::start(QProcess &process, const QStringList &args)
{
    // Starts out empty, so nothing of the caller's session, such as DISPLAY or
    // DBUS_SESSION_BUS_ADDRESS, reaches the script unless it is inserted here.
    QProcessEnvironment env;
    env.insert("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("HOME", _home);
    env.insert("TMPDIR", _tmp);
    env.insert("LANG", "C.UTF-8");
    env.insert("CORVANE_BUILD_DIR", buildDir);
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    // Sanitizer and rendering settings of the outer test run are passed on, but only when set,
    // because an empty variable is not the same as an absent one.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QT_QUICK_BACKEND"}) {
        if (outer.contains(name))
            env.insert(name, outer.value(name));
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(_home);
    // Runs in the child before the program is executed. setsid makes the child's process id its
    // group id as well, which is what lets ctrlCLeavesNothing signal the whole group through the
    // negated id. SIGINT goes back to its default because an ignored signal stays ignored across
    // exec.
    process.setChildProcessModifier([] {
        ::setsid();
        ::signal(SIGINT, SIG_DFL);
    });
    if (_otherUser) {
        // setpriv replaces itself with the script, so processId() still names the leader of the
        // group after the change of user.
        process.start("setpriv", QStringList{QStringLiteral("--reuid=%1").arg(_uid),
                                             QStringLiteral("--regid=%1").arg(_gid), "--clear-groups", "--", script}
                                     + args);
    } else {
        process.start(script, args);
    }
}

QStringList TestDemo::processesOfRun() const
{
    // The null byte at the end, with the one put before the environment below, makes the search
    // match a whole variable. For a folder /tmp/a/tmp, neither TMPDIR=/tmp/a/tmp2 nor
    // OLD_TMPDIR=/tmp/a/tmp counts.
    const QByteArray marker = "TMPDIR=" + _tmp.toLocal8Bit() + '\0';
    QStringList found;
    for (const QString &pid : livePids()) {
        QFile f(QStringLiteral("/proc/%1/environ").arg(pid));
        // The environment of another user's process cannot be opened without root, and such
        // processes are passed over.
        if (f.open(QIODevice::ReadOnly) && ('\0' + f.readAll()).contains('\0' + marker))
            found << pid;
    }
    return found;
}

QStringList TestDemo::leftovers(quint16 port) const
{
    QStringList left;
    for (const QString &pid : processesOfRun())
        left << "process " + pid + ": " + commandLine(pid);
    // Done only for the throwaway account: an ordinary user has processes and temporary files that
    // have nothing to do with the demo. It also finds processes that were started without the
    // run's TMPDIR.
    if (_otherUser) {
        for (const QString &pid : livePids()) {
            if (processUid(pid) == qint64(_uid))
                left << "process of " + demoUser + " " + pid + ": " + commandLine(pid);
        }
        for (const char *dir : {"/tmp", "/var/tmp", "/dev/shm", "/tmp/.X11-unix", "/tmp/.ICE-unix"}) {
            // The iterator does not descend, which is why the X11 and ICE socket folders are
            // listed beside /tmp itself. A folder that does not exist yields no entries.
            QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                const QString path = it.next();
                struct stat st {};
                // The sandbox belongs to the account since init, so it is left out. lstat looks at
                // a link itself, so a dangling one is still found by its owner.
                if (path != _sandbox->path() && ::lstat(qPrintable(path), &st) == 0 && st.st_uid == _uid)
                    left << "file of " + demoUser + ": " + path;
            }
        }
    }
    for (const QString &dir : {_home, _tmp}) {
        QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext())
            left << "file " + it.next();
    }
    // Port 0 means that no port is known, and the probe is left out.
    if (port != 0 && accepts(port))
        left << QStringLiteral("a server still listens on 127.0.0.1:%1").arg(port);
    return left;
}

QStringList TestDemo::waitForNoLeftovers(quint16 port) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList left = leftovers(port);
    // Processes and sockets may need a moment to vanish after the script has exited, so a first
    // non-empty list is not yet a failure.
    while (!left.isEmpty() && timer.elapsed() < 5000) {
        QThread::msleep(200);
        left = leftovers(port);
    }
    return left;
}

void TestDemo::checkedRunLeavesNothing()
{
    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    start(demo, {"--demo-check"});
    QVERIFY2(demo.waitForStarted(), qPrintable(demo.errorString()));
    const bool finished = demo.waitForFinished(240000);
    // SIGTERM gives the script 15 seconds to stop by itself. The test fails afterwards in any
    // case, but with the output collected up to then.
    if (!finished) {
        ::kill(pid_t(demo.processId()), SIGTERM);
        demo.waitForFinished(15000);
    }
    const QString output = QString::fromUtf8(demo.readAll());
    QVERIFY2(finished, qPrintable("did not finish in time:\n" + output));
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(output));
    const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
    // Nothing may be printed after this line, not even a message from the script's own tidying up.
    QCOMPARE(lines.last(), "demo-check: ok");

    const QRegularExpression serverLine(R"(^demo: SSH/SFTP test server on 127\.0\.0\.1:(\d+), user demo, password \S+$)");
    // The ids are captured as one text, such as "101 102 103 104 105", and split at the spaces
    // further down.
    const QRegularExpression pidsLine(R"(^demo-check: pids ((?:\d+ ?)+)$)");
    const QRegularExpression folderLine(R"(^demo-check: folder (/.+)$)");
    const QRegularExpression windowLine(R"(^demo-check: window 0x[0-9a-f]+ "Corvane" is viewable$)");
    const QRegularExpression dayFoldersLine(
        R"(^demo-check: Corvane listed Drop, Drop/(\S+), Drop/(\S+) and Drop/(\S+)$)");
    const QRegularExpression uploadedLine(R"(^demo-check: uploaded (\S+) into Drop/(\d{4}-\d\d-\d\d)/(\S+)$)");
    // A tab divides name and time, so a name may contain spaces.
    const QRegularExpression listedLine(R"(^demo-check: listed ([^\t]+)\t(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)$)");

    quint16 port = 0;
    QStringList pids, dayFolders, listedNames;
    QList<QDateTime> listedTimes;
    QString folder, uploaded, uploadDay;
    bool window = false;
    // Lines that match no pattern are passed over, and a value whose line never came keeps its
    // starting value, which the checks after the loop reject.
    for (const QString &line : lines) {
        QRegularExpressionMatch m;
        if ((m = serverLine.match(line)).hasMatch())
            port = quint16(m.captured(1).toUInt());
        else if ((m = pidsLine.match(line)).hasMatch())
            pids = m.captured(1).split(' ', Qt::SkipEmptyParts);
        else if ((m = folderLine.match(line)).hasMatch())
            folder = m.captured(1);
        else if (windowLine.match(line).hasMatch())
            window = true;
        else if ((m = dayFoldersLine.match(line)).hasMatch())
            dayFolders = {m.captured(1), m.captured(2), m.captured(3)};
        else if ((m = uploadedLine.match(line)).hasMatch()) {
            // The name reported as sent and the name found in the day folder have to be the same.
            QCOMPARE(m.captured(3), m.captured(1));
            uploaded = m.captured(1);
            uploadDay = m.captured(2);
        } else if ((m = listedLine.match(line)).hasMatch()) {
            listedNames << m.captured(1);
            // Names and times are filled in pairs, so one index serves both lists. Text that is no
            // real date gives an invalid time, which the loop over the samples catches.
            listedTimes << QDateTime::fromString(m.captured(2), "yyyy-MM-dd HH:mm:ss");
        }
    }
    QVERIFY2(port != 0, qPrintable(output));
    QVERIFY2(window, qPrintable(output));
    QCOMPARE(pids.size(), 5); // server, bus, keyring, Xvfb, program
    // The slash keeps a sibling whose name merely begins like the run's TMPDIR from passing.
    QVERIFY2(folder.startsWith(_tmp + '/'), qPrintable(folder));

    // The upload went into today's folder (yesterday's, just past midnight)
    // under its safe name, and leads the listing.
    QCOMPARE(uploaded, "informe_de_prueba.txt");
    const QDate day = QDate::fromString(uploadDay, Qt::ISODate);
    QVERIFY2(day == QDate::currentDate() || day == QDate::currentDate().addDays(-1), qPrintable(uploadDay));
    // The upload and at least six samples.
    QVERIFY(listedNames.size() >= 7);
    QCOMPARE(listedNames.first(), uploaded);
    // A set drops duplicates, so equal sizes prove that no name was listed twice.
    QCOMPARE(QSet<QString>(listedNames.begin(), listedNames.end()).size(), listedNames.size());

    // The samples: newest first, in the three day folders the program read,
    // all before today and in the last week, with a note named after its time.
    QSet<QString> sampleDays;
    bool note = false;
    // Starts at 1 because entry 0 is the upload. The first sample is thus compared with the
    // upload's time, and equal times are allowed.
    for (qsizetype i = 1; i < listedNames.size(); ++i) {
        const QDateTime &t = listedTimes[i];
        QVERIFY(t.isValid());
        QVERIFY2(t <= listedTimes[i - 1], qPrintable(listedNames[i]));
        // With an upload on 2024-05-10, samples may date from 2024-05-03 to 2024-05-09.
        QVERIFY2(t.date() < day && t.date() >= day.addDays(-7), qPrintable(listedNames[i]));
        sampleDays << t.date().toString(Qt::ISODate);
        if (QRegularExpression(R"(^nota_\d{6}\.txt$)").match(listedNames[i]).hasMatch()) {
            // For nota_143005.txt, six characters from position 5 give "143005", which must be the
            // listed time 14:30:05.
            QCOMPARE(listedNames[i].mid(5, 6), t.time().toString("HHmmss"));
            note = true;
        }
    }
    QVERIFY(note);
    QCOMPARE(sampleDays, QSet<QString>(dayFolders.begin(), dayFolders.end()));
    // The comparison of sets alone would also pass if the program had named the same folder twice,
    // so the count is checked too.
    QCOMPARE(sampleDays.size(), 3);

    const QStringList left = waitForNoLeftovers(port);
    QVERIFY2(left.isEmpty(), qPrintable(left.join('\n')));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is required
    // because EPERM would mean it is still there under another user.
    for (const QString &pid : pids)
        QVERIFY2(::kill(pid.toInt(), 0) == -1 && errno == ESRCH, qPrintable("still running: " + pid));
    QVERIFY(!QFileInfo::exists(folder));
}

void TestDemo::ctrlCLeavesNothing()
{
    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    start(demo, {"--demo"});
    QVERIFY2(demo.waitForStarted(), qPrintable(demo.errorString()));

    // Up to the program's start, then until it runs with everything else.
    QString output;
    QElapsedTimer timer;
    timer.start();
    // Ends on the awaited line, on an early exit of the script or after a minute. Each readAll
    // empties the buffer, so the pieces are joined before the search.
    while (!output.contains("demo: starting Corvane") && demo.state() == QProcess::Running && timer.elapsed() < 60000) {
        demo.waitForReadyRead(1000);
        output += QString::fromUtf8(demo.readAll());
    }
    QVERIFY2(output.contains("demo: starting Corvane"), qPrintable(output));
    // Searched in the whole text rather than line by line, hence no anchors. The comma after the
    // digits makes sure the port was read to its end.
    const QRegularExpressionMatch m =
        QRegularExpression(R"(demo: SSH/SFTP test server on 127\.0\.0\.1:(\d+),)").match(output);
    QVERIFY2(m.hasMatch(), qPrintable(output));
    const quint16 port = quint16(m.captured(1).toUInt());
    // Links are resolved on both sides, since /proc/<pid>/exe leads to the real file and the build
    // folder may be reached through a link.
    const QString program = QFileInfo(buildDir + "/qml/corvane").canonicalFilePath();
    auto programRuns = [&] {
        for (const QString &pid : processesOfRun()) {
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == program)
                return true;
        }
        return false;
    };
    // The line seen above announces the start; the process itself may appear a little later.
    QTRY_VERIFY_WITH_TIMEOUT(programRuns(), 30000);
    QVERIFY(accepts(port));
    QThread::msleep(1000);

    // Ctrl+C in a terminal: SIGINT to the foreground process group.
    QVERIFY(::kill(-pid_t(demo.processId()), SIGINT) == 0);
    const bool finished = demo.waitForFinished(30000);
    output += QString::fromUtf8(demo.readAll());
    QVERIFY2(finished, qPrintable(output));
    // 130 is 128 plus 2, the number of SIGINT. NormalExit means the script handled the signal and
    // then exited by itself; dying from the signal would count as a crash.
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 130, qPrintable(output));
    QVERIFY2(output.trimmed().endsWith("demo: stopped; the server, its folder and the private keyring are gone"),
             qPrintable(output));

    const QStringList left = waitForNoLeftovers(port);
    QVERIFY2(left.isEmpty(), qPrintable(left.join('\n')));
}

// The test itself needs no display, only a QCoreApplication.
QTEST_GUILESS_MAIN(TestDemo)
#include "test_demo.moc"
