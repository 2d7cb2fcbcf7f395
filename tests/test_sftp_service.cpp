// The drop service end to end: against OpenSSH's sshd and its sftp-server,
// and against the recording test server for request order and faults.
#include "await.h"
#include "time_factor.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "local_kinds.h"
#include "upload_helpers.h"
#include "drop/failure_class.h"
#include "drop/sftp_service.h"
#include "sftp_service_probe.h"
#include "messages/user_message.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace std::chrono_literals;

namespace {


// What one file of a batch went through on a recording server: its OPEN, then
// every request on its handle, then what gave it its name: the RENAME or the
// hard link of the path it opened, and the REMOVE of that path.
struct FileRequests {
    QString openedPath;
    int openFlags = 0;
    QList<QPair<qint64, qint64>> writes; // offset, length
    int closes = 0;
    QString renamedTo;
    QStringList order; // "WRITE", "CLOSE", "RENAME", "HARDLINK", "REMOVE" after the OPEN
};

QList<FileRequests> requestsPerFile(const TestServer &server)
{
    // Request ids and handles are each SFTP session's own.
    const auto ofSession = &TestServer::ofSession;
    QHash<QString, QString> handleOfReply;
    for (const QJsonObject &o : server.records("sftp_reply")) {
        if (o["reply"] == "HANDLE")
            handleOfReply[ofSession(o, QString::number(o["id"].toInteger()))] = ofSession(o, o["handle"].toString());
    }
    QList<FileRequests> files;
    QHash<QString, qsizetype> byHandle, byPath;
    for (const QJsonObject &o : server.records("sftp")) {
        const QString op = o["op"].toString();
        if (op == "OPEN") {
            FileRequests f;
            f.openedPath = o["path"].toString();
            f.openFlags = o["pflags"].toInt();
            files.append(f);
            byHandle[handleOfReply.value(ofSession(o, QString::number(o["id"].toInteger())))] = files.size() - 1;
            byPath[f.openedPath] = files.size() - 1;
        } else if ((op == "WRITE" || op == "CLOSE") && byHandle.contains(ofSession(o, o["handle"].toString()))) {
            FileRequests &f = files[byHandle[ofSession(o, o["handle"].toString())]];
            f.order << op;
            if (op == "WRITE")
                f.writes.append({o["offset"].toInteger(), o["length"].toInteger()});
            else
                ++f.closes;
        } else if ((op == "RENAME" || op == "EXTENDED") && byPath.contains(o["path"].toString())) {
            FileRequests &f = files[byPath[o["path"].toString()]];
            f.order << (op == "RENAME" ? op : o["name"].toString().section('@', 0, 0).toUpper());
            f.renamedTo = o["newpath"].toString();
        } else if (op == "REMOVE" && byPath.contains(o["path"].toString())) {
            files[byPath[o["path"].toString()]].order << op;
        }
    }
    return files;
}

// `count` local files "fNN.bin" of `size` + i bytes, each of its own pattern.
struct NumberedFiles {
    QStringList paths;
    QList<QByteArray> contents;
};
NumberedFiles numberedFiles(LocalFiles &local, int count, qsizetype size)
{
    NumberedFiles files;
    const int width = int(QString::number(count - 1).size());
    for (int i = 0; i < count; ++i) {
        files.contents.append(pattern(size + i, char('a' + i % 26)));
        files.paths.append(
            local.add(QStringLiteral("f%1.bin").arg(i, width, 10, QLatin1Char('0')), files.contents.last()));
    }
    return files;
}

// The names in a folder of the recording server's root, sorted.


// A small tmpfs owned by the test user, unmounted when it goes.
struct SmallDisk {
    QString path;
    bool mounted = false;
    bool mount(const QString &rel, const QString &size)
    {
        if (!TestSshd::makeUserDir(rel))
            return false;
        path = TestSshd::userPath(rel);
        const QFileInfo owner(QFileInfo(path).absolutePath());
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o",
                                              QStringLiteral("size=%1,uid=%2,gid=%3,mode=0755")
                                                  .arg(size).arg(owner.ownerId()).arg(owner.groupId()),
                                              "tmpfs", path}) == 0;
        return mounted;
    }
    ~SmallDisk()
    {
        if (mounted)
            QProcess::execute("umount", {"-l", path});
    }
};

void setMtime(const QString &path, qint64 seconds)
{
    struct utimbuf t{seconds, seconds};
    utime(QFile::encodeName(path).constData(), &t);
}

} // namespace

Q_DECLARE_METATYPE(FailureClass)

class TestSftpService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullBatchAgainstSshd();
    void nameAlreadyInDayFolder();
    void missingParentFailsAtFirstOpen();
    void listRecentAgainstSshd();
    void listRecentMissingOrTrailingSlash_data();
    void listRecentMissingOrTrailingSlash();
    void hostKeyRemembered();
    void changedHostKeyReviewed();
    void rememberedAlgorithmOfferedFirst_data();
    void rememberedAlgorithmOfferedFirst();
    void requestOrderOfABatch_data();
    void requestOrderOfABatch();
    void writesSizedFromServerLimits_data();
    void writesSizedFromServerLimits();
    void secondSessionOnlyWhereItTakesWhatTheFirstDoes_data();
    void secondSessionOnlyWhereItTakesWhatTheFirstDoes();
    void sessionReused();
    void connectionMessages_data();
    void connectionMessages();
    void refusedSessionChannel();
    void versionMismatch();
    void silentSubsystemFailsWithinDeadline();
    void refusedSubsystem();
    void failureInPipelinedBatch_data();
    void failureInPipelinedBatch();
    void notesInTheSameSecond();
    void dateReadOnceBeforeMidnight();
    void serverGoneMidBatch();
    void concurrentOpeningsShareOneConnection();
    void closeDuringOpening();
    void everyCallerOfAStalledOpeningEnds();
    void cancelDuringOpeningEndsTheBatchAlone();
    void closeIsIdempotent();
    void largeFileThroughSmallWindow();
    void folderRefusedBeforeAnythingIsSent();
    void localFileMissing();
    void notAFileRefusedBeforeAnythingIsSent_data();
    void notAFileRefusedBeforeAnythingIsSent();
    void fileSwappedForAPipeRefusedAtItsTurn();
    void filesOpenedByTheirBytes();
    void serverProcessKilledMidBatch();
    void stalledServerFailsAfterDeadline();
    void connectionLostMidListing();
    void sameNamesFromTwoServicesAtOnce();
    void nameTakenBeforeRename();
    void unlistableDayFolder();
    void fullDisk();
    void localFileChangedWhileRead_data();
    void localFileChangedWhileRead();
    void localFileRewrittenWhileSent_data();
    void localFileRewrittenWhileSent();
    void abandonedTemporaryFiles();
    void closeWaitsForItsRemovals();
    void cancelMidBatch();
    void cancelWhileTheServerIsSilent();
    void folderNameTakenByAFile_data();
    void folderNameTakenByAFile();
    void foldersThatAreLinks_data();
    void foldersThatAreLinks();
    void stalledListing();
    void nothingToUpload();
};

void TestSftpService::fullBatchAgainstSshd()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));

    LocalFiles local;
    const QByteArray a = pattern(1000, 'a'), b = pattern(2000, 'b'), exact = pattern(16384, 'c'),
                     over = pattern(16385, 'd');
    const QStringList paths{local.add("one/foto.jpg", a), local.add("two/foto.jpg", b), local.add("vacío.txt", {}),
                            local.add("exact.bin", exact), local.add("over.bin", over)};
    const QList<UploadedFile> result = await(env.service->uploadFiles(paths, "  hola\n"));
    QCOMPARE(names(result), QStringList({"foto.jpg", "foto_1.jpg", "vacio.txt", "exact.bin", "over.bin",
                                         "nota_093005.txt"}));
    const QString day = env.drop + "/2026-12-16/";
    QCOMPARE(TestSshd::readUserFile(day + "foto.jpg"), a);
    QCOMPARE(TestSshd::readUserFile(day + "foto_1.jpg"), b);
    bool ok = false;
    QCOMPARE(TestSshd::readUserFile(day + "vacio.txt", &ok), QByteArray());
    QVERIFY(ok);
    QCOMPARE(TestSshd::readUserFile(day + "exact.bin"), exact);
    QCOMPARE(TestSshd::readUserFile(day + "over.bin"), over);
    QCOMPARE(TestSshd::readUserFile(day + "nota_093005.txt"), QByteArray("hola"));

    // The listing afterwards shows them.
    const QList<RemoteFile> recent = await(env.service->listRecent());
    QCOMPARE(recent.size(), 6);
}

