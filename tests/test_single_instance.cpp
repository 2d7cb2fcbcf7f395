// One window per user: the message's bounds, the private place, a start that
// hands its files to the one serving, ten racing starts, a socket left by a
// crash, and a peer of another user. Other starts are this program run again
// as a helper ("start PLACE_DIR FILE…"), as a second corvane would be.
#include "ui/single_instance.h"
#include "drop/local_file.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#ifdef Q_OS_LINUX
#include "local_socket_client.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

SingleInstance::Place placeIn(const QString &dir)
{
    return {dir + QStringLiteral("/corvane.socket"), dir + QStringLiteral("/corvane.lock")};
}

// The helper: tries to start; the one that serves collects for a while what
// the others hand and prints it, one path a line.
int helper(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    SingleInstance instance(placeIn(args.at(2)));
    const QStringList files = args.mid(3);
    switch (instance.start(files)) {
    case SingleInstance::Outcome::HandedOver:
        return 0;
    case SingleInstance::Outcome::Refused:
        return 3;
    case SingleInstance::Outcome::Alone:
        return 4;
    case SingleInstance::Outcome::Serving:
        break;
    }
    std::printf("serving\n");
    for (const QString &file : files)
        std::printf("%s\n", file.toUtf8().constData());
    std::fflush(stdout);
    QObject::connect(&instance, &SingleInstance::filesHanded, [](const QStringList &paths) {
        for (const QString &path : paths)
            std::printf("%s\n", path.toUtf8().constData());
        std::fflush(stdout);
    });
    // Until the test ends it (or gives up on it).
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}

QProcess *startHelper(QObject *parent, const QString &dir, const QStringList &files)
{
    auto *process = new QProcess(parent);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(), QStringList{"start", dir} + files);
    return process;
}

QStringList lines(const QByteArray &out)
{
    return QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messageBounds_data();
    void messageBounds();
    void laterStartHandsItsFiles();
    void tenAtOnceMakeOne();
    void crashedStartTakenOver();
    void privatePlace();
    void peerOfAnotherUserRefused();
};

void TestSingleInstance::messageBounds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<bool>("bad");
    QTest::addColumn<QStringList>("paths");
    const QStringList two{"/a/uno", "/b/dos tres"};
    const QByteArray whole = SingleInstance::encode(two);
    QTest::newRow("two paths") << whole << true << false << two;
    QTest::newRow("none: only to the front") << SingleInstance::encode({}) << true << false << QStringList();
    QTest::newRow("half of it") << whole.left(whole.size() - 3) << false << false << QStringList();
    QTest::newRow("three bytes") << whole.left(3) << false << false << QStringList();
    QTest::newRow("more than it said") << whole + "x" << false << true << QStringList();
    QTest::newRow("a relative path") << SingleInstance::encode({"a/uno"}) << false << true << QStringList();
    QTest::newRow("an empty path") << SingleInstance::encode({""}) << false << true << QStringList();
    QByteArray huge(4, '\0');
    huge[1] = char(0x10);
    huge[3] = char(0x01); // 1 MiB and a byte
    QTest::newRow("too long") << huge << false << true << QStringList();
    QTest::newRow("a path too long")
        << SingleInstance::encode({"/" + QString(SingleInstance::maxPath, u'x')}) << false << true << QStringList();
    QByteArray cut = SingleInstance::encode({"/a/uno"});
    cut[7] = char(0x40); // the path says it is longer than the message
    QTest::newRow("a path past the end") << cut << false << true << QStringList();
    // Bytes that are not UTF-8 arrive as they were.
    const QString undecodable = localPathFromBytes("/a/caf\xe9.txt");
    QTest::newRow("not UTF-8") << SingleInstance::encode({undecodable}) << true << false << QStringList{undecodable};
}

void TestSingleInstance::messageBounds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, complete);
    QFETCH(QStringList, paths);
    bool bad = false;
    const std::optional<QStringList> decoded = SingleInstance::decode(bytes, &bad);
    QTEST(bad, "bad");
    QCOMPARE(decoded.has_value(), complete);
    if (decoded)
        QCOMPARE(*decoded, paths);
}

void TestSingleInstance::laterStartHandsItsFiles()
{
    QTemporaryDir dir;
    SingleInstance first(placeIn(dir.path()));
    QCOMPARE(first.start({"/a/uno"}), SingleInstance::Outcome::Serving);
    QSignalSpy handed(&first, &SingleInstance::filesHanded);
    QProcess *second = startHelper(this, dir.path(), {"/b/dos", "/b/tres"});
    QVERIFY(waitUntil([&] { return second->state() == QProcess::NotRunning; }));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(handed.size(), 1);
    QCOMPARE(handed.first().first().toStringList(), QStringList({"/b/dos", "/b/tres"}));
    // Nothing to hand: only asked to the front.
    QProcess *third = startHelper(this, dir.path(), {});
    QVERIFY(waitUntil([&] { return third->state() == QProcess::NotRunning; }));
    QCOMPARE(third->exitCode(), 0);
    QCOMPARE(handed.size(), 2);
    QCOMPARE(handed.last().first().toStringList(), QStringList());
}

