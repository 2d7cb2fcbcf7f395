// How files get their final names on servers that differ: OpenSSH, a server
// whose RENAME replaces, a file system without hard links, a server that
// names no extension. Whoever else drops the same names at the same time,
// nothing is ever replaced and every name holds its own bytes.
#include "await.h"
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "drop/sftp_service.h"
#include "messages/user_message.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <array>

namespace {

const QString dayName = QStringLiteral("2026-12-16");

QByteArray pattern(qsizetype n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(seed + i * 5 + (i >> 9));
    return b;
}

QString writeLocal(const QTemporaryDir &dir, const QString &rel, const QByteArray &bytes)
{
    const QString path = dir.filePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write a local test file");
    return path;
}

// A FAT file system (no hard links, no owners) mounted with fusefat where
// the test user can write, unmounted when it goes.
struct FatDisk {
    QTemporaryDir image;
    QString path;
    bool mounted = false;
    bool mount(const QString &at, QString *error)
    {
        const QString file = image.filePath("fat.img");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(64 * 1024 * 1024))
            return false;
        f.close();
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        // Clusters of 32 KiB: a day folder never outgrows its first, which
        // fusefat does not always extend safely.
        run.start("mkfs.vfat", {"-s", "64", file});
        if (!run.waitForFinished() || run.exitCode() != 0) {
            *error = "mkfs.vfat: " + QString::fromLocal8Bit(run.readAll());
            return false;
        }
        // fusefat is not safe with requests on several threads.
        run.start("fusefat", {"-s", "-o", "rw+,allow_other", file, at});
        mounted = run.waitForFinished() && run.exitCode() == 0;
        if (!mounted)
            *error = "fusefat: " + QString::fromLocal8Bit(run.readAll());
        path = at;
        return mounted;
    }
    ~FatDisk()
    {
        if (mounted)
            QProcess::execute("fusermount", {"-u", "-z", path});
    }
};

// Green End's SFTP server, run by sshd for the "sftp" subsystem.
const QString greenEndServer = QStringLiteral("/usr/libexec/gesftpserver");

// One server to drop onto: OpenSSH's sshd, with the drop folder on ext4 or
// on FAT, sshd running Green End's SFTP server, or the test server playing a kind of server (no arguments: hard
// links and a RENAME that refuses an existing name).
struct Peer {
    std::optional<TestSshd> sshd;
    std::optional<TestServer> server;
    std::optional<FatDisk> fat; // goes before the server
    QString dropFolder;         // as the profile names it