void TestSftpService::nameAlreadyInDayFolder()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QVERIFY(TestSshd::writeUserFile(env.drop + "/2026-12-16/informe.pdf", "old"));
    LocalFiles local;
    const QList<UploadedFile> result = await(env.service->uploadFiles({local.add("informe.pdf", "new")}, ""));
    QCOMPARE(names(result), QStringList{"informe_1.pdf"});
    QCOMPARE(TestSshd::readUserFile(env.drop + "/2026-12-16/informe.pdf"), QByteArray("old"));
    QCOMPARE(TestSshd::readUserFile(env.drop + "/2026-12-16/informe_1.pdf"), QByteArray("new"));
}

void TestSftpService::missingParentFailsAtFirstOpen()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/a/b"), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    try {
        await(env.service->uploadFiles({local.add("x.txt", "x")}, "nota"));
        QFAIL("the batch should have failed");
    } catch (const RemoteFolderError &e) {
        // Stopped at the folder, which is named, with the server's reason.
        QCOMPARE(e.code, 2u);
        QCOMPARE(e.path, env.drop + "/2026-12-16");
        QVERIFY2(e.message().startsWith("SFTP error: ") && e.message().endsWith("(code 2)"), qPrintable(e.message()));
    }
    QVERIFY(!TestSshd::userPathExists(env.drop));
    // A drop folder that cannot be written: the day folder is named, with "no permission".
    SshdDrop readOnly;
    QVERIFY2(readOnly.start(), qPrintable(readOnly.sshd.errorString()));
    QVERIFY(TestSshd::makeUserDir(readOnly.drop, 0555));
    try {
        await(readOnly.service->uploadFiles({local.add("y.txt", "y")}, ""));
        QFAIL("the batch should have failed");
    } catch (const RemoteFolderError &e) {
        QCOMPARE(e.code, 3u);
        QCOMPARE(e.path, readOnly.drop + "/2026-12-16");
    }
    QVERIFY(TestSshd::setUserMode(readOnly.drop, 0755));
    // With neither file nor note there is nothing to send, and that is said.
    QVERIFY_THROWS_EXCEPTION(NothingToUpload, await(env.service->uploadFiles({}, "  ")));
}

void TestSftpService::listRecentAgainstSshd()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const qint64 base = QDateTime(QDate(2026, 1, 1), QTime(12, 0)).toSecsSinceEpoch();
    // Sixty files over three day folders, one minute apart.
    for (int i = 0; i < 60; ++i) {
        const QString rel = QStringLiteral("%1/2026-01-0%2/f%3.txt").arg(env.drop).arg(1 + i % 3).arg(i, 2, 10, QChar('0'));
        QVERIFY(TestSshd::writeUserFile(rel, "x"));
        setMtime(TestSshd::userPath(rel), base + i * 60);
    }
    // A non-date folder counts; a folder inside a day folder does not; a link is a file.
    QVERIFY(TestSshd::writeUserFile(env.drop + "/varios/nuevo.txt", "x"));
    setMtime(TestSshd::userPath(env.drop + "/varios/nuevo.txt"), base + 100 * 60);
    QVERIFY(TestSshd::makeUserDir(env.drop + "/2026-01-01/sub"));
    setMtime(TestSshd::userPath(env.drop + "/2026-01-01/sub"), base + 200 * 60);
    QVERIFY(TestSshd::writeUserFile(env.drop + "/2026-01-01/sub/deep.txt", "x"));
    const QByteArray link = QFile::encodeName(TestSshd::userPath(env.drop + "/2026-01-02/enlace"));
    QVERIFY(QFile::link("f00.txt", QString::fromLocal8Bit(link)));
    lchown(link.constData(), QFileInfo(TestSshd::home()).ownerId(), QFileInfo(TestSshd::home()).groupId());
    const struct timespec linkTime[2] = {{base + 30 * 60 + 30, 0}, {base + 30 * 60 + 30, 0}};
    utimensat(AT_FDCWD, link.constData(), linkTime, AT_SYMLINK_NOFOLLOW);
    // A file right in the drop folder and an unreadable day folder are skipped.
    QVERIFY(TestSshd::writeUserFile(env.drop + "/suelto.txt", "x"));
    QVERIFY(TestSshd::writeUserFile(env.drop + "/2026-01-09/secreto.txt", "x"));
    setMtime(TestSshd::userPath(env.drop + "/2026-01-09/secreto.txt"), base + 300 * 60);
    QVERIFY(TestSshd::setUserMode(env.drop + "/2026-01-09", 0));

    const QList<RemoteFile> recent = await(env.service->listRecent());
    // One folder at a time gives the same list.
    SftpService oneAtATime(profileFor(env.sshd, env.drop), env.store, {.listConcurrency = 1});
    const QList<RemoteFile> sequential = await(oneAtATime.listRecent());
    TestSshd::setUserMode(env.drop + "/2026-01-09", 0755);
    QCOMPARE(sequential.size(), recent.size());
    for (qsizetype i = 0; i < recent.size(); ++i)
        QCOMPARE(sequential[i].modified, recent[i].modified);

    QCOMPARE(recent.size(), 50);
    QCOMPARE(recent.first().name, QStringLiteral("nuevo.txt"));
    QCOMPARE(recent.first().modified, QDateTime::fromSecsSinceEpoch(base + 100 * 60, Qt::LocalTime));
    for (qsizetype i = 1; i < recent.size(); ++i)
        QVERIFY(recent[i - 1].modified >= recent[i].modified);
    QStringList seen;
    for (const RemoteFile &f : recent)
        seen << f.name;
    QVERIFY(!seen.contains("sub") && !seen.contains("deep.txt") && !seen.contains("suelto.txt")
            && !seen.contains("secreto.txt"));
    QVERIFY(seen.contains("f59.txt"));
    QVERIFY(seen.contains("enlace"));
    QVERIFY(!seen.contains("f00.txt"));
}

void TestSftpService::listRecentMissingOrTrailingSlash_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing drop folder") << "/nada" << 0;
    QTest::newRow("trailing slash") << "/Drop/" << 2;
    QTest::newRow("files only") << "/Drop/2026-01-01" << 0;
}

void TestSftpService::listRecentMissingOrTrailingSlash()
{
    REQUIRE_SSHD();
    QFETCH(QString, folder);
    QFETCH(int, expected);
    SshdDrop env;
    QVERIFY2(env.start(folder), qPrintable(env.sshd.errorString()));
    QVERIFY(TestSshd::writeUserFile(env.scratch + "/Drop/2026-01-01/a.txt", "x"));
    QVERIFY(TestSshd::writeUserFile(env.scratch + "/Drop/2026-01-01/b.txt", "x"));
    QCOMPARE(await(env.service->listRecent()).size(), expected);
}

void TestSftpService::hostKeyRemembered()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString key = env.hostKeyStoreKey();
    const QString ed25519 = TestSshd::fingerprint("ssh-ed25519");

    // A failed first connection remembers nothing.
    {
        SftpService service(VpsConfig("127.0.0.1", env.sshd.port(), TestSshd::user(), "wrong", env.drop), env.store);
        QCOMPARE(listFailure(service.listRecent()), QStringLiteral("Usuario o contraseña incorrectos"));
        QVERIFY(!env.store.values.contains(key));
    }
    // The first good one does, with the key's algorithm.
    await(env.service->listRecent());
    QCOMPARE(env.store.values.value(key), "ssh-ed25519 " + ed25519);
    // An entry of the older form, a bare fingerprint, is still recognised and gains its algorithm.
    env.store.values[key] = ed25519;
    env.renewService();
    await(env.service->listRecent());
    QCOMPARE(env.store.values.value(key), "ssh-ed25519 " + ed25519);
}

