// The desktop program itself, started as a user starts it, in a private
// keyring session under Xvfb (tests/with_keyring, xvfb-run), with a saved
// profile for the test sshd: its command line in Spanish, the files it is
// given picked, one window however many starts (a second one hands its files
// over, ten at once make one, a socket a crash left is taken over, a peer of
// another user refused), and Ctrl+V of files, a screenshot and text (xclip).
// What a window picked is seen where it lands: Ctrl+Enter uploads the choice.
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "local_socket_client.h"
#include "peers/require_peers.h"
#include "store/file_secure_store.h"
#include "ui/single_instance.h"
#include "wait_until.h"
#include "xdotool.h"

#include "await.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program's visible windows ("Corvane — corvane-test@127.0.0.1:PORT").
QStringList programWindows()
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QStringLiteral("^Corvane")})
        .split('\n', Qt::SkipEmptyParts);
}

void keys(const QString &window, const QStringList &names)
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    QTest::qWait(300);
    for (const QString &name : names) {
        xdotool({QStringLiteral("key"), name});
        QTest::qWait(200);
    }
}

QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

QString writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() ? path : QString();
}

// The program and its environment: sshd with the drop folder, the profile
// saved for it, the program's own temporary folder.
struct Desktop {
    SshdDrop env;
    QTemporaryDir temp;
    QTemporaryDir files;
    std::vector<std::unique_ptr<QProcess>> processes;

    ~Desktop()
    {
        for (auto &p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

    bool start(QString *why)
    {
        if (!env.start()) {
            *why = env.sshd.errorString();
            return false;
        }
        QProcess save;
        QProcessEnvironment saveEnv = QProcessEnvironment::systemEnvironment();
        saveEnv.insert(QStringLiteral("CORVANE_PASSWORD"), TestSshd::password());
        save.setProcessEnvironment(saveEnv);
        save.setProcessChannelMode(QProcess::MergedChannels);
        save.start(QStringLiteral(CORVANE_DEMO_PROFILE_PATH),
                   {QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                    QString::number(env.sshd.port()), QStringLiteral("--user"), TestSshd::user(), QStringLiteral("--dir"),
                    env.drop});
        if (!save.waitForFinished(30000) || save.exitCode() != 0) {
            *why = QStringLiteral("profile not saved: ") + QString::fromUtf8(save.readAll());
            return false;
        }
        return true;
    }

    QProcessEnvironment programEnvironment() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("CORVANE_PASSWORD"));
        e.insert(QStringLiteral("TMPDIR"), temp.path());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return e;
    }

    QProcess *corvane(const QStringList &args, const QString &folder = QString())
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(programEnvironment());
        p->setWorkingDirectory(folder.isEmpty() ? files.path() : folder);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral(CORVANE_PROGRAM_PATH), args);
        processes.push_back(std::move(p));
        return processes.back().get();
    }

    // The one window, once it lists the server's folder, or empty.
    QString window()
    {
        QStringList found;
        waitUntil([&] {
            found = programWindows();
            return !found.isEmpty();
        });
        // Drawn and its first listing through.
        QTest::qWait(2500);
        return found.size() == 1 ? found.first() : QString();
    }

    QString day() const { return env.drop + "/" + today(); }
    QStringList landed() const
    {
        return QDir(TestSshd::userPath(day())).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // Ctrl+Enter, then what the day folder holds once it holds `count` files.
    QStringList upload(const QString &window, qsizetype count)
    {
        keys(window, {QStringLiteral("ctrl+Return")});
        QStringList names;
        waitUntil([&] {
            names = landed();
            return names.size() >= count && std::none_of(names.begin(), names.end(), [](const QString &n) {
                return n.endsWith(QStringLiteral(".part"));
            });
        });
        QTest::qWait(500);
        return landed();
    }
};

bool ended(QProcess *p, int ms = 30000)
{
    return p->state() == QProcess::NotRunning || p->waitForFinished(ms);
}

QString runtimeDir()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commandLineInSpanish_data();
    void commandLineInSpanish();
    void filesGivenThenASecondStart();
    void tenStartsAtOnceMakeOneWindow();
    void socketOfACrashTakenOver();
    void peerOfAnotherUserRefused();
    void pasteFilesScreenshotAndText();
    void profileFileWithoutKeyring();

private:
    bool ready();
};