    // False with the reason; *skip when this machine cannot play that peer.
    bool start(const QString &kind, const QStringList &serverArgs, QString *error, bool *skip)
    {
        *skip = false;
        if (kind != "test server") {
            sshd.emplace();
            if (kind == "Green End SFTP server") {
                if (!QFile::exists(greenEndServer)) {
                    *error = greenEndServer + " is not installed (Debian: gesftpserver)";
                    *skip = true;
                    return false;
                }
                sshd->setSftpServer(greenEndServer);
            }
            // The arguments are sshd's own options here.
            if (!sshd->start(serverArgs)) {
                *error = sshd->errorString();
                return false;
            }
            dropFolder = sshd->scratchDir() + QStringLiteral("/Drop");
            if (kind == "OpenSSH on FAT") {
                fat.emplace();
                if (!TestSshd::makeUserDir(dropFolder) || !fat->mount(TestSshd::userPath(dropFolder), error)) {
                    *skip = true;
                    return false;
                }
            }
            return true;
        }
        server.emplace();
        if (!server->start(QStringLiteral("sftp"), serverArgs)) {
            *error = server->errorString() + QString::fromUtf8(server->stderrOutput());
            return false;
        }
        dropFolder = QStringLiteral("Drop");
        return true;
    }
    VpsConfig profile() const { return sshd ? profileFor(*sshd, dropFolder) : profileFor(*server, dropFolder); }
    QString user() const { return sshd ? TestSshd::user() : server->user(); }
    QString password() const { return sshd ? TestSshd::password() : server->password(); }
    quint16 port() const { return sshd ? sshd->port() : server->port(); }
    // The folder of a day on the local disk.
    QString dayPath(const QString &day = dayName) const
    {
        const QString rel = dropFolder + u'/' + day;
        return sshd ? TestSshd::userPath(rel) : server->rootPath(rel);
    }
    QByteArray read(const QString &name, const QString &day = dayName) const
    {
        QFile f(dayPath(day) + u'/' + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    }
    // Everything in the day folder, hidden files included, sorted.
    QStringList names(const QString &day = dayName) const
    {
        return QDir(dayPath(day)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    }
    bool place(const QString &name, const QByteArray &bytes)
    {
        const QString rel = dropFolder + u'/' + dayName + u'/' + name;
        if (sshd)
            return TestSshd::writeUserFile(rel, bytes);
        QDir().mkpath(dayPath());
        QFile f(server->rootPath(rel));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
};

// The kinds of server, as rows: the peer, and the test server's options.
void addServerKinds(bool withSshd)
{
    QTest::addColumn<QString>("peerKind");
    QTest::addColumn<QStringList>("serverArgs");
    if (withSshd) {
        QTest::newRow("OpenSSH") << "OpenSSH" << QStringList{};
        QTest::newRow("OpenSSH on FAT") << "OpenSSH on FAT" << QStringList{};
        QTest::newRow("Green End SFTP server") << "Green End SFTP server" << QStringList{};
    }
    QTest::newRow("hard links") << "test server" << QStringList{};
    QTest::newRow("RENAME replaces") << "test server" << QStringList{"--rename-replaces"};
    QTest::newRow("no hard links") << "test server" << QStringList{"--no-hardlinks"};
    QTest::newRow("no extensions") << "test server" << QStringList{"--no-extensions"};
}

#define START_PEER(peer, extraArgs)                                                                            \
    QFETCH(QString, peerKind);                                                                                 \
    QFETCH(QStringList, serverArgs);                                                                           \
    if (peerKind == "test server")                                                                             \
        REQUIRE_TEST_SERVER();                                                                                 \
    else                                                                                                       \
        REQUIRE_SSHD();                                                                                        \
    Peer peer;                                                                                                 \
    {                                                                                                          \
        QString error;                                                                                         \
        bool skip = false;                                                                                     \
        if (!peer.start(peerKind, serverArgs + QStringList(extraArgs), &error, &skip)) {                       \
            if (skip)                                                                                          \
                QSKIP(qPrintable("this machine cannot play it: " + error));                                          \
            QFAIL(qPrintable(error));                                                                          \
        }                                                                                                      \
    }

// Whether a path names one of our temporary files, `.NAME.TAG.part`.
bool isTemporaryPath(const QString &path)
{
    const QString name = path.section(u'/', -1);
    return name.startsWith(u'.') && name.endsWith(QStringLiteral(".part"));
}

// What a recording server saw that gave files their names: every request
// but the folders', the listing's and the temporary files' own OPEN, WRITEs
// and CLOSE. Paths are shown by name, a temporary file as TMP.
QStringList publishSteps(const TestServer &server)
{
    // Request ids and handles are each SFTP session's own.
    const auto ofSession = &TestServer::ofSession;
    QHash<QString, QString> handleOfReply;
    for (const QJsonObject &o : server.records("sftp_reply")) {
        if (o["reply"] == "HANDLE")
            handleOfReply[ofSession(o, QString::number(o["id"].toInteger()))] = ofSession(o, o["handle"].toString());
    }
    const auto shown = [](const QString &path) {
        return isTemporaryPath(path) ? QStringLiteral("TMP") : path.section(u'/', -1);
    };
    QHash<QString, QString> pathOfHandle;
    QStringList steps;
    for (const QJsonObject &o : server.records("sftp")) {
        const QString op = o["op"].toString();
        const QString path = o["path"].toString();
        if (op == "OPEN" || op == "OPENDIR")
            pathOfHandle[handleOfReply.value(ofSession(o, QString::number(o["id"].toInteger())))] = path;
        if (op == "INIT" || op == "MKDIR" || op == "OPENDIR" || op == "READDIR" || op == "WRITE"
            || path.section(u'/', -1) == dayName)
            continue;
        if (op == "OPEN" && shown(path) != "TMP")
            steps << QStringLiteral("OPEN %1 0x%2").arg(shown(path)).arg(o["pflags"].toInt(), 0, 16);
        else if (op == "CLOSE") {
            const QString closed = pathOfHandle.value(ofSession(o, o["handle"].toString()));
            if (closed.section(u'/', -1) != dayName && shown(closed) != "TMP")
                steps << "CLOSE " + shown(closed);
        } else if (op == "EXTENDED")
            steps << o["name"].toString().section(u'@', 0, 0) + ' ' + shown(path) + ' '
                         + shown(o["newpath"].toString());
        else if (op == "RENAME")
            steps << "RENAME " + shown(path) + ' ' + shown(o["newpath"].toString());
        else if (op != "OPEN")
            steps << op + ' ' + shown(path);
    }
    return steps;
}

} // namespace

class TestPublishing : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publishRequests_data();
    void publishRequests();
    void sameNamesFromThreeServices_data() { addServerKinds(true); }
    void sameNamesFromThreeServices();
    void sameNamesFromThreeProcesses_data() { addServerKinds(true); }
    void sameNamesFromThreeProcesses();
    void unlistableDayFolder_data() { addServerKinds(false); }
    void unlistableDayFolder();
    void writeRefusedOnServerWithoutSizes();
    void serverClaimsWhatItDidNot_data();
    void serverClaimsWhatItDidNot();
    void finalNameLookedAtBeforeTheAnswer_data();
    void finalNameLookedAtBeforeTheAnswer();
    void manyFilesOnTwoSessions_data();
    void manyFilesOnTwoSessions();
};

// Per file, what publishes it, for each kind of server; a second batch on
// the same session goes the way the first one found. Each publish has the
// final name looked at right behind it (after a refused hard link, that
// LSTAT also says the name is free).
void TestPublishing::publishRequests_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("later");
    const QStringList linked{"hardlink TMP a.txt", "LSTAT a.txt", "REMOVE TMP"};
    const QStringList linkedLater{"hardlink TMP b.txt", "LSTAT b.txt", "REMOVE TMP"};
    QTest::newRow("hard links") << QStringList{} << linked << linkedLater;
    QTest::newRow("RENAME replaces") << QStringList{"--rename-replaces"} << linked << linkedLater;
    QTest::newRow("no hard links") << QStringList{"--no-hardlinks"}
                                   << QStringList{"hardlink TMP a.txt", "LSTAT a.txt", "OPEN a.txt 0x2a",
                                                  "CLOSE a.txt", "posix-rename TMP a.txt", "LSTAT a.txt"}
                                   << QStringList{"OPEN b.txt 0x2a", "CLOSE b.txt", "posix-rename TMP b.txt",
                                                  "LSTAT b.txt"};
    QTest::newRow("no extensions") << QStringList{"--no-extensions"} << QStringList{"RENAME TMP a.txt", "LSTAT a.txt"}
                                   << QStringList{"RENAME TMP b.txt", "LSTAT b.txt"};
}