// A server whose key changed is refused before any login, says both keys, and
// is trusted again only with the key the user was shown.
void TestSftpService::changedHostKeyReviewed()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString key = env.hostKeyStoreKey();
    const QString ed25519 = TestSshd::fingerprint("ssh-ed25519");
    const QString old = QStringLiteral("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    env.store.values[key] = "ssh-ed25519 " + old;

    SftpService &service = *env.service;
    std::optional<HostKeyMismatch> mismatch;
    try {
        await(service.listRecent());
        QFAIL("a changed key was accepted");
    } catch (const SftpConnectionException &e) {
        QCOMPARE(userMessage(std::current_exception(), {FailedStep::Connecting}), "No se pudo autenticar con el VPS\nLa clave del servidor cambió: la recordada es " + old
                                + " (ssh-ed25519) y la que presentó es " + ed25519 + " (ssh-ed25519)");
        mismatch = e.hostKeyMismatch;
    }
    QVERIFY(mismatch);
    QCOMPARE(mismatch->remembered, (RememberedHostKey{"ssh-ed25519", old}));
    QCOMPARE(mismatch->presented, (RememberedHostKey{"ssh-ed25519", ed25519}));
    QVERIFY(!SftpServiceProbe::isOpen(service));
    QCOMPARE(env.store.values.value(key), "ssh-ed25519 " + old);
    QVERIFY(!env.sshd.log().contains("Accepted password"));

    // Confirmed: that key, and only that, is accepted from now on.
    await(service.trustHostKey(mismatch->presented));
    await(service.listRecent());
    QVERIFY(SftpServiceProbe::isOpen(service));
    await(service.close());
    await(service.trustHostKey(RememberedHostKey{"ssh-ed25519", old}));
    QVERIFY(listFailure(service.listRecent()).startsWith("No se pudo autenticar con el VPS\n"));
}

// A server that added an Ed25519 key beside the RSA key it was met with is
// asked for the RSA key first, and so still recognised.
void TestSftpService::rememberedAlgorithmOfferedFirst_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QString>("keyType");
    QTest::newRow("rsa-sha2-512") << "rsa-sha2-512" << "rsa";
    QTest::newRow("ecdsa") << "ecdsa-sha2-nistp256" << "ecdsa";
}

void TestSftpService::rememberedAlgorithmOfferedFirst()
{
    QFETCH(QString, algorithm);
    QFETCH(QString, keyType);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString key = env.hostKeyStoreKey();
    env.store.values[key] = algorithm + ' ' + TestSshd::fingerprint(keyType);
    await(env.service->listRecent());
    QCOMPARE(env.store.values.value(key), algorithm + ' ' + TestSshd::fingerprint(keyType));
}

void TestSftpService::requestOrderOfABatch_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QStringList>("publish"); // the requests that name each file, after its CLOSE
    QTest::addColumn<QString>("publishOp");
    QTest::newRow("no extensions") << QStringList{"--no-extensions"} << QStringList{"RENAME"} << "RENAME";
    QTest::newRow("hard links") << QStringList{} << QStringList{"HARDLINK", "REMOVE"} << "EXTENDED";
}

void TestSftpService::requestOrderOfABatch()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QStringList, publish);
    QFETCH(QString, publishOp);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs), qPrintable(env.server.errorString()));
    LocalFiles local;
    const QStringList paths{local.add("a.bin", pattern(16385, 'a')), local.add("b.bin", {}),
                            local.add("c.bin", pattern(40000, 'c'))};
    QCOMPARE(names(await(env.service->uploadFiles(paths, "nota"))),
             QStringList({"a.bin", "b.bin", "c.bin", "nota_093005.txt"}));

    QStringList ops = sftpOps(env.server);
    const QString day = "Drop/2026-12-16";
    QCOMPARE(ops.mid(0, 3), QStringList({"MKDIR Drop", "MKDIR " + day, "OPENDIR " + day}));

    // Per file, in pick order: OPEN of a temporary name that only this
    // program makes, with CREAT|EXCL|WRITE, its WRITEs at ascending offsets in
    // 16384-byte pieces, one CLOSE, and the RENAME (or hard link) to the final name.
    const QList<FileRequests> files = requestsPerFile(env.server);
    const QStringList finals{"a.bin", "b.bin", "c.bin", "nota_093005.txt"};
    const QList<QList<QPair<qint64, qint64>>> writes{
        {{0, 16384}, {16384, 1}}, {}, {{0, 16384}, {16384, 16384}, {32768, 7232}}, {{0, 4}}};
    QCOMPARE(files.size(), finals.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const FileRequests &f = files[i];
        const QString temporary = f.openedPath.section('/', -1);
        QVERIFY2(QRegularExpression("^\\." + QRegularExpression::escape(finals[i]) + "\\.[0-9a-f]{6}\\.part$")
                     .match(temporary).hasMatch(),
                 qPrintable(temporary));
        QCOMPARE(f.openedPath.section('/', 0, -2), day);
        QCOMPARE(f.openFlags, 0x2A);
        QCOMPARE(f.writes, writes[i]);
        QCOMPARE(f.closes, 1);
        QCOMPARE(f.renamedTo, day + '/' + finals[i]);
        QCOMPARE(f.order.mid(f.order.size() - publish.size() - 1), QStringList{"CLOSE"} + publish);
    }
    // The names were given in pick order.
    QStringList renames = ops.filter(QRegularExpression("^" + publishOp));
    QCOMPARE(renames.size(), 4);
    for (qsizetype i = 0; i < renames.size(); ++i)
        QCOMPARE(renames[i], publishOp + ' ' + files[i].openedPath);
    QCOMPARE(env.server.readRootFile(day + "/a.bin"), pattern(16385, 'a'));
    QCOMPARE(env.server.readRootFile(day + "/c.bin"), pattern(40000, 'c'));
    QCOMPARE(rootNames(env.server, day), QStringList({"a.bin", "b.bin", "c.bin", "nota_093005.txt"}));
}

void TestSftpService::writesSizedFromServerLimits_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<qint64>("piece");
    QTest::addColumn<int>("filesInFlight"); // OPENs before the first file's CLOSE
    const auto limits = [](const char *values) { return QStringList{"--limits", values}; };
    QTest::newRow("none offered") << QStringList{} << qint64(16384) << 32;
    QTest::newRow("write length given") << limits("0,0,32768,0") << qint64(32768) << 40;
    QTest::newRow("as OpenSSH gives them") << limits("262144,261120,261120,1019") << qint64(65536) << 40;
    QTest::newRow("packet length bounds the write")
        << limits("40000,0,0,0") << qint64(40000 - 281) << 40;
    QTest::newRow("below what every server takes") << limits("0,0,4096,0") << qint64(16384) << 40;
    QTest::newRow("few handles") << limits("0,0,0,6") << qint64(65536) << 3;
    QTest::newRow("lying, huge")
        << limits("18446744073709551615,18446744073709551615,18446744073709551615,18446744073709551615")
        << qint64(65536) << 40;
}

// Each WRITE holds the piece the server's limits allow (bounded on both
// sides), the files in flight follow its handles, and every file lands whole.
void TestSftpService::writesSizedFromServerLimits()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(qint64, piece);
    QFETCH(int, filesInFlight);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs), qPrintable(env.server.errorString()));
    LocalFiles local;
    const auto [paths, contents] = numberedFiles(local, 40, 100000);
    QCOMPARE(names(await(env.service->uploadFiles(paths, ""))).size(), 40);

    const QList<FileRequests> files = requestsPerFile(env.server);
    QCOMPARE(files.size(), 40);
    for (qsizetype i = 0; i < files.size(); ++i) {
        qint64 end = 0;
        for (const auto &[offset, length] : files[i].writes) {
            QCOMPARE(offset, end);
            end += length;
            if (end < contents[i].size())
                QCOMPARE(length, piece);
        }
        QCOMPARE(end, contents[i].size());
        QCOMPARE(env.server.readRootFile("Drop/2026-12-16/" + QFileInfo(paths[i]).fileName()), contents[i]);
    }
    int opensBeforeClose = 0;
    for (const QJsonObject &o : env.server.records("sftp")) {
        if (o["op"] == "CLOSE")
            break;
        opensBeforeClose += o["op"] == "OPEN";
    }
    QCOMPARE(opensBeforeClose, filesInFlight);
}

void TestSftpService::secondSessionOnlyWhereItTakesWhatTheFirstDoes_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<bool>("writesOnSecond");
    const QStringList limits{"--limits", "262144,261120,261120,64"};
    QTest::newRow("the same limits") << limits << true;
    QTest::newRow("smaller writes on the second") << limits + QStringList{"--later-session-limits", "262144,16384,16384,64"}
                                                  << false;
    QTest::newRow("fewer handles on the second") << limits + QStringList{"--later-session-limits", "262144,261120,261120,8"}
                                                 << false;
}