bool TestProgram::ready()
{
    if (qEnvironmentVariable("CORVANE_IN_KEYRING") != QLatin1String("unlocked")
        || qEnvironmentVariable("DISPLAY").isEmpty()) {
        QTest::qSkip("run in a keyring session under Xvfb (ctest)", __FILE__, __LINE__);
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        QTest::qSkip("no xdotool", __FILE__, __LINE__);
        return false;
    }
    QString why;
    if (!TestSshd::available(&why)) {
        QTest::qSkip(qPrintable(why), __FILE__, __LINE__);
        return false;
    }
    // The program names today's folder by the real clock.
    startClearOfMidnight();
    return true;
}

void TestProgram::commandLineInSpanish_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QStringList{"Uso: ", "[opciones] [ARCHIVOS…]", "Opciones:", "-h, --help",
                                         "Muestra esta ayuda.", "-v, --version", "Muestra la información de versión.",
                                         "Argumentos:", "si Corvane ya está abierto, se suman a esa ventana"}
                          << QStringList();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QStringList{"Uso: ", "Opciones:"} << QStringList();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QStringList{"Corvane " CORVANE_VERSION "\n"}
                             << QStringList();
    QTest::newRow("unknown option") << QStringList{"--desconocida", "a.txt"} << 1 << QStringList()
                                    << QStringList{"Opción desconocida «desconocida».",
                                                   "Para ver las opciones: corvane --help"};
}

// Answered without a display, in Spanish, Qt's own words included.
void TestProgram::commandLineInSpanish()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(CORVANE_PROGRAM_PATH), args);
    QVERIFY(p.waitForFinished(30000));
    const QString stdOut = QString::fromUtf8(p.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QTEST(p.exitCode(), "status");
    for (const QString &text : out)
        QVERIFY2(stdOut.contains(text), qPrintable(text + " not in:\n" + stdOut));
    for (const QString &text : err)
        QVERIFY2(stdErr.contains(text), qPrintable(text + " not in:\n" + stdErr));
    QVERIFY2(!stdOut.contains(QStringLiteral("Displays")) && !stdOut.contains(QStringLiteral("Usage")),
             qPrintable(stdOut));
}

// Files named on the command line are picked (a relative one from the folder
// it ran in); a second start hands its own to the window and ends with 0.
void TestProgram::filesGivenThenASecondStart()
{
    if (!ready())
        return;
    Desktop d;
    QString why;
    QVERIFY2(d.start(&why), qPrintable(why));
    const QString here = d.files.path() + "/aquí";
    QVERIFY(!writeFile(here + "/uno.txt", "uno").isEmpty());
    QVERIFY(!writeFile(d.files.path() + "/otra/dos tres.pdf", "dos").isEmpty());
    QVERIFY(!writeFile(d.files.path() + "/cuatro.bin", "cuatro").isEmpty());
    QProcess *first = d.corvane({"uno.txt", d.files.path() + "/otra/dos tres.pdf", "uno.txt"}, here);
    const QString window = d.window();
    QVERIFY2(!window.isEmpty(), qPrintable(QString::fromUtf8(first->readAll())));

    QProcess *second = d.corvane({"../cuatro.bin", "uno.txt"}, here);
    QVERIFY(ended(second));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(programWindows().size(), 1);
    QCOMPARE(first->state(), QProcess::Running);

    // One batch of the three, each once.
    QCOMPARE(d.upload(window, 3), QStringList({"cuatro.bin", "dos_tres.pdf", "uno.txt"}));
    QCOMPARE(TestSshd::readUserFile(d.day() + "/cuatro.bin"), QByteArray("cuatro"));
}

void TestProgram::tenStartsAtOnceMakeOneWindow()
{
    if (!ready())
        return;
    Desktop d;
    QString why;
    QVERIFY2(d.start(&why), qPrintable(why));
    QStringList expected;
    QList<QProcess *> starts;
    for (int i = 0; i < 10; ++i) {
        const QString name = QStringLiteral("foto_%1.jpg").arg(i);
        QVERIFY(!writeFile(d.files.path() + "/" + name, name.toUtf8()).isEmpty());
        expected.append(name);
    }
    for (const QString &name : expected)
        starts.append(d.corvane({name}));
    QVERIFY(waitUntil([&] {
        return std::count_if(starts.begin(), starts.end(), [](QProcess *p) { return p->state() == QProcess::NotRunning; })
            == 9;
    }, 120000));
    for (QProcess *p : starts) {
        if (p->state() == QProcess::NotRunning)
            QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, qPrintable(QString::fromUtf8(p->readAll())));
    }
    const QString window = d.window();
    QVERIFY(!window.isEmpty());
    QCOMPARE(programWindows().size(), 1);
    std::sort(expected.begin(), expected.end());
    QCOMPARE(d.upload(window, 10), expected);
}