void TestPublishing::publishRequests()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QStringList, first);
    QFETCH(QStringList, later);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs), qPrintable(env.server.errorString()));
    QTemporaryDir local;
    const QByteArray a = pattern(20000, 'a'), b = pattern(3, 'b');
    QCOMPARE(await(env.service->uploadFiles({writeLocal(local, "a.txt", a)}, "")).value(0).name, "a.txt");
    QCOMPARE(publishSteps(env.server), first);
    QCOMPARE(await(env.service->uploadFiles({writeLocal(local, "b.txt", b)}, "")).value(0).name, "b.txt");
    QCOMPARE(publishSteps(env.server), first + later);
    const QString day = "Drop/" + dayName;
    QCOMPARE(env.server.readRootFile(day + "/a.txt"), a);
    QCOMPARE(env.server.readRootFile(day + "/b.txt"), b);
    QCOMPARE(QDir(env.server.rootPath(day)).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             QStringList({"a.txt", "b.txt"}));
}

// Three devices dropping the same names and notes at once, round after round.
void TestPublishing::sameNamesFromThreeServices()
{
    START_PEER(peer, {});
    std::array<MemorySecureStore, 3> stores;
    std::vector<std::unique_ptr<SftpService>> services;
    for (MemorySecureStore &store : stores)
        services.push_back(std::make_unique<SftpService>(peer.profile(), store, fixedClock()));
    QTemporaryDir local;
    QHash<QString, QByteArray> expected;
    for (int round = 0; round < 8; ++round) {
        std::vector<QCoro::Task<QList<UploadedFile>>> batches;
        std::vector<QList<QByteArray>> sent;
        for (int s = 0; s < 3; ++s) {
            const QByteArray photo = pattern(30000 + 100 * round + s, char('a' + s + 3 * round));
            const QByteArray report = pattern(500 + s, char('A' + s + 3 * round));
            const QString note = QStringLiteral("nota %1 de %2").arg(round).arg(s);
            const QString dir = QStringLiteral("%1-%2/").arg(round).arg(s);
            batches.push_back(services[s]->uploadFiles(
                {writeLocal(local, dir + "foto.jpg", photo), writeLocal(local, dir + "informe.pdf", report)}, note));
            sent.push_back({photo, report, note.toUtf8()});
        }
        for (int s = 0; s < 3; ++s) {
            const QList<UploadedFile> result = await(std::move(batches[s]));
            QCOMPARE(result.size(), 3);
            for (int i = 0; i < 3; ++i) {
                QVERIFY2(!expected.contains(result[i].name), qPrintable(result[i].name + " given twice"));
                expected[result[i].name] = sent[s][i];
            }
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(peer.read(it.key()), it.value());
    // Nothing else: no temporary file, no empty claim.
    QCOMPARE(peer.names().size(), expected.size());
    for (const std::unique_ptr<SftpService> &service : services)
        await(service->close());
}

// The same from three corvane-drop processes.
void TestPublishing::sameNamesFromThreeProcesses()
{
    START_PEER(peer, {});
    startClearOfMidnight();
    QTemporaryDir local;
    QHash<QString, QByteArray> expected;
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    for (int round = 0; round < 4; ++round) {
        std::array<QProcess, 3> runs;
        std::array<QByteArray, 3> bytes;
        for (int i = 0; i < 3; ++i) {
            bytes[i] = pattern(100000 + 1000 * round + i, char('a' + i + 3 * round));
            const QString path = writeLocal(local, QStringLiteral("%1-%2/foto.jpg").arg(round).arg(i), bytes[i]);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("CORVANE_PASSWORD", peer.password());
            runs[i].setProcessEnvironment(env);
            runs[i].start(CORVANE_DROP_PATH, {"--host", "127.0.0.1", "--port", QString::number(peer.port()), "--user",
                                              peer.user(), "--dir", peer.dropFolder, path});
            runs[i].closeWriteChannel();
        }
        for (int i = 0; i < 3; ++i) {
            QVERIFY(runs[i].waitForFinished(60000));
            QVERIFY2(runs[i].exitCode() == 0, runs[i].readAllStandardError().constData());
            const QString name = QString::fromUtf8(runs[i].readAllStandardOutput()).trimmed();
            QVERIFY2(!expected.contains(name), qPrintable(name + " printed twice"));
            expected[name] = bytes[i];
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(peer.read(it.key(), today), it.value());
    QCOMPARE(peer.names(today).size(), expected.size());
}

// A day folder that can be written but not listed gives no names: what is
// there is still never replaced.
void TestPublishing::unlistableDayFolder()
{
    START_PEER(peer, {"--refuse-listing"});
    QVERIFY(peer.place("foto.jpg", "old bytes"));
    MemorySecureStore store;
    SftpService service(peer.profile(), store, fixedClock());
    QTemporaryDir local;
    const QList<UploadedFile> result = await(service.uploadFiles({writeLocal(local, "foto.jpg", "new")}, ""));
    QCOMPARE(result.value(0).name, "foto_1.jpg");
    QCOMPARE(peer.read("foto.jpg"), QByteArray("old bytes"));
    QCOMPARE(peer.read("foto_1.jpg"), QByteArray("new"));
    QCOMPARE(peer.names(), QStringList({"foto.jpg", "foto_1.jpg"}));
}

// A WRITE refused on a server whose statvfs knows no sizes is not a full disk.
void TestPublishing::writeRefusedOnServerWithoutSizes()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", {"--statvfs-zero", "--fail-write-on-file", "1", "--fail-write-status", "3"}),
             qPrintable(env.server.errorString()));
    QTemporaryDir local;
    try {
        await(env.service->uploadFiles({writeLocal(local, "a.bin", pattern(40000, 'z'))}, ""));
        QFAIL("the refused write went through");
    } catch (const RemoteDiskFull &) {
        QFAIL("a refused write was taken for a full disk");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.code, 3u);
        QCOMPARE(e.path, "Drop/" + dayName + "/a.bin");
    }
    QVERIFY(env.server.waitForRecord([](const QJsonObject &o) { return o["name"] == "statvfs@openssh.com"; }));
}

// A server that answers OK and did not do it: the final name, looked at
// right behind, shows it. Nothing is told as landed, the temporary file
// stays, and the failure names the server and the file.
void TestPublishing::serverClaimsWhatItDidNot_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("seen"); // what the final name showed, as the message says it
    QTest::newRow("hard link that does nothing") << QStringList{"--publish-does-nothing"} << "no está";
    // The claim stays empty; being ours, it goes.
    QTest::newRow("posix-rename that does nothing")
        << QStringList{"--no-hardlinks", "--publish-does-nothing"} << "tiene 0 bytes y se enviaron 20000";
    QTest::newRow("RENAME that does nothing") << QStringList{"--no-extensions", "--publish-does-nothing"}
                                              << "no está";
    // The link is made, to an empty file; a second name of ours, it goes.
    QTest::newRow("WRITEs that store nothing") << QStringList{"--writes-store-nothing"}
                                               << "tiene 0 bytes y se enviaron 20000";
}