// A batch's later files are written on a second session only where that
// one takes the writes and files in flight the first one set: a server whose
// sessions differ keeps every file on the first, and all land either way.
void TestSftpService::secondSessionOnlyWhereItTakesWhatTheFirstDoes()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(bool, writesOnSecond);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs), qPrintable(env.server.errorString()));
    LocalFiles local;
    // More than the 60 files in flight that 64 handles allow.
    const auto [paths, contents] = numberedFiles(local, 100, 2000);
    QCOMPARE(names(await(env.service->uploadFiles(paths, ""))).size(), 100);
    for (qsizetype i = 0; i < paths.size(); ++i)
        QCOMPARE(env.server.readRootFile("Drop/2026-12-16/" + QFileInfo(paths[i]).fileName()), contents[i]);
    int sessions = 0, opensOnSecond = 0;
    for (const QJsonObject &o : env.server.records("sftp")) {
        sessions += o["op"] == "INIT";
        opensOnSecond += o["op"] == "OPEN" && o["session"].toInt() == 2;
    }
    QCOMPARE(sessions, 2);
    QCOMPARE(opensOnSecond > 0, writesOnSecond);
}

void TestSftpService::sessionReused()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    await(env.service->listRecent());
    LocalFiles local;
    await(env.service->uploadFiles({local.add("x.txt", "x")}, ""));
    await(env.service->listRecent());
    QCOMPARE(env.server.records("conn_open").size(), 1);
    QCOMPARE(env.server.records("userauth").size(), 1);
}

void TestSftpService::connectionMessages_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // What another try may meet: a batch tries all but Final again.
    QTest::addColumn<FailureClass>("kind");
    const QString aborted = "No se pudo autenticar con el VPS\n127.0.0.1:%1 ";
    QTest::newRow("wrong password") << "all-refused" << "x" << "Usuario o contraseña incorrectos" << FailureClass::Final;
    QTest::newRow("closes at once") << "close-on-accept" << "x"
                                    << aborted + "cerró la conexión antes de iniciar la sesión" << FailureClass::Cut;
    QTest::newRow("not ssh") << "bad-ident" << "x" << aborted + "no respondió como un servidor SSH"
                             << FailureClass::Final;
    QTest::newRow("a web server") << "http" << "x" << aborted + "no respondió como un servidor SSH"
                                  << FailureClass::Final;
    QTest::newRow("never speaks") << "silent" << "x"
                                  << aborted + "aceptó la conexión pero no completó el saludo SSH a tiempo"
                                  << FailureClass::Silence;
    QTest::newRow("handshake stalls") << "ident-then-silent" << "x"
                                      << aborted + "aceptó la conexión pero no completó el saludo SSH a tiempo"
                                      << FailureClass::Silence;
    QTest::newRow("password change")
        << "password-change" << "" << aborted + "pide cambiar la contraseña antes de entrar; cambiala por otro medio y "
                                                "guardá la nueva" << FailureClass::Final;
    QTest::newRow("nobody listening") << "" << "x"
                                      << "No se pudo conectar a 127.0.0.1:%1 (Connection refused)\n"
                                         "127.0.0.1 no acepta conexiones en el puerto %1" << FailureClass::Passes;
}

void TestSftpService::connectionMessages()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QFETCH(FailureClass, kind);
    TestServer server;
    quint16 port = 0;
    if (scenario.isEmpty()) {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
        probe.close();
    } else {
        port = server.start(scenario);
        QVERIFY2(port, qPrintable(server.errorString()));
        if (password.isEmpty())
            password = server.password();
    }
    expected = expected.arg(port);
    MemorySecureStore store;
    SftpServiceOptions options;
    options.handshakeTimeout = 2s;
    SftpService service(VpsConfig("127.0.0.1", port, server.user(), password, "Drop"), store, options);
    std::exception_ptr failure;
    try {
        await(service.listRecent());
    } catch (...) {
        failure = std::current_exception();
    }
    QCOMPARE(userMessage(failure, {FailedStep::Listing, "127.0.0.1", port}), expected);
    // The cause itself arrives, with the step and the server it was met on.
    const std::optional<SftpConnectionException> opening = failureAs<SftpConnectionException>(failure);
    QVERIFY(opening);
    QCOMPARE(opening->step, OpeningStep::LoggingIn);
    QCOMPARE(opening->port, port);
    QCOMPARE(failureClass(failure), kind);
    QVERIFY(!SftpServiceProbe::isOpen(service));
    QVERIFY(store.values.isEmpty());
}

void TestSftpService::refusedSessionChannel()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("refuse-session", {"--open-fail-code", "4", "--open-fail-text", "sin sesiones"}),
             qPrintable(env.server.errorString()));
    const QString message = listFailure(env.service->listRecent());
    QVERIFY2(message.startsWith("Error de conexión: ") && message.contains("4") && message.contains("sin sesiones"),
             qPrintable(message));
    QVERIFY(env.server.waitForRecord("conn_lost"));
}

void TestSftpService::versionMismatch()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp-version4"), qPrintable(env.server.errorString()));
    QVERIFY(listFailure(env.service->listRecent()).contains("Version mismatch: 4\n"));
    LocalFiles local;
    QVERIFY(failureOf(env.service->uploadFiles({local.add("x", "x")}, "")).contains("Version mismatch: 4\n"));
}

void TestSftpService::silentSubsystemFailsWithinDeadline()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp-silent", {}, fixedClock({.sftpStartTimeout = 1s})), qPrintable(env.server.errorString()));
    const QString message = listFailure(env.service->listRecent(), env.server.port());
    QVERIFY2(message.startsWith("No se pudo leer la lista: Error de protocolo SFTP: ")
                 && message.contains(QStringLiteral("\n127.0.0.1:%1 no inició SFTP a tiempo").arg(env.server.port())),
             qPrintable(message));
}

void TestSftpService::refusedSubsystem()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("refuse-subsystem"), qPrintable(env.server.errorString()));
    QElapsedTimer timer;
    timer.start();
    const QString message = listFailure(env.service->listRecent());
    QVERIFY2(message.contains("refused the sftp subsystem"), qPrintable(message));
    QVERIFY(timer.elapsed() < 10000);
}

void TestSftpService::failureInPipelinedBatch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("serverText");
    QTest::newRow("OPEN of file 3") << QStringList{"--fail-open-on-file", "3"} << "injected open failure";
    QTest::newRow("WRITE of file 3") << QStringList{"--fail-write-on-file", "3"} << "injected write failure";
    QTest::newRow("RENAME of file 3") << QStringList{"--fail-rename-on-file", "3"} << "injected rename failure";
}

void TestSftpService::failureInPipelinedBatch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, serverText);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", arguments), qPrintable(env.server.errorString()));
    LocalFiles local;
    QStringList paths;
    for (int i = 1; i <= 5; ++i)
        paths << local.add(QStringLiteral("f%1.bin").arg(i), pattern(20000, char('0' + i)));
    QList<qsizetype> landed;
    const QString message = failureOf(env.service->uploadFiles(paths, "nota", {}, [&](qsizetype i, const UploadedFile &) {
        landed << i;
    }));
    QVERIFY2(message.startsWith("Error al subir: Error SFTP: " + serverText), qPrintable(message));
    const QString day = "Drop/2026-12-16/";
    QCOMPARE(env.server.readRootFile(day + "f1.bin"), pattern(20000, '1'));
    QCOMPARE(env.server.readRootFile(day + "f2.bin"), pattern(20000, '2'));
    QCOMPARE(landed, QList<qsizetype>({0, 1}));
    // Nothing of the third file or of those after it remains, not even a temporary file.
    QCOMPARE(rootNames(env.server, day), QStringList({"f1.bin", "f2.bin"}));
    QVERIFY(SftpServiceProbe::isOpen(*env.service));
}

void TestSftpService::notesInTheSameSecond()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    QCOMPARE(names(await(env.service->uploadFiles({}, "uno"))), QStringList{"nota_093005.txt"});
    QCOMPARE(names(await(env.service->uploadFiles({}, "dos"))), QStringList{"nota_093005_1.txt"});
    QCOMPARE(env.server.readRootFile("Drop/2026-12-16/nota_093005_1.txt"), QByteArray("dos"));
    // Blank notes write nothing: there is nothing to send.
    const qsizetype before = env.server.records("sftp").size();
    QVERIFY_THROWS_EXCEPTION(NothingToUpload, await(env.service->uploadFiles({}, " \n\t\u3000")));
    QVERIFY(sftpOps(env.server).mid(before).filter("OPEN ").isEmpty());
}

