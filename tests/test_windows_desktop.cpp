// The Windows corvane.exe, from the program's own folder, under Wine and the
// X server of scripts/windows/test, driven as a user would with the keyboard
// (xdotool) against the test sshd: the settings screen, the drop screen's
// listing, a file chosen in Windows' own file dialog and uploaded with a note,
// and the profile found again by the next start; then, with Pageant alone
// (the tests' stand-in, from CORVANE_WIN_TESTS), "Agente SSH" chosen on the
// settings screen and a login through it. Run by scripts/windows/test,
// which gives the program (CORVANE_WIN_PROGRAM), a throwaway WINEPREFIX and
// DISPLAY; skipped otherwise. CORVANE_WIN_SCREENSHOT names a PNG for the drop
// screen after the upload.
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "wait_until.h"
#include "wine_helpers.h"
#include "wine_prefix.h"
#include "xdotool.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>


namespace {

using wine_prefix::today;
using wine_prefix::unixPath;
using wine_prefix::writeFile;

// The visible top-level windows whose title matches; Wine names its X
// windows after the Windows ones.
QStringList windowsNamed(const QString &pattern)
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), pattern})
        .split('\n', Qt::SkipEmptyParts);
}

// Every visible window of the program (Wine gives them its class), dialogs too.
QStringList programWindows()
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                    QStringLiteral("corvane.exe")})
        .split('\n', Qt::SkipEmptyParts);
}

// Keys go to whichever window has the focus, as a user's would (XTEST).
void focus(const QString &window)
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    QTest::qWait(300);
}

void type(const QString &text)
{
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
    QTest::qWait(200);
}

void keys(const QStringList &names)
{
    for (const QString &name : names) {
        xdotool({QStringLiteral("key"), name});
        QTest::qWait(150);
    }
}

// The Windows programs' folder, as installed: corvane.exe and corvane-drop.exe.
QString programFolder()
{
    return QFileInfo(qEnvironmentVariable("CORVANE_WIN_PROGRAM")).absolutePath();
}

// Nothing of the tests' own reaches the programs: no password, no Qt of the
// SDK, and what the program draws with is its own choice.
QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"CORVANE_PASSWORD", "SSH_AUTH_SOCK", "WINEPATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM",
                             "QSG_RHI_BACKEND"})
        env.remove(name);
    return env;
}

// corvane.exe run under Wine from its folder; every Wine process of the
// prefix ends with it (the launcher alone would leave the program running).
class Program
{
public:
    ~Program() { stop(); }

    bool start(const QStringList &args = {})
    {
        const QString exe = qEnvironmentVariable("CORVANE_WIN_PROGRAM");
        _process.setProcessEnvironment(programEnvironment());
        _process.setWorkingDirectory(programFolder());
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.setStandardInputFile(QProcess::nullDevice());
        _process.start(QStringLiteral("wine"), QStringList{QFileInfo(exe).fileName()} + args);
        return _process.waitForStarted();
    }

    // Its main window once visible, or empty.
    QString window()
    {
        QString found;
        waitUntil([&] {
            const QStringList w = windowsNamed(QStringLiteral("^Corvane"));
            found = w.isEmpty() ? QString() : w.first();
            return !found.isEmpty() || _process.state() == QProcess::NotRunning;
        }, 90000);
        // Drawn, not just mapped.
        QTest::qWait(2000);
        return found;
    }

    // Alt+F4 on its window, as a user closes it: the process must end by
    // itself, with status 0.
    bool close(const QString &window)
    {
        focus(window);
        keys({QStringLiteral("alt+F4")});
        return _process.waitForFinished(30000) && _process.exitStatus() == QProcess::NormalExit
            && _process.exitCode() == 0;
    }
    QString output() { return QString::fromUtf8(_process.readAll()); }

    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        run(QStringLiteral("wineserver"), {QStringLiteral("-k")});
        _process.waitForFinished(20000);
        run(QStringLiteral("wineserver"), {QStringLiteral("-w")});
    }

private:
    QProcess _process;
};