void TestPublishing::serverClaimsWhatItDidNot()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, seen);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs), qPrintable(env.server.errorString()));
    QTemporaryDir local;
    QStringList told;
    QString message;
    try {
        await(env.service->uploadFiles({writeLocal(local, "a.txt", pattern(20000, 'a'))}, "", {},
                                       [&](qsizetype, const UploadedFile &file) { told << file.name; }));
        QFAIL("told as landed");
    } catch (...) {
        message = userMessage(std::current_exception(), {FailedStep::Uploading, "127.0.0.1", env.server.port()});
    }
    QCOMPARE(told, QStringList());
    const QString day = "Drop/" + dayName;
    const QStringList left = QDir(env.server.rootPath(day)).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QCOMPARE(left.size(), 1);
    QVERIFY2(QRegularExpression("^\\.a\\.txt\\.[0-9a-f]{6}\\.part$").match(left.first()).hasMatch(),
             qPrintable(left.first()));
    QCOMPARE(message, QStringLiteral("Error al subir: el servidor no guardó a.txt\n"
                                     "El servidor 127.0.0.1:%1 dijo haber guardado %2/a.txt, pero %3; "
                                     "el archivo temporal %2/%4 quedó en el servidor")
                          .arg(env.server.port())
                          .arg(day, seen, left.first()));
}