void TestSftpService::dateReadOnceBeforeMidnight()
{
    REQUIRE_TEST_SERVER();
    int reads = 0;
    ServerDrop env;
    QVERIFY2(env.start("sftp", {}, {.clock = [&] {
                 return ++reads == 1 ? QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59))
                                     : QDateTime(QDate(2027, 1, 1), QTime(0, 0, 2));
             }}),
             qPrintable(env.server.errorString()));
    LocalFiles local;
    QCOMPARE(names(await(env.service->uploadFiles({local.add("a.txt", "a")}, "nota"))),
             QStringList({"a.txt", "nota_000002.txt"}));
    QCOMPARE(env.server.readRootFile("Drop/2026-12-31/a.txt"), QByteArray("a"));
    QCOMPARE(env.server.readRootFile("Drop/2026-12-31/nota_000002.txt"), QByteArray("nota"));
}

void TestSftpService::serverGoneMidBatch()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    // No new connection tried: the batch fails with the cut.
    QVERIFY2(env.start("sftp", {"--close-after-writes", "3"}, fixedClock({.reconnectWaits = {}})),
             qPrintable(env.server.errorString()));
    LocalFiles local;
    QElapsedTimer timer;
    timer.start();
    const QString message =
        failureOf(env.service->uploadFiles({local.add("big.bin", pattern(100000, 'b'))}, ""), env.server.port());
    QVERIFY2(message.startsWith(QStringLiteral("Error al subir: se cortó la conexión\nSe cortó la conexión con 127.0.0.1:%1").arg(
                 env.server.port())),
             qPrintable(message));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
    // The next operation opens a new session.
    QCOMPARE(names(await(env.service->uploadFiles({local.add("small.txt", "s")}, ""))), QStringList{"small.txt"});
    QCOMPARE(env.server.records("conn_open").size(), 2);
}

void TestSftpService::concurrentOpeningsShareOneConnection()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    LocalFiles local;
    QCoro::Task<QList<RemoteFile>> listing = env.service->listRecent();
    QCoro::Task<QList<UploadedFile>> upload = env.service->uploadFiles({local.add("x.txt", "x")}, "");
    QCOMPARE(names(await(std::move(upload))), QStringList{"x.txt"});
    await(std::move(listing));
    QCOMPARE(env.server.records("conn_open").size(), 1);
    QCOMPARE(env.server.records("userauth").size(), 1);
}

void TestSftpService::closeDuringOpening()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    QCoro::Task<QList<RemoteFile>> listing = env.service->listRecent();
    QVERIFY(env.server.waitForRecord("kexinit"));
    await(env.service->close());
    QVERIFY(listFailure(std::move(listing)).startsWith("Error de conexión: "));
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
    QVERIFY(env.server.waitForRecord("conn_lost"));
    // And the service still works afterwards.
    await(env.service->listRecent());
    QVERIFY(SftpServiceProbe::isOpen(*env.service));
}

// Listings, a batch and a refresh all wait for the one opening; when the
// handshake never completes each of them ends with the same failure.
void TestSftpService::everyCallerOfAStalledOpeningEnds()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    const quint16 port = server.start("silent");
    QVERIFY2(port, qPrintable(server.errorString()));
    MemorySecureStore store;
    SftpService service(VpsConfig("127.0.0.1", port, server.user(), server.password(), "Drop"), store,
                        fixedClock({.handshakeTimeout = 500ms}));
    LocalFiles local;
    std::vector<QCoro::Task<QList<RemoteFile>>> listings;
    listings.push_back(service.listRecent());
    listings.push_back(service.listRecent());
    QCoro::Task<QList<UploadedFile>> upload = service.uploadFiles({local.add("x.txt", "x")}, "");
    listings.push_back(service.listRecent());
    const QString expected = QStringLiteral("No se pudo autenticar con el VPS\n127.0.0.1:%1 aceptó la conexión pero no "
                                            "completó el saludo SSH a tiempo").arg(port);
    QCOMPARE(failureOf(std::move(upload)), expected);
    for (QCoro::Task<QList<RemoteFile>> &listing : listings)
        QCOMPARE(listFailure(std::move(listing)), expected);
    QCOMPARE(server.records("conn_open").size(), 1);
}

// "Cancelar" while the session is still being opened ends the batch now; the
// opening goes on for the listings that wait for it, and serves them.
void TestSftpService::cancelDuringOpeningEndsTheBatchAlone()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", {"--login-delay", "1.5"}), qPrintable(env.server.errorString()));
    LocalFiles local;
    QCoro::Task<QList<RemoteFile>> listing = env.service->listRecent();
    QCoro::Task<QList<UploadedFile>> upload = env.service->uploadFiles({local.add("x.txt", "x")}, "");
    QCoro::Task<QList<RemoteFile>> refresh = env.service->listRecent();
    // The login is under way, its answer held back by the server.
    QVERIFY(env.server.waitForRecord("userauth"));
    env.service->cancelUpload();
    QCOMPARE(failureOf(std::move(upload)), QStringLiteral("Subida cancelada"));
    QVERIFY2(!listing.isReady() && !refresh.isReady(), "the opening did not outlast the cancel");
    await(std::move(listing));
    await(std::move(refresh));
    // The batch sent nothing of its own.
    for (const QJsonObject &r : env.server.records("sftp"))
        QVERIFY2(r["op"].toString() != "OPEN" && r["op"].toString() != "MKDIR", qPrintable(r["op"].toString()));
    QCOMPARE(env.server.records("conn_open").size(), 1);
}

void TestSftpService::closeIsIdempotent()
{
    MemorySecureStore store;
    SftpService service(VpsConfig("127.0.0.1", 1, "u", "p", "Drop"), store);
    await(service.close());
    await(service.close());
    QVERIFY(!SftpServiceProbe::isOpen(service));
    QVERIFY(store.operations.isEmpty());
}

void TestSftpService::largeFileThroughSmallWindow()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", fixedClock({.writeWindow = 256 * 1024})), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray big = pattern(24 * 1024 * 1024 + 123, 'z');
    qint64 lastSent = 0, total = 0;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        {local.add("big.bin", big)}, "", [&](qint64 sent, qint64 all, const QString &, qint64) {
            QVERIFY(sent >= lastSent);
            lastSent = sent;
            total = all;
        }));
    QCOMPARE(names(result), QStringList{"big.bin"});
    QCOMPARE(lastSent, big.size());
    QCOMPARE(total, big.size());
    QVERIFY(TestSshd::readUserFile(env.drop + "/2026-12-16/big.bin") == big);
}

void TestSftpService::folderRefusedBeforeAnythingIsSent()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    LocalFiles local;
    const QString file = local.add("a.txt", "a");
    const QString folder = local.add("Fotos/b.txt", "b").section('/', 0, -2);
    QCOMPARE(failureOf(env.service->uploadFiles({file, folder}, "nota")),
             "Error al subir: Fotos es una carpeta\n" + folder + " es una carpeta");
    QVERIFY(env.server.records("conn_open").isEmpty());
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
}

void TestSftpService::localFileMissing()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    LocalFiles local;
    const QString gone = local.add("gone.txt", "x");
    QFile::remove(gone);
    try {
        await(env.service->uploadFiles({local.add("first.txt", "1"), gone, local.add("third.txt", "3")}, "nota"));
        QFAIL("the batch should have failed");
    } catch (const LocalFileError &e) {
        QCOMPARE(e.problem, LocalFileError::Missing);
        QCOMPARE(e.path, gone);
        QCOMPARE(userMessage(std::current_exception(), {FailedStep::Uploading}),
                 "Error al subir: no existe el archivo gone.txt\nNo existe el archivo " + gone);
    }
    QCOMPARE(env.server.readRootFile("Drop/2026-12-16/first.txt"), QByteArray("1"));
    // Nothing of the missing file or of those after it was sent.
    const QStringList opens = sftpOps(env.server).filter(QRegularExpression("^OPEN "));
    QCOMPARE(opens.size(), 1);
    QVERIFY2(opens[0].contains("first.txt"), qPrintable(opens[0]));
    QCOMPARE(rootNames(env.server, "Drop/2026-12-16"), QStringList{"first.txt"});
}

void TestSftpService::notAFileRefusedBeforeAnythingIsSent_data()
{
    addNotRegularRows();
}

void TestSftpService::notAFileRefusedBeforeAnythingIsSent()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    LocalFiles local;
    const QString odd = makeNotRegular(kind, local.dir.path(), QStringLiteral("raro"));
    QVERIFY(!odd.isEmpty());
    QCOMPARE(failureOf(env.service->uploadFiles({local.add("a.txt", "a"), odd}, "nota")),
             "Error al subir: " + QFileInfo(odd).fileName() + ' ' + why + '\n' + odd + ' ' + why);
    QVERIFY(env.server.records("conn_open").isEmpty());
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
}