// Killed, the program leaves its socket and lock; the next start takes them over.
void TestProgram::socketOfACrashTakenOver()
{
    if (!ready())
        return;
    Desktop d;
    QString why;
    QVERIFY2(d.start(&why), qPrintable(why));
    QProcess *crashed = d.corvane({});
    QVERIFY(!d.window().isEmpty());
    ::kill(pid_t(crashed->processId()), SIGKILL);
    QVERIFY(ended(crashed));
    QVERIFY(waitUntil([] { return programWindows().isEmpty(); }));
    const QString socket = runtimeDir() + "/corvane.socket";
    QVERIFY(QFileInfo::exists(socket));
    QVERIFY(QFileInfo::exists(runtimeDir() + "/corvane.lock"));

    QVERIFY(!writeFile(d.files.path() + "/tras.txt", "tras").isEmpty());
    QProcess *next = d.corvane({"tras.txt"});
    const QString window = d.window();
    QVERIFY2(!window.isEmpty(), qPrintable(QString::fromUtf8(next->readAll())));
    QCOMPARE(next->state(), QProcess::Running);
    // And it serves: a later start hands it a file.
    QVERIFY(!writeFile(d.files.path() + "/luego.txt", "luego").isEmpty());
    QProcess *later = d.corvane({"luego.txt"});
    QVERIFY(ended(later));
    QCOMPARE(later->exitCode(), 0);
    QCOMPARE(d.upload(window, 2), QStringList({"luego.txt", "tras.txt"}));
}

// The socket's folder is this user's alone. Opened to everyone here, a
// client of another user reaches the socket, and is refused.
void TestProgram::peerOfAnotherUserRefused()
{
    if (!ready())
        return;
    if (::getuid() != 0)
        QSKIP("needs root, to be another user");
    Desktop d;
    QString why;
    QVERIFY2(d.start(&why), qPrintable(why));
    QVERIFY(!writeFile(d.files.path() + "/propio.txt", "propio").isEmpty());
    const QString alien = writeFile(d.files.path() + "/ajeno.txt", "ajeno");
    QVERIFY(!alien.isEmpty());
    d.corvane({"propio.txt"});
    const QString window = d.window();
    QVERIFY(!window.isEmpty());

    const QByteArray runtime = QFile::encodeName(runtimeDir());
    const QByteArray socketPath = runtime + "/corvane.socket";
    struct stat before {};
    QCOMPARE(::stat(runtime.constData(), &before), 0);
    auto restore = qScopeGuard([&] { ::chmod(runtime.constData(), before.st_mode & 07777); });
    // The session's folder lies in a private one too.
    const QByteArray parent = QFile::encodeName(QFileInfo(runtimeDir()).path());
    struct stat parentBefore {};
    QCOMPARE(::stat(parent.constData(), &parentBefore), 0);
    auto restoreParent = qScopeGuard([&] { ::chmod(parent.constData(), parentBefore.st_mode & 07777); });
    QCOMPARE(::chmod(parent.constData(), (parentBefore.st_mode & 07777) | 0711), 0);
    QCOMPARE(::chmod(runtime.constData(), 0777), 0);
    QCOMPARE(::chmod(socketPath.constData(), 0777), 0);
    // The wire as a second start writes it: a length, then each path's.
    QByteArray message;
    const QByteArray path = QFile::encodeName(alien);
    const auto length = [](QByteArray &out, quint32 n) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((n >> shift) & 0xff));
    };
    length(message, quint32(4 + path.size()));
    length(message, quint32(path.size()));
    message += path;

    QCOMPARE(sendAsUser(65534, socketPath, message, SingleInstance::accepted), 1);
    restore.dismiss();
    ::chmod(runtime.constData(), before.st_mode & 07777);
    // The window sends its own file alone.
    QCOMPARE(d.upload(window, 1), QStringList{"propio.txt"});
    QTest::qWait(1500);
    QCOMPARE(d.landed(), QStringList{"propio.txt"});
}