// The LSTAT goes out right behind the publish, not after its answer: a
// server silent from the publish on still receives it.
void TestPublishing::finalNameLookedAtBeforeTheAnswer_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("publishOp");
    QTest::newRow("hard link") << QStringList{"--silent-from-publish", "hardlink"} << "hardlink@openssh.com";
    QTest::newRow("claim") << QStringList{"--no-hardlinks", "--silent-from-publish", "posix-rename"}
                           << "posix-rename@openssh.com";
    QTest::newRow("RENAME") << QStringList{"--no-extensions", "--silent-from-publish", "rename"} << "RENAME";
}

void TestPublishing::finalNameLookedAtBeforeTheAnswer()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, publishOp);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    SftpServiceOptions options = fixedClock();
    options.stallTimeout = std::chrono::seconds(2);
    options.reconnectWaits = {};
    QVERIFY2(env.start("sftp", serverArgs, options), qPrintable(env.server.errorString()));
    QTemporaryDir local;
    QVERIFY_THROWS_EXCEPTION(ConnectionClosed, await(env.service->uploadFiles({writeLocal(local, "a.txt", "a")}, "")));
    QStringList after;
    bool published = false;
    for (const QJsonObject &o : env.server.records("sftp")) {
        const QString op = o["op"].toString() == "EXTENDED" ? o["name"].toString() : o["op"].toString();
        if (published)
            after << op + ' ' + o["path"].toString();
        published = published || op == publishOp;
    }
    QCOMPARE(after, QStringList{"LSTAT Drop/" + dayName + "/a.txt"});
}