// Checked again when its turn comes: a pipe opened as a file would wait for a writer for ever.
void TestSftpService::fileSwappedForAPipeRefusedAtItsTurn()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    LocalFiles local;
    const QString swapped = local.add("dos.txt", "2");
    QCoro::Task<QList<UploadedFile>> batch =
        env.service->uploadFiles({local.add("uno.txt", "1"), swapped, local.add("tres.txt", "3")}, "");
    QVERIFY(QFile::remove(swapped));
    QVERIFY(!makeNotRegular("pipe", local.dir.path(), "dos.txt").isEmpty());
    QCOMPARE(failureOf(std::move(batch)),
             "Error al subir: dos.txt no es un archivo común (es una tubería con nombre)\n" + swapped
                 + " no es un archivo común (es una tubería con nombre)");
    QCOMPARE(rootNames(env.server, "Drop/2026-12-16"), QStringList{"uno.txt"});
    const QStringList opens = sftpOps(env.server).filter(QRegularExpression("^OPEN "));
    QCOMPARE(opens.size(), 1);
    QVERIFY2(opens[0].contains("uno.txt"), qPrintable(opens[0]));
}

// A name that is not UTF-8 is opened by its bytes and named by the naming
// rules; a symbolic link uploads what it leads to.
void TestSftpService::filesOpenedByTheirBytes()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray latin = pattern(70000, 'l');
    const FileByBytes undecodable(local.dir.path(), "caf\xe9 \xff\xfe.txt", latin);
    QVERIFY(!undecodable.path.isEmpty());
    const QString target = local.add("destino.bin", "lo enlazado");
    const QString link = local.dir.filePath("enlace.bin");
    QVERIFY(QFile::link(target, link));
    const QList<UploadedFile> result = await(env.service->uploadFiles({undecodable.path, link}, ""));
    QCOMPARE(names(result), QStringList({"caf_.txt", "enlace.bin"}));
    QCOMPARE(TestSshd::readUserFile(env.drop + "/2026-12-16/caf_.txt"), latin);
    QCOMPARE(TestSshd::readUserFile(env.drop + "/2026-12-16/enlace.bin"), QByteArray("lo enlazado"));
}

namespace {


} // namespace

void TestSftpService::serverProcessKilledMidBatch()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", fixedClock({.reconnectWaits = {}})), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(100000, 'f');
    bool killed = false, firstLanded = false;
    QElapsedTimer timer;
    // Once the first file is there: on a busy machine the window may carry
    // megabytes of the second ahead of the first one's publish.
    const QString message = failureOf(env.service->uploadFiles(
        {local.add("first.bin", first), local.add("second.bin", pattern(64 * 1024 * 1024, 's'))}, "",
        [&](qint64 sent, qint64, const QString &name, qint64) {
            if (!killed && firstLanded && name == "second.bin" && sent > first.size() + 1024 * 1024) {
                killed = true;
                timer.start();
                killSessions(env.sshd);
            }
        },
        [&](qsizetype index, const UploadedFile &) { firstLanded = firstLanded || index == 0; }),
        env.sshd.port());
    QVERIFY(killed);
    QVERIFY2(message.startsWith(QStringLiteral("Error al subir: se cortó la conexión\nSe cortó la conexión con 127.0.0.1:%1").arg(
                 env.sshd.port())),
             qPrintable(message));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
    const QString day = env.drop + "/2026-12-16/";
    QCOMPARE(TestSshd::readUserFile(day + "first.bin"), first);
    // The cut file never appeared under its name; the retry gets that name.
    QVERIFY(!TestSshd::userPathExists(day + "second.bin"));
    const QString second = local.dir.filePath("second.bin");
    QCOMPARE(names(await(env.service->uploadFiles({second}, ""))), QStringList{"second.bin"});
    QCOMPARE(TestSshd::readUserFile(day + "second.bin").size(), 64 * 1024 * 1024);
    QCOMPARE(names(await(env.service->uploadFiles({local.add("after.txt", "a")}, ""))), QStringList{"after.txt"});
}

void TestSftpService::stalledServerFailsAfterDeadline()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", fixedClock({.stallTimeout = 2s, .reconnectWaits = {}})),
             qPrintable(env.sshd.errorString()));
    LocalFiles local;
    bool paused = false;
    QElapsedTimer timer;
    const QString message = failureOf(env.service->uploadFiles(
        {local.add("big.bin", pattern(64 * 1024 * 1024, 'p'))}, "", [&](qint64 sent, qint64, const QString &, qint64) {
            if (!paused && sent > 1024 * 1024) {
                paused = env.sshd.pause();
                timer.start();
            }
        }),
        env.sshd.port());
    env.sshd.resume();
    QVERIFY(paused);
    QCOMPARE(message, QStringLiteral("Error al subir: el servidor dejó de responder\n"
                                     "127.0.0.1:%1 dejó de responder y se cortó la conexión")
                          .arg(env.sshd.port()));
    QVERIFY(timer.elapsed() >= 1500 && timer.elapsed() < 15000);
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
    // At most a temporary file is left, never a partial one under the final name.
    const QStringList left = userNames(env.drop + "/2026-12-16");
    QVERIFY2(left.filter(QRegularExpression("^\\.big\\.bin\\.[0-9a-f]{6}\\.part$")).size() == left.size(),
             qPrintable(left.join(", ")));
}

void TestSftpService::connectionLostMidListing()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    for (int i = 0; i < 300; ++i)
        QVERIFY(TestSshd::writeUserFile(QStringLiteral("%1/d%2/f.txt").arg(env.drop).arg(i), "x"));
    QCOMPARE(await(env.service->listRecent()).size(), 50);
    // A cut under the listing: it goes again, once, on a new connection.
    QCoro::Task<QList<RemoteFile>> listing = env.service->listRecent();
    QTest::qWait(5);
    killSessions(env.sshd);
    QCOMPARE(await(std::move(listing)).size(), 50);
    QVERIFY(SftpServiceProbe::isOpen(*env.service));

    // With the server gone for good, the second try fails, said as before.
    listing = env.service->listRecent();
    QTest::qWait(5);
    env.sshd.kill();
    QElapsedTimer timer;
    timer.start();
    const QString message = listFailure(std::move(listing), env.sshd.port());
    QVERIFY2(message.startsWith(QStringLiteral("No se pudo leer la lista: se cortó la conexión\nSe cortó la conexión con 127.0.0.1:%1")
                                    .arg(env.sshd.port()))
                 || message.startsWith(QStringLiteral("No se pudo conectar a 127.0.0.1:%1").arg(env.sshd.port())),
             qPrintable(message));
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(!SftpServiceProbe::isOpen(*env.service));
}

QTEST_GUILESS_MAIN(TestSftpService)
// Two devices dropping the same names into one folder at the same second:
// every file survives whole under a name of its own.
void TestSftpService::sameNamesFromTwoServicesAtOnce()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    MemorySecureStore otherStore;
    SftpService other(profileFor(env.sshd, env.drop), otherStore, fixedClock());
    LocalFiles local;
    const QString day = env.drop + "/2026-12-16/";
    QHash<QString, QByteArray> expected;
    for (int round = 0; round < 6; ++round) {
        const QByteArray mine = pattern(70000 + round, char('a' + round)), theirs = pattern(50000 + round, char('A' + round));
        const QString minePath = local.add(QStringLiteral("mine%1/foto.jpg").arg(round), mine);
        const QString theirsPath = local.add(QStringLiteral("theirs%1/foto.jpg").arg(round), theirs);
        const QString mineNote = QStringLiteral("mía %1").arg(round), theirsNote = QStringLiteral("suya %1").arg(round);
        QCoro::Task<QList<UploadedFile>> a = env.service->uploadFiles({minePath}, mineNote);
        QCoro::Task<QList<UploadedFile>> b = other.uploadFiles({theirsPath}, theirsNote);
        const QList<UploadedFile> ra = await(std::move(a)), rb = await(std::move(b));
        QCOMPARE(ra.size(), 2);
        QCOMPARE(rb.size(), 2);
        for (const auto &[name, bytes] : {std::pair{ra[0].name, mine}, std::pair{rb[0].name, theirs},
                                          std::pair{ra[1].name, mineNote.toUtf8()},
                                          std::pair{rb[1].name, theirsNote.toUtf8()}}) {
            QVERIFY2(!expected.contains(name), qPrintable(name + " given twice"));
            expected[name] = bytes;
        }
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QCOMPARE(TestSshd::readUserFile(day + it.key()), it.value());
    QCOMPARE(userNames(day).size(), expected.size());
    await(other.close());
}