// Ctrl+V: files a file manager copied, then a screenshot, then text for the
// empty note; the screenshot's file is gone once it landed.
void TestProgram::pasteFilesScreenshotAndText()
{
    if (!ready())
        return;
    if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        QSKIP("no xclip");
    Desktop d;
    QString why;
    QVERIFY2(d.start(&why), qPrintable(why));
    const QString copied = writeFile(d.files.path() + "/copiado.txt", "copiado");
    QVERIFY(!copied.isEmpty());
    d.corvane({});
    const QString window = d.window();
    QVERIFY(!window.isEmpty());

    // xclip serves the clipboard until the next copy takes it over.
    QList<std::shared_ptr<QProcess>> clips;
    const auto copy = [&](const QString &type, const QByteArray &data) {
        const QString file = writeFile(d.files.path() + "/clip-" + QString::number(clips.size()), data);
        auto clip = std::make_shared<QProcess>();
        clip->start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard"), QStringLiteral("-t"), type,
                                              QStringLiteral("-i"), file});
        clips.append(clip);
        QTest::qWait(500);
        keys(window, {QStringLiteral("ctrl+v")});
        QTest::qWait(1000);
    };
    copy(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + QUrl::fromLocalFile(copied).toEncoded());
    QImage shot(64, 48, QImage::Format_RGB32);
    shot.fill(QColor(0x3D, 0xDC, 0x84));
    shot.setPixelColor(5, 7, Qt::red);
    QByteArray png;
    {
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && shot.save(&buffer, "PNG"));
    }
    copy(QStringLiteral("image/png"), png);
    copy(QStringLiteral("UTF8_STRING"), "Nota pegada");
    const auto captures = [&] {
        return QDir(d.temp.path()).entryList({QStringLiteral("corvane-captura-*")}, QDir::Dirs | QDir::Hidden);
    };
    QCOMPARE(captures().size(), 1);

    const QStringList names = d.upload(window, 3);
    for (auto &clip : clips) {
        clip->kill();
        clip->waitForFinished();
    }
    QCOMPARE(names.size(), 3);
    QCOMPARE(names[0], QStringLiteral("captura_") + names[0].mid(8, 6) + QStringLiteral(".png"));
    QCOMPARE(names[1], QStringLiteral("copiado.txt"));
    QVERIFY2(names[2].startsWith(QStringLiteral("nota_")), qPrintable(names.join(", ")));
    QCOMPARE(QImage::fromData(TestSshd::readUserFile(d.day() + "/" + names[0])).convertToFormat(QImage::Format_RGB32),
             shot);
    QCOMPARE(TestSshd::readUserFile(d.day() + "/" + names[2]), QByteArray("Nota pegada"));
    QVERIFY(waitUntil([&] { return captures().isEmpty(); }, 10000));
}

QTEST_GUILESS_MAIN(TestProgram)
// No keyring service: the profile kept in the file, its password typed at
// the start, and the batch landing on sshd with the host key kept in the file.
void TestProgram::profileFileWithoutKeyring()
{
    if (qEnvironmentVariable("CORVANE_IN_KEYRING") != QLatin1String("none")
        || qEnvironmentVariable("DISPLAY").isEmpty())
        QSKIP("run in a session without a keyring service under Xvfb (ctest)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("no xdotool");
    REQUIRE_SSHD();
    startClearOfMidnight();
    Desktop d;
    QVERIFY2(d.env.start(), qPrintable(d.env.sshd.errorString()));
    FileSecureStore file;
    await(profileFor(d.env.sshd, d.env.drop).save(file));
    const auto removeFile = qScopeGuard([&file] { file.remove(); });
    QVERIFY(!writeFile(d.files.path() + "/uno.txt", "uno").isEmpty());

    QProcess *program = d.corvane({"uno.txt"});
    QStringList found;
    QVERIFY2(waitUntil([&] {
        found = programWindows();
        return !found.isEmpty();
    }), qPrintable(QString::fromUtf8(program->readAll())));
    QTest::qWait(1500);
    // Asked on the password view, the window not yet named after the server.
    QCOMPARE(xdotool({QStringLiteral("getwindowname"), found.first()}), QStringLiteral("Corvane"));
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), found.first()});
    QTest::qWait(300);
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), TestSshd::password()});
    keys(found.first(), {QStringLiteral("Return")});
    const QString named = QStringLiteral("Corvane \u2014 %1@127.0.0.1:%2").arg(TestSshd::user()).arg(d.env.sshd.port());
    QVERIFY(waitUntil([&] { return xdotool({QStringLiteral("getwindowname"), found.first()}) == named; }, 20000));
    QTest::qWait(2500);

    QCOMPARE(d.upload(found.first(), 1), QStringList({"uno.txt"}));
    QCOMPARE(TestSshd::readUserFile(d.day() + "/uno.txt"), QByteArray("uno"));
    const QHash<QString, QString> kept = file.entries();
    QVERIFY(kept.value(d.env.hostKeyStoreKey()).endsWith(TestSshd::fingerprint("ssh-ed25519")));
    QVERIFY(!kept.contains(storeKeys::password));
    QFile onDisk(file.filePath());
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QVERIFY(!onDisk.readAll().contains(TestSshd::password().toUtf8()));
}

#include "test_program.moc"