// What the server's SFTP side was asked: sftp-server's own log (VERBOSE
// names every directory opened), kept where the test user may write it.
class SftpLog
{
public:
    SftpLog()
    {
        QFile f(path());
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                         | QFileDevice::WriteOther);
        QFile(_dir.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ExeOther);
    }
    QString path() const { return _dir.filePath(QStringLiteral("sftp.log")); }
    QString server() const
    {
        return QStringLiteral("/usr/lib/openssh/sftp-server -e -l VERBOSE 2>>%1").arg(path());
    }
    QString text() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Every directory opened, in order.
    QStringList openedDirs() const
    {
        QStringList dirs;
        static const QRegularExpression opendir(QStringLiteral("opendir \"([^\"]*)\""));
        for (auto m = opendir.globalMatch(text()); m.hasNext();)
            dirs << m.next().captured(1);
        return dirs;
    }

private:
    QTemporaryDir _dir;
};

void screenshot(const QString &window, const QString &path)
{
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    auto value = [&](const char *label) {
        const QRegularExpression re(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(label)));
        return re.match(info).captured(1);
    };
    const QString geometry = QStringList{value("Absolute upper-left X"), value("Absolute upper-left Y"),
                                         value("Width"), value("Height")}
                                 .join(',');
    run(QStringLiteral("scrot"), {QStringLiteral("-o"), QStringLiteral("-a"), geometry, path});
}

// The program's own folder in the prefix's Roaming, where its DPAPI file is.
QString appData()
{
    return unixPath(QStringLiteral("C:\\users\\%1\\AppData\\Roaming\\Corvane")
                        .arg(qEnvironmentVariable("USER", QStringLiteral("root"))));
}

// How many colours a picture holds, up to `enough`: a window whose views
// were never drawn holds its background's alone.
int coloursIn(const QString &png, int enough)
{
    const QImage image(png);
    QSet<QRgb> seen;
    for (int y = 0; y < image.height() && seen.size() < enough; ++y)
        for (int x = 0; x < image.width() && seen.size() < enough; ++x)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

} // namespace

class TestWindowsDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void settingsThenListThenUpload();
    void pageantOfferedAndLoggedInThrough();
};