// Someone else takes the chosen name after the listing: the file goes to the next one.
void TestSftpService::nameTakenBeforeRename()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QString day = env.drop + "/2026-12-16/";
    bool placed = false;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        {local.add("informe.pdf", pattern(100000, 'n'))}, "", [&](qint64, qint64, const QString &, qint64) {
            if (!placed)
                placed = TestSshd::writeUserFile(day + "informe.pdf", "someone else's");
        }));
    QVERIFY(placed);
    QCOMPARE(names(result), QStringList{"informe_1.pdf"});
    QCOMPARE(TestSshd::readUserFile(day + "informe.pdf"), QByteArray("someone else's"));
    QCOMPARE(TestSshd::readUserFile(day + "informe_1.pdf"), pattern(100000, 'n'));
    QCOMPARE(userNames(day), QStringList({"informe.pdf", "informe_1.pdf"}));
}

// A day folder that can be written but not listed gives no names; what is in it still is not replaced.
void TestSftpService::unlistableDayFolder()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString day = env.drop + "/2026-12-16";
    QVERIFY(TestSshd::writeUserFile(day + "/foto.jpg", "old bytes"));
    QVERIFY(TestSshd::setUserMode(day, 0333));
    LocalFiles local;
    const QList<UploadedFile> result = await(env.service->uploadFiles({local.add("foto.jpg", "new")}, "nota"));
    QVERIFY(TestSshd::setUserMode(day, 0755));
    QCOMPARE(names(result), QStringList({"foto_1.jpg", "nota_093005.txt"}));
    QCOMPARE(TestSshd::readUserFile(day + "/foto.jpg"), QByteArray("old bytes"));
    QCOMPARE(TestSshd::readUserFile(day + "/foto_1.jpg"), QByteArray("new"));
}

// A full disk: nothing under a final name, nothing left behind, however often it is tried.
void TestSftpService::fullDisk()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    SmallDisk disk;
    if (!disk.mount(env.drop, "1m"))
        QSKIP("cannot mount a tmpfs here");
    LocalFiles local;
    const QString big = local.add("big20.bin", pattern(2 * 1024 * 1024, 'z'));
    const QString day = env.drop + "/2026-12-16";
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            await(env.service->uploadFiles({big}, "nota"));
            QFAIL("a full disk took the file");
        } catch (const RemoteDiskFull &e) {
            // sftp-server tells the free space, so the failure is known for what it is.
            QCOMPARE(e.path, day + "/big20.bin");
        }
        QCOMPARE(userNames(day), QStringList());
    }
    QCOMPARE(names(await(env.service->uploadFiles({local.add("small.txt", "s")}, ""))), QStringList{"small.txt"});
}

void TestSftpService::localFileChangedWhileRead_data()
{
    QTest::addColumn<qint64>("newSize");
    QTest::newRow("shrinks") << qint64(2 * 1024 * 1024);
    QTest::newRow("grows") << qint64(9 * 1024 * 1024);
}

void TestSftpService::localFileChangedWhileRead()
{
    QFETCH(qint64, newSize);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QString path = local.add("cambiante.bin", pattern(8 * 1024 * 1024, 'x'));
    bool changed = false;
    const QString message = failureOf(env.service->uploadFiles({path}, "", [&](qint64 sent, qint64, const QString &, qint64) {
        if (!changed && sent > 1024 * 1024)
            changed = ::truncate(QFile::encodeName(path).constData(), newSize) == 0;
    }));
    QVERIFY(changed);
    QVERIFY2(message.startsWith("Error al subir: cambiante.bin cambió mientras se leía; no se subió\n" + path),
             qPrintable(message));
    QCOMPARE(userNames(env.drop + "/2026-12-16"), QStringList());
    QVERIFY(SftpServiceProbe::isOpen(*env.service));
}

void TestSftpService::localFileRewrittenWhileSent_data()
{
    QTest::addColumn<bool>("afterLastByte");
    // At the first answer: most of it is still to be read, so the bytes sent would mix both versions.
    QTest::newRow("before its last byte is read") << false;
    // Every byte answered, its publish not yet sent.
    QTest::newRow("after its last byte was read") << true;
}

// Written in place, same size: only its modification time tells, and what
// was sent of it is not published.
void TestSftpService::localFileRewrittenWhileSent()
{
    QFETCH(bool, afterLastByte);
    REQUIRE_SSHD();
    SftpServiceOptions options = fixedClock();
    // A small window: at the first answer little of the file has been read.
    options.minWriteWindow = options.writeWindow = 256 * 1024;
    SshdDrop env;
    QVERIFY2(env.start("/Drop", options), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(1000, 'p');
    const QByteArray bytes = pattern(8 * 1024 * 1024, 'x');
    const QString path = local.add("cambiante.bin", bytes);
    const qint64 total = first.size() + bytes.size();
    bool changed = false;
    QStringList landed;
    const QString message = failureOf(env.service->uploadFiles(
        {local.add("primero.txt", first), path}, "",
        [&](qint64 sent, qint64, const QString &name, qint64) {
            if (changed || (afterLastByte ? sent < total : name != "cambiante.bin"))
                return;
            changed = true;
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(4 * 1024 * 1024));
            QCOMPARE(file.write(QByteArray(1024 * 1024, 'N')), 1024 * 1024);
            file.close();
            setMtime(path, QDateTime::currentSecsSinceEpoch() + 60);
        },
        [&](qsizetype, const UploadedFile &file) { landed << file.name; }));
    QVERIFY(changed);
    QVERIFY2(message.startsWith("Error al subir: cambiante.bin cambió mientras se subía; no se subió\n"),
             qPrintable(message));
    // The batch fails at it, as at any file: what came before it landed.
    QCOMPARE(landed, QStringList{"primero.txt"});
    QCOMPARE(userNames(env.drop + "/2026-12-16"), QStringList{"primero.txt"});
}

// Temporary files a lost connection left are removed once abandoned, never shown.
void TestSftpService::abandonedTemporaryFiles()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString day = env.drop + "/2026-12-16/";
    QVERIFY(TestSshd::writeUserFile(day + ".viejo.txt.0a1b2c.part", "old"));
    QVERIFY(TestSshd::writeUserFile(day + ".nuevo.txt.3d4e5f.part", "being written"));
    QVERIFY(TestSshd::writeUserFile(day + ".oculto.part", "not ours"));
    setMtime(TestSshd::userPath(day + ".viejo.txt.0a1b2c.part"), fixedNow.toSecsSinceEpoch() - 25 * 3600);
    setMtime(TestSshd::userPath(day + ".nuevo.txt.3d4e5f.part"), fixedNow.toSecsSinceEpoch() - 23 * 3600);
    LocalFiles local;
    QCOMPARE(names(await(env.service->uploadFiles({local.add("x.txt", "x")}, ""))), QStringList{"x.txt"});
    const QList<RemoteFile> recent = await(env.service->listRecent());
    QStringList shown;
    for (const RemoteFile &f : recent)
        shown << f.name;
    QCOMPARE(shown, (QStringList{"x.txt", ".oculto.part"}));
    QTRY_COMPARE(userNames(day), QStringList({".nuevo.txt.3d4e5f.part", ".oculto.part", "x.txt"}));

    // In an earlier day's folder the next listing removes them the same way.
    const QString yesterday = env.drop + "/2026-12-15/";
    QVERIFY(TestSshd::writeUserFile(yesterday + "ayer.txt", "kept"));
    QVERIFY(TestSshd::writeUserFile(yesterday + ".ayer.txt.0a1b2c.part", "left by a lost connection"));
    QVERIFY(TestSshd::writeUserFile(yesterday + ".otro.txt.3d4e5f.part", "still being written"));
    setMtime(TestSshd::userPath(yesterday + ".ayer.txt.0a1b2c.part"), fixedNow.toSecsSinceEpoch() - 30 * 3600);
    setMtime(TestSshd::userPath(yesterday + ".otro.txt.3d4e5f.part"), fixedNow.toSecsSinceEpoch() - 60);
    await(env.service->listRecent());
    QTRY_COMPARE(userNames(yesterday), QStringList({".otro.txt.3d4e5f.part", "ayer.txt"}));
}

// A program that lists and ends (corvane-drop --list): close lets the
// removals the listing sent be answered before the connection goes.
void TestSftpService::closeWaitsForItsRemovals()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString day = env.drop + "/2026-12-13/";
    QVERIFY(TestSshd::writeUserFile(day + "foto.jpg", "kept"));
    for (int i = 0; i < 40; ++i) {
        const QString name = day + QStringLiteral(".foto.jpg.a1b2%1.part").arg(i, 2, 16, QLatin1Char('0'));
        QVERIFY(TestSshd::writeUserFile(name, "left three days ago"));
        setMtime(TestSshd::userPath(name), fixedNow.toSecsSinceEpoch() - 72 * 3600);
    }
    QCOMPARE(await(env.service->listRecent()).size(), 1);
    await(env.service->close());
    env.service.reset();
    QCOMPARE(userNames(day), QStringList{"foto.jpg"});
}