// Nobody serving before: exactly one serves, the nine others hand it their file.
void TestSingleInstance::tenAtOnceMakeOne()
{
    QTemporaryDir dir;
    QList<QProcess *> starts;
    QStringList all;
    for (int i = 0; i < 10; ++i) {
        all.append(QStringLiteral("/f/%1").arg(i));
        starts.append(startHelper(this, dir.path(), {all.last()}));
    }
    QProcess *serving = nullptr;
    QVERIFY(waitUntil([&] {
        int ended = 0;
        for (QProcess *p : starts) {
            if (p->state() == QProcess::NotRunning)
                ++ended;
        }
        return ended == 9;
    }, 60000));
    QStringList collected;
    for (QProcess *p : starts) {
        if (p->state() != QProcess::NotRunning) {
            QVERIFY(!serving);
            serving = p;
        } else {
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
    }
    QVERIFY(serving);
    QVERIFY(waitUntil([&] {
        collected += lines(serving->readAllStandardOutput());
        return collected.size() >= 11;
    }));
    QCOMPARE(collected.takeFirst(), QStringLiteral("serving"));
    std::sort(collected.begin(), collected.end());
    QCOMPARE(collected, all);
    serving->kill();
    serving->waitForFinished();
}

// A start killed while serving leaves its socket and lock: the next one
// connects to nothing, finds the lock's holder gone and serves in its place.
void TestSingleInstance::crashedStartTakenOver()
{
    QTemporaryDir dir;
    QProcess *crashed = startHelper(this, dir.path(), {"/a/uno"});
    QVERIFY(waitUntil([&] { return crashed->readAllStandardOutput().startsWith("serving"); }));
    crashed->kill();
    QVERIFY(crashed->waitForFinished());
#ifndef Q_OS_WIN
    QVERIFY(QFileInfo::exists(placeIn(dir.path()).server));
#endif
    QVERIFY(QFileInfo::exists(placeIn(dir.path()).lock));

    SingleInstance next(placeIn(dir.path()));
    QCOMPARE(next.start({"/a/dos"}), SingleInstance::Outcome::Serving);
    QSignalSpy handed(&next, &SingleInstance::filesHanded);
    QProcess *later = startHelper(this, dir.path(), {"/a/tres"});
    QVERIFY(waitUntil([&] { return later->state() == QProcess::NotRunning; }));
    QCOMPARE(later->exitCode(), 0);
    QCOMPARE(handed.size(), 1);
    QCOMPARE(handed.first().first().toStringList(), QStringList{"/a/tres"});
}

void TestSingleInstance::privatePlace()
{
#ifndef Q_OS_LINUX
    QSKIP("the folders are Linux's");
#else
    QTemporaryDir runtime;
    QTemporaryDir temp;
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
        qputenv("TMPDIR", oldTemp);
    });
    const QString fallback = temp.path() + "/corvane-" + QString::number(::getuid());
    const auto modeOf = [](const QString &path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };

    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    QCOMPARE(SingleInstance::userPlace()->server, runtime.path() + "/corvane.socket");
    QCOMPARE(SingleInstance::userPlace()->lock, runtime.path() + "/corvane.lock");

    // Unset, or open to others: a folder of our own in the temporary folder, 0700.
    for (bool unset : {true, false}) {
        if (unset) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
            ::chmod(QFile::encodeName(fallback).constData(), 0755);
        }
        const std::optional<SingleInstance::Place> place = SingleInstance::userPlace();
        QVERIFY(place);
        QCOMPARE(place->server, fallback + "/corvane.socket");
        QCOMPARE(modeOf(fallback), 0700);
    }
    // Made by someone else first, or a link to elsewhere: not used at all.
    QVERIFY(QDir(fallback).removeRecursively());
    QVERIFY(QFile::link(runtime.path(), fallback));
    QVERIFY(!SingleInstance::userPlace());
    QVERIFY(QFile::remove(fallback));
    if (::getuid() == 0) {
        QVERIFY(QDir().mkdir(fallback));
        QCOMPARE(::chown(QFile::encodeName(fallback).constData(), 65534, 65534), 0);
        QVERIFY(!SingleInstance::userPlace());
    }
#endif
}

// The folder is the user's alone; should another user reach the socket all
// the same (here it is opened to everyone), what they send is not taken.
void TestSingleInstance::peerOfAnotherUserRefused()
{
#ifndef Q_OS_LINUX
    QSKIP("the peer's credentials are Linux's");
#else
    if (::getuid() != 0)
        QSKIP("needs root, to be another user");
    QTemporaryDir dir;
    SingleInstance serving(placeIn(dir.path()));
    QCOMPARE(serving.start({}), SingleInstance::Outcome::Serving);
    QSignalSpy handed(&serving, &SingleInstance::filesHanded);
    const QByteArray socketPath = QFile::encodeName(placeIn(dir.path()).server);
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    QCOMPARE(::chmod(socketPath.constData(), 0777), 0);
    const QByteArray message = SingleInstance::encode({"/etc/shadow"});

    // A client in a child, as uid or root itself: 0 when its files were taken.
    const auto client = [&](uid_t uid) { return sendAsUser(uid, socketPath, message, SingleInstance::accepted); };
    QCOMPARE(client(65534), 1);
    QTest::qWait(100);
    QCOMPARE(handed.size(), 0);
    // The same client as this user is taken.
    QCOMPARE(client(0), 0);
    QCOMPARE(handed.size(), 1);
    QCOMPARE(handed.first().first().toStringList(), QStringList{"/etc/shadow"});
#endif
}

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "start") == 0)
        return helper(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleInstance suite;
    return QTest::qExec(&suite, argc, argv);
}

#include "test_single_instance.moc"