void TestWindowsDesktop::init()
{
    if (qEnvironmentVariable("CORVANE_WIN_PROGRAM").isEmpty() || qEnvironmentVariable("WINEPREFIX").isEmpty()
        || qEnvironmentVariable("DISPLAY").isEmpty())
        QSKIP("run by scripts/windows/test (CORVANE_WIN_PROGRAM, WINEPREFIX, DISPLAY)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("no xdotool");
    REQUIRE_SSHD();
    // The program names today's folder by the real clock.
    startClearOfMidnight();
}

void TestWindowsDesktop::settingsThenListThenUpload()
{
    SshdDrop env;
    SftpLog sftp;
    env.sshd.setSftpServer(sftp.server());
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString yesterday = QDate::currentDate().addDays(-1).toString("yyyy-MM-dd");
    QVERIFY(TestSshd::makeUserDir(env.drop + "/" + yesterday));
    QVERIFY(TestSshd::writeUserFile(env.drop + "/" + yesterday + "/ayer.txt", "de ayer"));
    // No profile of an earlier run: the program starts on the settings screen.
    QDir(appData()).removeRecursively();

    QByteArray data(300 * 1024 + 5, Qt::Uninitialized);
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    const QString file = QStringLiteral("C:\\users\\Public\\Documents\\plano final.pdf");
    QVERIFY(writeFile(unixPath(file), data));
    const QString note = QStringLiteral("Enviado desde Windows");

    Program program;
    QVERIFY(program.start());
    const QString window = program.window();
    QVERIFY2(!window.isEmpty(), qPrintable("no window: " + program.output()));
    focus(window);

    // The host field has the focus. Backwards from it: the button, then the
    // folder; forwards: the port, the user, the password, where Enter saves.
    keys({QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab"), QStringLiteral("ctrl+a")});
    type(env.drop);
    keys({QStringLiteral("Tab"), QStringLiteral("Tab")});
    type(QStringLiteral("127.0.0.1"));
    keys({QStringLiteral("Tab"), QStringLiteral("ctrl+a")});
    type(QString::number(env.sshd.port()));
    keys({QStringLiteral("Tab")});
    type(TestSshd::user());
    keys({QStringLiteral("Tab")});
    type(TestSshd::password());
    keys({QStringLiteral("Return")});

    // Saved and connected: the drop screen lists the folder and its day folders.
    QVERIFY2(waitUntil([&] { return sftp.openedDirs().contains(env.drop + "/" + yesterday); }, 60000),
             qPrintable(sftp.text()));
    // The profile is in the DPAPI file, the password not in the clear.
    QFile store(appData() + "/Corvane/store.dat");
    QVERIFY2(store.open(QIODevice::ReadOnly), qPrintable(store.fileName()));
    QVERIFY(!store.readAll().contains(TestSshd::password().toUtf8()));
    // What Qt Quick draws with is the program's own choice: the screen shows
    // its cards and text, not an empty window.
    QTemporaryDir pictures;
    const QString drawn = pictures.filePath(QStringLiteral("drop.png"));
    screenshot(window, drawn);
    QVERIFY2(coloursIn(drawn, 50) >= 50, qPrintable(drawn));

    // The note first (the third stop of Tab), then a file from Windows' own
    // dialog (Ctrl+O), typed into its name field; Ctrl+Enter uploads.
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab")});
    type(note);
    const int windowsBefore = programWindows().size();
    keys({QStringLiteral("ctrl+o")});
    QVERIFY2(waitUntil([&] { return programWindows().size() > windowsBefore; }, 30000),
             "no file dialog");
    QTest::qWait(1500);
    type(file);
    keys({QStringLiteral("Return")});
    QVERIFY2(waitUntil([&] { return programWindows().size() == windowsBefore; }, 30000),
             "the file dialog stayed");
    QTest::qWait(1000);
    keys({QStringLiteral("ctrl+Return")});

    const QString day = env.drop + "/" + today();
    QVERIFY2(waitUntil([&] { return TestSshd::userPathExists(day + "/plano_final.pdf"); }, 60000),
             qPrintable(sftp.text()));
    QCOMPARE(TestSshd::readUserFile(day + "/plano_final.pdf"), data);
    QStringList notes;
    QVERIFY(waitUntil([&] {
        notes = QDir(TestSshd::userPath(day)).entryList({QStringLiteral("nota_*.txt")}, QDir::Files);
        return !notes.isEmpty();
    }, 30000));
    QCOMPARE(notes.size(), 1);
    QCOMPARE(QString::fromUtf8(TestSshd::readUserFile(day + "/" + notes.first())), note);
    // Nothing else in the day folder: no temporary name left.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(TestSshd::userPath(day)).entryList(QDir::Files | QDir::Hidden).size(), 2, 20000);
    // Then the list is read again, today's folder with it.
    QVERIFY2(waitUntil([&] { return sftp.openedDirs().contains(day); }, 30000), qPrintable(sftp.text()));
    QTest::qWait(1500);

    // A second start hands its file to this window over the named pipe and
    // ends with 0; the window sends it with the next Ctrl+Enter.
    const QString handed = QStringLiteral("C:\\users\\Public\\Documents\\segundo.txt");
    QVERIFY(writeFile(unixPath(handed), "segundo"));
    QProcess second;
    second.setProcessEnvironment(programEnvironment());
    second.setWorkingDirectory(programFolder());
    second.setStandardInputFile(QProcess::nullDevice());
    second.start(QStringLiteral("wine"), {QStringLiteral("corvane.exe"), handed});
    QVERIFY(second.waitForFinished(90000));
    QVERIFY2(second.exitCode() == 0, qPrintable(QString::fromUtf8(second.readAll())));
    QCOMPARE(windowsNamed(QStringLiteral("^Corvane")).size(), 1);
    focus(window);
    keys({QStringLiteral("ctrl+Return")});
    QVERIFY2(waitUntil([&] { return TestSshd::userPathExists(day + "/segundo.txt"); }, 60000), qPrintable(sftp.text()));
    QCOMPARE(TestSshd::readUserFile(day + "/segundo.txt"), QByteArray("segundo"));
    // Its version, in Spanish, on the standard output it was given.
    QProcess version;
    version.setProcessEnvironment(programEnvironment());
    version.setWorkingDirectory(programFolder());
    version.start(QStringLiteral("wine"), {QStringLiteral("corvane.exe"), QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(60000));
    QCOMPARE(version.exitCode(), 0);
    QVERIFY2(version.readAllStandardOutput().contains("Corvane "), "no version printed");
    QTest::qWait(1500);
    if (const QString shot = qEnvironmentVariable("CORVANE_WIN_SCREENSHOT"); !shot.isEmpty())
        screenshot(window, shot);
    QVERIFY2(program.close(window), "corvane.exe did not end after its window was closed");

    // corvane-drop.exe beside it, given no server, finds the saved one in the
    // same DPAPI file: host, password and the server's key it remembers, so
    // it lists with nothing asked.
    QProcess drop;
    drop.setProcessEnvironment(programEnvironment());
    drop.setWorkingDirectory(programFolder());
    drop.setStandardInputFile(QProcess::nullDevice());
    drop.start(QStringLiteral("wine"), {QStringLiteral("corvane-drop.exe"), QStringLiteral("--list")});
    QVERIFY(drop.waitForFinished(60000));
    const QString listed = QString::fromUtf8(drop.readAllStandardOutput());
    QVERIFY2(drop.exitCode() == 0, qPrintable(QString::fromUtf8(drop.readAllStandardError())));
    QVERIFY2(listed.contains(QStringLiteral("plano_final.pdf\t")), qPrintable(listed));

    // The next start finds the profile and the server's key: straight to the
    // drop screen and its list, nothing typed.
    const qsizetype listedBefore = sftp.openedDirs().count(day);
    Program again;
    QVERIFY(again.start());
    const QString next = again.window();
    QVERIFY2(!next.isEmpty(), qPrintable("no window: " + again.output()));
    QVERIFY2(waitUntil([&] { return sftp.openedDirs().count(day) > listedBefore; }, 60000), qPrintable(sftp.text()));
    QVERIFY(again.close(next));
}

// Pageant alone answers: the settings screen offers "Agente SSH" (the Tab
// stop after "Archivo de clave"), and once it is chosen the program logs in
// with Pageant's key, where the server takes no password, and sends the file
// it was started with.
void TestWindowsDesktop::pageantOfferedAndLoggedInThrough()
{
    using namespace wine_helpers;
    if (qEnvironmentVariable("CORVANE_WIN_TESTS").isEmpty())
        QSKIP("no stand-in for Pageant (CORVANE_WIN_TESTS)");
    QTemporaryDir keyFolder;
    const Key key = newKey(keyFolder.filePath(QStringLiteral("pageant")), QStringLiteral("ed25519"));
    QVERIFY(!key.fingerprint.isEmpty());
    QVERIFY(authorize({key}));
    const Agents pageant({}, {key});
    QVERIFY(pageant.ready());
    SshdDrop env;
    SftpLog sftp;
    env.sshd.setSftpServer(sftp.server());
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(), keyOnlySshd), qPrintable(env.sshd.errorString()));
    QVERIFY(TestSshd::makeUserDir(env.drop));
    QDir(appData()).removeRecursively();
    const QString file = QStringLiteral("C:\\users\\Public\\Documents\\agente.txt");
    QVERIFY(writeFile(unixPath(file), "por Pageant"));

    Program program;
    QVERIFY(program.start({file}));
    const QString window = program.window();
    QVERIFY2(!window.isEmpty(), qPrintable("no window: " + program.output()));
    focus(window);
    type(QStringLiteral("127.0.0.1"));
    keys({QStringLiteral("Tab"), QStringLiteral("ctrl+a")});
    type(QString::number(env.sshd.port()));
    keys({QStringLiteral("Tab")});
    type(TestSshd::user());
    // No password: past its field and eye, the two choices always there, then the agent's.
    keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
          QStringLiteral("Tab"), QStringLiteral("space"), QStringLiteral("Tab"), QStringLiteral("ctrl+a")});
    type(env.drop);
    keys({QStringLiteral("Return")});

    QVERIFY2(waitUntil([&] { return sftp.openedDirs().contains(env.drop); }, 60000),
             qPrintable(env.sshd.log() + "\n" + pageant.record().join('\n')));
    QVERIFY(env.sshd.log().contains("Accepted publickey"));
    QVERIFY2(pageant.record().contains("pageant sign " + key.fingerprint), qPrintable(pageant.record().join('\n')));
    focus(window);
    keys({QStringLiteral("ctrl+Return")});
    const QString landed = env.drop + "/" + today() + "/agente.txt";
    QVERIFY2(waitUntil([&] { return TestSshd::userPathExists(landed); }, 60000), qPrintable(sftp.text()));
    QCOMPARE(TestSshd::readUserFile(landed), QByteArray("por Pageant"));
    QVERIFY(program.close(window));
}

QTEST_GUILESS_MAIN(TestWindowsDesktop)
#include "test_windows_desktop.moc"