QTEST_GUILESS_MAIN(TestPublishing)
void TestPublishing::manyFilesOnTwoSessions_data()
{
    addServerKinds(true);
    QTest::newRow("OpenSSH, one session a connection") << "OpenSSH" << QStringList{"MaxSessions=1"};
}

// A batch of more files than go at once writes the later ones on a second
// SFTP session while the first gives them their names. On every kind of
// server all land whole under names of their own and nothing else stays; on
// the recording server every publish went on the first session and
// temporary files on the second. A server that allows one session a
// connection gets them all on the first.
void TestPublishing::manyFilesOnTwoSessions()
{
    START_PEER(peer, {});
    MemorySecureStore store;
    SftpService service(peer.profile(), store, fixedClock());
    QTemporaryDir local;
    // Beyond what goes at once: sshd's handles allow 256 files, the test
    // server's 32. fusefat takes seconds for every hundred files: fewer there.
    const int count = peer.sshd && !peer.fat ? 300 : 60;
    QStringList paths;
    QList<QByteArray> sent;
    for (int i = 0; i < count; ++i) {
        // Each name picked three times, from folders of its own; one larger file.
        sent << pattern(i == 7 ? 300000 : 1 + (397 * i) % 5000, char('a' + i % 26));
        paths << writeLocal(local, QStringLiteral("%1/foto%2.jpg").arg(i % 3).arg(i / 3), sent.last());
    }
    const QList<UploadedFile> result = await(service.uploadFiles(paths, "nota"));
    QCOMPARE(result.size(), count + 1);
    QSet<QString> names;
    for (int i = 0; i < count; ++i) {
        QVERIFY2(!names.contains(result[i].name), qPrintable(result[i].name + " given twice"));
        names.insert(result[i].name);
        QCOMPARE(peer.read(result[i].name), sent[i]);
    }
    QCOMPARE(peer.read(result[count].name), QByteArray("nota"));
    // Nothing else: no temporary file, no empty claim.
    QCOMPARE(peer.names().size(), count + 1);
    await(service.close());
    if (!peer.server)
        return;

    QList<int> sessions;
    int temporaryOnSecond = 0;
    for (const QJsonObject &o : peer.server->records("sftp")) {
        const QString op = o["op"].toString();
        const QString path = o["path"].toString();
        const int session = o["session"].toInt();
        if (op == "INIT")
            sessions << session;
        const bool publishes = op == "RENAME" || (op == "EXTENDED" && o.contains("newpath"))
            || (op == "OPEN" && !isTemporaryPath(path) && path.section(u'/', -1) != dayName);
        if (publishes)
            QVERIFY2(session == 1, qPrintable(op + ' ' + path + " on the second session"));
        temporaryOnSecond += op == "OPEN" && isTemporaryPath(path) && session == 2;
    }
    QCOMPARE(sessions, (QList<int>{1, 2}));
    QVERIFY(temporaryOnSecond > 0);
}

#include "test_publishing.moc"