void TestSftpService::cancelMidBatch()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(30000, 'f');
    const QStringList paths{local.add("a.txt", first), local.add("b.bin", pattern(64 * 1024 * 1024, 'b')),
                            local.add("c.txt", "c")};
    QList<qsizetype> landed;
    bool cancelled = false;
    QElapsedTimer timer;
    QCoro::Task<QList<UploadedFile>> batch = env.service->uploadFiles(
        paths, "nota",
        [&](qint64 sent, qint64, const QString &, qint64) {
            // Once a.txt is on the server and b.bin is well under way.
            if (!cancelled && !landed.isEmpty() && sent > first.size() + 1024 * 1024) {
                cancelled = true;
                timer.start();
                env.service->cancelUpload();
            }
        },
        [&](qsizetype i, const UploadedFile &) { landed << i; });
    bool threw = false;
    try {
        await(std::move(batch));
    } catch (const UploadCancelled &) {
        threw = true;
    }
    QVERIFY(cancelled);
    QVERIFY(threw);
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(landed, QList<qsizetype>{0});
    const QString day = env.drop + "/2026-12-16/";
    QCOMPARE(TestSshd::readUserFile(day + "a.txt"), first);
    // Its temporary file's removal may still be under way behind the outcome.
    QTRY_COMPARE(userNames(day), QStringList{"a.txt"});
    // The session is still good for the rest.
    QCOMPARE(names(await(env.service->uploadFiles(paths.mid(1, 1), ""))), QStringList{"b.bin"});
}

// A server that stops answering mid-file: "Cancelar" is told within a
// second, though the removal of the temporary file can only wait.
void TestSftpService::cancelWhileTheServerIsSilent()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp", {"--silent-after-requests", "40"}), qPrintable(env.server.errorString()));
    LocalFiles local;
    bool cancelled = false;
    QElapsedTimer sinceCancel;
    QCoro::Task<QList<UploadedFile>> batch = env.service->uploadFiles(
        {local.add("big.bin", pattern(8 * 1024 * 1024, 'q'))}, "", [&](qint64 sent, qint64, const QString &, qint64) {
            if (!cancelled && sent > 0) {
                cancelled = true;
                // Once the server has gone silent: its last answers are in.
                QTimer::singleShot(300, [&] {
                    sinceCancel.start();
                    env.service->cancelUpload();
                });
            }
        });
    QCOMPARE(failureOf(std::move(batch)), QStringLiteral("Subida cancelada"));
    QVERIFY(sinceCancel.isValid());
    QVERIFY2(sinceCancel.elapsed() < 1000 * timeFactor(), qPrintable(QString::number(sinceCancel.elapsed())));
}

// A folder the batch needs whose name a file holds: said as such, naming it,
// and the file stays as it was.
void TestSftpService::folderNameTakenByAFile_data()
{
    QTest::addColumn<QString>("taken"); // below the drop folder; empty: the drop folder itself
    QTest::newRow("the day folder") << "/2026-12-16";
    QTest::newRow("the drop folder, as --dir may name it") << "";
}

void TestSftpService::folderNameTakenByAFile()
{
    QFETCH(QString, taken);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString file = env.drop + taken;
    QVERIFY(TestSshd::writeUserFile(file, "someone's"));
    LocalFiles local;
    const QString message = failureOf(env.service->uploadFiles({local.add("a.txt", "a")}, ""));
    QVERIFY2(message.startsWith("Error al subir: Error SFTP: ")
                 && message.endsWith("\nNo se pudo crear la carpeta " + file
                                     + " en el servidor: existe, pero es un archivo, no una carpeta"),
             qPrintable(message));
    QCOMPARE(TestSshd::readUserFile(file), QByteArray("someone's"));
}

void TestSftpService::foldersThatAreLinks_data()
{
    QTest::addColumn<QString>("link");   // below the scratch folder
    QTest::addColumn<QString>("target"); // as the link holds it, relative to its folder
    QTest::addColumn<QString>("made");   // below the scratch folder: a folder, a file (ending in .txt) or nothing
    QTest::addColumn<QString>("landsIn"); // below the scratch folder; empty when the batch fails at the link
    QTest::newRow("day folder to a folder") << "/Drop/2026-12-16" << "../Otra" << "/Otra" << "/Otra";
    QTest::newRow("drop folder to a folder")
        << "/Drop" << "Real" << "/Real/2026-12-16" << "/Real/2026-12-16";
    QTest::newRow("day folder to a file") << "/Drop/2026-12-16" << "nota.txt" << "/Drop/nota.txt" << "";
    QTest::newRow("day folder to nothing") << "/Drop/2026-12-16" << "nada" << "" << "";
    QTest::newRow("drop folder to a file") << "/Drop" << "nota.txt" << "/nota.txt" << "";
}

// A drop or day folder that is a symbolic link to a folder is that folder; a
// link to anything else is told as a link.
void TestSftpService::foldersThatAreLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, made);
    QFETCH(QString, landsIn);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    QVERIFY(TestSshd::makeUserDir(env.scratch + link.section(u'/', 0, -2)));
    if (made.endsWith(".txt"))
        QVERIFY(TestSshd::writeUserFile(env.scratch + made, "someone's"));
    else if (!made.isEmpty())
        QVERIFY(TestSshd::makeUserDir(env.scratch + made));
    QCOMPARE(::symlink(QFile::encodeName(target).constData(),
                       QFile::encodeName(TestSshd::userPath(env.scratch + link)).constData()),
             0);
    LocalFiles local;
    if (!landsIn.isEmpty()) {
        QCOMPARE(names(await(env.service->uploadFiles({local.add("a.txt", "a")}, "nota"))),
                 QStringList({"a.txt", "nota_093005.txt"}));
        QCOMPARE(TestSshd::readUserFile(env.scratch + landsIn + "/a.txt"), QByteArray("a"));
        QVERIFY(QFileInfo(TestSshd::userPath(env.scratch + link)).isSymLink());
        // And the listing looks through the link as the batch did.
        QStringList listed;
        for (const RemoteFile &f : await(env.service->listRecent()))
            listed << f.name;
        listed.sort();
        QCOMPARE(listed, QStringList({"a.txt", "nota_093005.txt"}));
        return;
    }
    // A link that leads to no folder is listed as nothing.
    QVERIFY(await(env.service->listRecent()).isEmpty());
    const QString message = failureOf(env.service->uploadFiles({local.add("a.txt", "a")}, ""));
    QVERIFY2(message.startsWith("Error al subir: Error SFTP: ")
                 && message.endsWith("\nNo se pudo crear la carpeta " + env.scratch + link
                                     + " en el servidor: existe, pero es un enlace simbólico que no lleva a una carpeta"),
             qPrintable(message));
    if (!made.isEmpty())
        QCOMPARE(TestSshd::readUserFile(env.scratch + made), QByteArray("someone's"));
}

void TestSftpService::stalledListing()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", fixedClock({.stallTimeout = 2s})), qPrintable(env.sshd.errorString()));
    for (int i = 0; i < 50; ++i)
        QVERIFY(TestSshd::writeUserFile(QStringLiteral("%1/d%2/f.txt").arg(env.drop).arg(i), "x"));
    await(env.service->listRecent());
    QCoro::Task<QList<RemoteFile>> listing = env.service->listRecent();
    QVERIFY(env.sshd.pause());
    const QString message = listFailure(std::move(listing), env.sshd.port());
    env.sshd.resume();
    QCOMPARE(message, QStringLiteral("No se pudo leer la lista: el servidor dejó de responder\n"
                                     "127.0.0.1:%1 dejó de responder y se cortó la conexión")
                          .arg(env.sshd.port()));
}

// Nothing picked and a blank note: said before anything reaches the server.
void TestSftpService::nothingToUpload()
{
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    QVERIFY2(env.start("sftp"), qPrintable(env.server.errorString()));
    QCOMPARE(failureOf(env.service->uploadFiles({}, " \n\t ")), QStringLiteral("Elegí un archivo o escribí una nota"));
    QVERIFY(env.server.records("conn_open").isEmpty());
}

#include "test_sftp_service.moc"
