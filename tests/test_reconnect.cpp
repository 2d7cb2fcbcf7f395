// A batch whose connection is lost: it tries new ones and every file goes
// on where the server's bytes are known good, against real peers.
#include "await.h"
#include "drop_fixture.h"
#include "memory_secure_store.h"
#include "peers/fault_proxy.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "upload_helpers.h"
#include "drop/sftp_service.h"
#include "messages/user_message.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <limits>

#include <sys/stat.h>
#include <utime.h>

using namespace std::chrono_literals;

namespace {

// Short waits between tries, so a test spends its time on the transfer.
SftpServiceOptions quickRetries(SftpServiceOptions options = {})
{
    options = fixedClock(std::move(options));
    options.reconnectWaits = {20ms, 20ms, 20ms, 20ms, 20ms};
    return options;
}

// Every try told, as "attempt/tries".
struct Tries {
    QStringList told;
    UploadReconnecting callback()
    {
        return [this](int attempt, int tries) { told << QStringLiteral("%1/%2").arg(attempt).arg(tries); };
    }
};

const QString day = QStringLiteral("/2026-12-16/");

// The requests of one kind a recording server saw on one connection.
QList<QJsonObject> requestsOn(const TestServer &server, int conn, const QString &op)
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : server.records("sftp")) {
        if (r["conn"].toInt() == conn && r["op"].toString() == op)
            out << r;
    }
    return out;
}

QStringList temporaryFiles(const QStringList &names)
{
    return names.filter(QRegularExpression(QStringLiteral("^\\..*\\.part$")));
}

// What a batch may send in all when a connection is lost under it: the file,
// what was in flight and unanswered (the write window at most), and the
// piece read back; plus SSH's framing (under 1 %) and a few handshakes.
qint64 allowedUpstream(qint64 fileBytes)
{
    return (fileBytes + 4 * 1024 * 1024 + 64 * 1024) * 101 / 100 + 256 * 1024;
}

// sshd behind the fault proxy: the service connects through it.
struct ProxiedSshd {
    TestSshd sshd;
    FaultProxy proxy;
    QString drop;
    MemorySecureStore store;
    std::unique_ptr<SftpService> service;

    bool start(const QStringList &faults, SftpServiceOptions options)
    {
        if (!sshd.start() || !proxy.start(sshd.port(), faults))
            return false;
        drop = sshd.scratchDir() + QStringLiteral("/Drop");
        service = std::make_unique<SftpService>(
            VpsConfig(QStringLiteral("127.0.0.1"), proxy.port(), TestSshd::user(), TestSshd::password(), drop), store,
            std::move(options));
        return true;
    }
};

} // namespace

class TestReconnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cutMidFileContinuesWhereAcknowledged_data();
    void cutMidFileContinuesWhereAcknowledged();
    void connectionLostUnderALargeFile_data();
    void connectionLostUnderALargeFile();
    void hostKeyChangedOnReconnect_data();
    void hostKeyChangedOnReconnect();
    void endedBeforeSshStartsIsATry_data();
    void endedBeforeSshStartsIsATry();
    void sessionsKilledUnderManyFiles_data();
    void sessionsKilledUnderManyFiles();
    void temporaryFileAlteredDuringOutage_data();
    void temporaryFileAlteredDuringOutage();
    void localFileChangedDuringOutage();
    void publishDoneButItsAnswerLost_data();
    void publishDoneButItsAnswerLost();
    void serverGoneForGood();
    void serverSilentAfterLogin_data();
    void serverSilentAfterLogin();
    void cancelledDuringOutage();
    void continuedOnProftpd_data();
    void continuedOnProftpd();
    void cutUnderOutOfOrderWrites_data();
    void cutUnderOutOfOrderWrites();
};

void TestReconnect::cutMidFileContinuesWhereAcknowledged_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<qint64>("piece");
    QTest::newRow("no limits given, 16 KiB writes") << QStringList{} << qint64(16384);
    QTest::newRow("limits given, 64 KiB writes")
        << QStringList{"--limits", "262144,261120,261120,1000"} << qint64(65536);
}

void TestReconnect::cutMidFileContinuesWhereAcknowledged()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(qint64, piece);
    REQUIRE_TEST_SERVER();
    ServerDrop env;
    // The 40th WRITE is neither done nor answered, and the connection goes.
    QVERIFY2(env.start("sftp", QStringList{"--close-after-writes", "40"} + serverArgs, quickRetries()),
             qPrintable(env.server.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(3 * 1024 * 1024 + 123, 'r');
    Tries tries;
    QCOMPARE(names(await(env.service->uploadFiles({local.add("big.bin", bytes)}, "", {}, {}, tries.callback()))),
             QStringList{"big.bin"});
    QCOMPARE(env.server.readRootFile("Drop" + day + "big.bin"), bytes);
    QCOMPARE(tries.told, QStringList({"1/5", "0/5"}));
    QCOMPARE(temporaryFiles(rootNames(env.server, "Drop" + day)), QStringList{});

    const QList<QJsonObject> opens = env.server.records("conn_open");
    QCOMPARE(opens.size(), 2);
    const int second = opens.last()["conn"].toInt();
    // The same temporary file, opened again for reading and writing, never truncated or created.
    const QList<QJsonObject> firstOpens = requestsOn(env.server, opens.first()["conn"].toInt(), "OPEN");
    const QList<QJsonObject> reopened = requestsOn(env.server, second, "OPEN");
    QCOMPARE(reopened.size(), 1);
    QCOMPARE(reopened.first()["path"].toString(), firstOpens.first()["path"].toString());
    QCOMPARE(reopened.first()["pflags"].toInt(), 0x3);
    // The last piece before the resume point is read back, and writing goes on from there.
    const QList<QJsonObject> reads = requestsOn(env.server, second, "READ");
    const QList<QJsonObject> writes = requestsOn(env.server, second, "WRITE");
    QVERIFY(!reads.isEmpty() && !writes.isEmpty());
    const qint64 resumedAt = writes.first()["offset"].toInteger();
    QVERIFY2(resumedAt > 0, "the file started over");
    QCOMPARE(reads.first()["offset"].toInteger(), std::max<qint64>(0, resumedAt - 65536));
    QCOMPARE(reads.first()["offset"].toInteger() + reads.first()["length"].toInteger(), resumedAt);
    // Nothing acknowledged went again: at most the pieces unanswered when the connection went.
    // Both sessions wrote pieces of the size their limits give, the file's last one aside.
    qint64 written = 0;
    for (const QJsonObject &w : env.server.records("sftp")) {
        if (w["op"].toString() != "WRITE")
            continue;
        written += w["length"].toInteger();
        if (w["offset"].toInteger() + w["length"].toInteger() < bytes.size())
            QCOMPARE(w["length"].toInteger(), piece);
    }
    QVERIFY2(written <= bytes.size() + 4 * 1024 * 1024, qPrintable(QString::number(written)));
    QVERIFY2(resumedAt >= 39 * piece - 4 * 1024 * 1024, qPrintable(QString::number(resumedAt)));
}

void TestReconnect::connectionLostUnderALargeFile_data()
{
    QTest::addColumn<QString>("fault");
    // A reset from the network (a router, a proxy): the client hears of it at once.
    QTest::newRow("reset") << "--reset-after";
    // Nothing comes back any more: the keep-alive notices.
    QTest::newRow("silent") << "--silent-after";
}

void TestReconnect::connectionLostUnderALargeFile()
{
    REQUIRE_SSHD();
    QFETCH(QString, fault);
    if (!FaultProxy::available())
        QSKIP("no fault proxy");
    const qint64 size = 200 * 1024 * 1024;
    ProxiedSshd env;
    SftpServiceOptions options = quickRetries();
    options.keepAliveInterval = 300ms;
    options.handshakeTimeout = 5s;
    QVERIFY2(env.start({fault, QString::number(size * 6 / 10)}, options), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(size, 'L');
    Tries tries;
    QCOMPARE(names(await(env.service->uploadFiles({local.add("video.mp4", bytes)}, "", {}, {}, tries.callback()))),
             QStringList{"video.mp4"});
    QCOMPARE(env.proxy.faults().size(), 1);
    QCOMPARE(tries.told, QStringList({"1/5", "0/5"}));
    QVERIFY(TestSshd::readUserFile(env.drop + day + "video.mp4") == bytes);
    QCOMPARE(userNames(env.drop + day), QStringList{"video.mp4"});
    const FaultProxy::Stats stats = env.proxy.stats();
    QVERIFY(stats.valid());
    QCOMPARE(stats.connections, 2);
    QVERIFY2(stats.bytesUp <= allowedUpstream(size),
             qPrintable(QStringLiteral("%1 bytes sent for %2").arg(stats.bytesUp).arg(size)));
}

void TestReconnect::hostKeyChangedOnReconnect_data()
{
    QTest::addColumn<bool>("storeKeeps");
    QTest::newRow("key remembered") << true;
    // The key met first is held by the service even where the store could not keep it.
    QTest::newRow("store failed to keep it") << false;
}

void TestReconnect::hostKeyChangedOnReconnect()
{
    QFETCH(bool, storeKeeps);
    REQUIRE_TEST_SERVER();
    if (!FaultProxy::available())
        QSKIP("no fault proxy");
    // The server that answers after the cut is another one, with other keys.
    TestServer first, second;
    QTemporaryDir otherKeys;
    second.setHostKeyDir(otherKeys.path());
    QVERIFY2(first.start("sftp"), qPrintable(first.errorString()));
    QVERIFY2(second.start("sftp"), qPrintable(second.errorString()));
    FaultProxy proxy;
    QVERIFY(proxy.start(first.port(), {"--reset-after", "2000000"}));
    MemorySecureStore store;
    store.failWrites = !storeKeeps;
    SftpService service(VpsConfig("127.0.0.1", proxy.port(), first.user(), first.password(), "Drop"), store,
                        quickRetries());
    QStringList notKept;
    service.onHostKeyNotRemembered([&](std::exception_ptr failure) {
        notKept << userMessage(failure, {FailedStep::RememberingHostKey, "127.0.0.1", proxy.port()});
    });
    LocalFiles local;
    QStringList told;
    std::optional<HostKeyMismatch> mismatch;
    try {
        await(service.uploadFiles({local.add("big.bin", pattern(8 * 1024 * 1024, 'k'))}, "", {}, {},
                                  [&](int attempt, int tries) {
                                      told << QStringLiteral("%1/%2").arg(attempt).arg(tries);
                                      proxy.retarget(second.port());
                                  }));
        QFAIL("the batch went on with another host key");
    } catch (const SftpConnectionException &e) {
        mismatch = e.hostKeyMismatch;
    }
    // Stopped at once with what the user may review; nothing at all was sent to the other server.
    QCOMPARE(told, QStringList{"1/5"});
    QVERIFY(mismatch);
    QCOMPARE(mismatch->presented.fingerprint, second.fingerprint("ed25519"));
    QVERIFY(second.records("userauth").isEmpty());
    QVERIFY(second.records("sftp").isEmpty());
    if (storeKeeps) {
        QVERIFY(notKept.isEmpty());
    } else {
        QCOMPARE(notKept.size(), 1);
        QVERIFY2(notKept[0].startsWith(QStringLiteral("No se pudo guardar la clave de 127.0.0.1:%1: ").arg(proxy.port())),
                 qPrintable(notKept[0]));
    }
}

void TestReconnect::endedBeforeSshStartsIsATry_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("closed") << "close";
    QTest::newRow("reset") << "reset";
}

// A relay that restarts: the next connections are taken and ended before the
// server's first line. Each is a try like a refused one; the third gets through.
void TestReconnect::endedBeforeSshStartsIsATry()
{
    QFETCH(QString, how);
    REQUIRE_SSHD();
    if (!FaultProxy::available())
        QSKIP("no fault proxy");
    ProxiedSshd env;
    QVERIFY2(env.start({"--reset-after", "1500000", "--refuse-connections", "2", "--refuse-by", how},
                       quickRetries()),
             qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(4 * 1024 * 1024, 'c');
    Tries tries;
    QCOMPARE(names(await(env.service->uploadFiles({local.add("clip.bin", bytes)}, "", {}, {}, tries.callback()))),
             QStringList{"clip.bin"});
    // Tried on (never given up as a refused login), and the file went over
    // the connection after the two the relay ended.
    const QString told = tries.told.join(u' ');
    QVERIFY2(tries.told.size() >= 3 && tries.told.first() == "1/5" && tries.told.last() == "0/5", qPrintable(told));
    QVERIFY(TestSshd::readUserFile(env.drop + day + "clip.bin") == bytes);
    QCOMPARE(env.proxy.stats().connections, 4);
}

void TestReconnect::sessionsKilledUnderManyFiles_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("20 files of 300 KiB") << 20 << 300 * 1024;
    // More than go at once: the later ones are written on a second session.
    QTest::newRow("300 files of 20 KiB, on two sessions") << 300 << 20 * 1024;
}

void TestReconnect::sessionsKilledUnderManyFiles()
{
    QFETCH(int, count);
    QFETCH(int, size);
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    QStringList paths;
    QStringList expected;
    QList<QByteArray> contents;
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        contents << pattern(size + i * 977, char('a' + i % 26));
        const QString name = QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        paths << local.add(name, contents.last());
        expected << name;
        total += contents.last().size();
    }
    int cuts = 0;
    QList<qsizetype> landed;
    // What each file's reports said of it last, and the first that said too much.
    QHash<QString, qint64> fileSentLast;
    QString overshoot;
    Tries tries;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        paths, "nota",
        [&](qint64 sent, qint64, const QString &name, qint64 fileSent) {
            const qsizetype i = expected.indexOf(name);
            if (i >= 0 && (fileSent < 0 || fileSent > contents[i].size()) && overshoot.isEmpty())
                overshoot = name + QStringLiteral(": ") + QString::number(fileSent);
            fileSentLast[name] = fileSent;
            // Cut twice: at a third and at two thirds of the batch.
            if ((cuts == 0 && sent > total / 3) || (cuts == 1 && sent > 2 * total / 3)) {
                ++cuts;
                killSessions(env.sshd);
            }
        },
        [&](qsizetype index, const UploadedFile &) { landed << index; }, tries.callback()));
    QCOMPARE(cuts, 2);
    QCOMPARE(names(result), expected + QStringList{"nota_093005.txt"});
    // Each file's own count stays within the file and ends whole, cuts or not.
    QCOMPARE(overshoot, QString());
    for (int i = 0; i < count; ++i)
        QCOMPARE(fileSentLast.value(expected[i]), qint64(contents[i].size()));
    QList<qsizetype> inOrder;
    for (qsizetype i = 0; i <= count; ++i)
        inOrder << i;
    QCOMPARE(landed, inOrder);
    QCOMPARE(tries.told, QStringList({"1/5", "0/5", "1/5", "0/5"}));
    for (int i = 0; i < count; ++i)
        QCOMPARE(TestSshd::readUserFile(env.drop + day + expected[i]), contents[i]);
    if (count > 256) {
        // More SFTP sessions than logins: the second sessions were there.
        const QByteArray log = env.sshd.log();
        QVERIFY2(log.count("Starting session: subsystem 'sftp'") > log.count("Accepted password"), log.constData());
    }
    // Each file once, nothing left half-way.
    QCOMPARE(userNames(env.drop + day).join(", "), (expected + QStringList{"nota_093005.txt"}).join(", "));
}

void TestReconnect::temporaryFileAlteredDuringOutage_data()
{
    QTest::addColumn<QString>("alteration");
    QTest::newRow("other bytes") << "overwritten";
    QTest::newRow("cut short") << "truncated";
    QTest::newRow("grown") << "grown";
    QTest::newRow("removed") << "removed";
}

void TestReconnect::temporaryFileAlteredDuringOutage()
{
    REQUIRE_SSHD();
    QFETCH(QString, alteration);
    SshdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(24 * 1024 * 1024, 'x');
    bool cut = false;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        {local.add("big.bin", bytes)}, "", [&](qint64 sent, qint64, const QString &, qint64) {
            if (cut || sent < 8 * 1024 * 1024)
                return;
            cut = true;
            killSessions(env.sshd);
            // Someone else touches the temporary file before the next connection.
            const QStringList left = temporaryFiles(userNames(env.drop + day));
            QCOMPARE(left.size(), 1);
            const QString path = TestSshd::userPath(env.drop + day + left.first());
            QFile file(path);
            if (alteration == "removed") {
                QVERIFY(file.remove());
                return;
            }
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 size = file.size();
            if (alteration == "overwritten")
                file.write(QByteArray(size, 'X'));
            else if (alteration == "truncated")
                file.resize(size / 2);
            else if (alteration == "grown")
                file.resize(bytes.size() + 1);
        }));
    QVERIFY(cut);
    QCOMPARE(names(result), QStringList{"big.bin"});
    QCOMPARE(TestSshd::readUserFile(env.drop + day + "big.bin"), bytes);
    // The altered temporary file went too: one file, as picked.
    QCOMPARE(userNames(env.drop + day), QStringList{"big.bin"});
}

void TestReconnect::localFileChangedDuringOutage()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(1000, 'f');
    const QByteArray big = pattern(16 * 1024 * 1024, 'b');
    const QString firstPath = local.add("first.txt", first);
    const QString bigPath = local.add("big.bin", big);
    bool cut = false, firstLanded = false;
    const QString message = failureOf(
        env.service->uploadFiles(
            {firstPath, bigPath}, "",
            [&](qint64 sent, qint64, const QString &name, qint64) {
                if (cut || !firstLanded || name != "big.bin" || sent < 4 * 1024 * 1024)
                    return;
                cut = true;
                killSessions(env.sshd);
                // Edited in place meanwhile, same size: its time tells.
                QFile file(bigPath);
                QVERIFY(file.open(QIODevice::ReadWrite));
                file.write("edited");
                file.close();
                struct utimbuf times {};
                times.actime = times.modtime = time(nullptr) + 60;
                QCOMPARE(utime(QFile::encodeName(bigPath).constData(), &times), 0);
            },
            [&](qsizetype index, const UploadedFile &) { firstLanded = firstLanded || index == 0; }),
        env.sshd.port());
    QVERIFY(cut);
    QVERIFY2(message.startsWith("Error al subir: big.bin cambió mientras se leía; no se subió\n"), qPrintable(message));
    QCOMPARE(TestSshd::readUserFile(env.drop + day + "first.txt"), first);
    // What was sent of the changed file goes.
    QCOMPARE(userNames(env.drop + day), QStringList{"first.txt"});
}

void TestReconnect::publishDoneButItsAnswerLost_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    // A hard link made, its answer lost: both names show one file until the temporary one goes.
    QTest::newRow("hard link") << QStringList{"--close-after-publish", "2"};
    // version 3's RENAME done, its answer lost: only the final name is there.
    QTest::newRow("rename") << QStringList{"--no-extensions", "--close-after-publish", "2"};
    // The claim: the second file's posix-rename onto its claim done, its answer lost.
    QTest::newRow("claim") << QStringList{"--no-hardlinks", "--close-after-publish", "2"};
}

void TestReconnect::publishDoneButItsAnswerLost()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QStringList, serverArgs);
    ServerDrop env;
    QVERIFY2(env.start("sftp", serverArgs, quickRetries()), qPrintable(env.server.errorString()));
    LocalFiles local;
    QStringList told;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        {local.add("a.txt", "first"), local.add("b.txt", "second"), local.add("c.txt", "third")}, "", {},
        [&](qsizetype index, const UploadedFile &file) { told << QStringLiteral("%1 %2").arg(index).arg(file.name); }));
    QVERIFY2(env.server.waitForRecord([](const QJsonObject &r) {
        return r["type"].toString() == "sftp_fault" && r["kind"].toString() == "drop_after_publish";
    }), qPrintable(sftpOps(env.server).join("\n")));
    QCOMPARE(names(result), QStringList({"a.txt", "b.txt", "c.txt"}));
    // Told once each, in order; never published twice under another name.
    QCOMPARE(told, QStringList({"0 a.txt", "1 b.txt", "2 c.txt"}));
    QCOMPARE(rootNames(env.server, "Drop" + day).join(", "), QStringLiteral("a.txt, b.txt, c.txt"));
    QCOMPARE(env.server.readRootFile("Drop" + day + "b.txt"), QByteArray("second"));
    QCOMPARE(env.server.records("conn_open").size(), 2);
}

void TestReconnect::serverGoneForGood()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(1000, 'f');
    bool killed = false, firstLanded = false;
    Tries tries;
    const QString message = failureOf(
        env.service->uploadFiles(
            {local.add("first.txt", first), local.add("second.bin", pattern(32 * 1024 * 1024, 's'))}, "",
            [&](qint64 sent, qint64, const QString &name, qint64) {
                if (!killed && firstLanded && name == "second.bin" && sent > 2 * 1024 * 1024) {
                    killed = true;
                    env.sshd.kill();
                }
            },
            [&](qsizetype index, const UploadedFile &) { firstLanded = firstLanded || index == 0; },
            tries.callback()),
        env.sshd.port());
    QVERIFY(killed);
    // Every try made and told; then the batch fails with the cut, naming what landed.
    QCOMPARE(tries.told, QStringList({"1/5", "2/5", "3/5", "4/5", "5/5"}));
    QVERIFY2(message.startsWith(QStringLiteral("Error al subir: se cortó la conexión\nSe cortó la conexión con 127.0.0.1:%1")
                                    .arg(env.sshd.port())),
             qPrintable(message));
    QCOMPARE(TestSshd::readUserFile(env.drop + day + "first.txt"), first);
    QVERIFY(!TestSshd::userPathExists(env.drop + day + "second.bin"));
}

void TestReconnect::serverSilentAfterLogin_data()
{
    QTest::addColumn<int>("answered"); // requests answered on each connection
    QTest::addColumn<bool>("lands");
    // Every connection logs in and starts SFTP, then nothing is answered:
    // five tries, each on a session that took nothing, and the batch ends.
    QTest::newRow("never answers") << 0 << false;
    // Each connection takes a few more WRITEs before it stops answering: as
    // long as each one takes something new, the count starts again.
    QTest::newRow("answers a few each time") << 20 << true;
}

void TestReconnect::serverSilentAfterLogin()
{
    REQUIRE_TEST_SERVER();
    QFETCH(int, answered);
    QFETCH(bool, lands);
    ServerDrop env;
    SftpServiceOptions options = quickRetries();
    options.stallTimeout = 1500ms;
    QVERIFY2(env.start("sftp", {"--silent-after-requests", QString::number(answered)}, options),
             qPrintable(env.server.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(2 * 1024 * 1024, 'h');
    const QString path = local.add("big.bin", bytes);
    Tries tries;
    if (!lands) {
        // A batch that would try for ever is stopped, to fail here rather than hang.
        const UploadReconnecting told = [&, callback = tries.callback()](int attempt, int of) {
            callback(attempt, of);
            if (tries.told.size() > 12)
                env.service->cancelUpload();
        };
        const QString message = failureOf(env.service->uploadFiles({path}, "", {}, {}, told), env.server.port());
        QCOMPARE(tries.told, QStringList({"1/5", "0/5", "2/5", "0/5", "3/5", "0/5", "4/5", "0/5", "5/5", "0/5"}));
        // As a stall ends a batch.
        QCOMPARE(message, QStringLiteral("Error al subir: el servidor dejó de responder\n"
                                         "127.0.0.1:%1 dejó de responder y se cortó la conexión")
                              .arg(env.server.port()));
        QCOMPARE(env.server.records("conn_open").size(), 6);
        return;
    }
    QCOMPARE(names(await(env.service->uploadFiles({path}, "", {}, {}, tries.callback()))), QStringList{"big.bin"});
    QCOMPARE(env.server.readRootFile("Drop" + day + "big.bin"), bytes);
    const qsizetype connections = env.server.records("conn_open").size();
    QVERIFY2(connections > 6, qPrintable(QString::number(connections)));
    QCOMPARE(tries.told.size(), 2 * (connections - 1));
    QCOMPARE(QSet<QString>(tries.told.begin(), tries.told.end()), QSet<QString>({"1/5", "0/5"}));
}

// "Cancelar" while the connection is lost: nothing to remove them on, so the
// temporary files wait for the next session, which removes them whatever it
// was opened for (here a listing); what landed stays, and the files can be
// sent again.
void TestReconnect::cancelledDuringOutage()
{
    REQUIRE_SSHD();
    SshdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.sshd.errorString()));
    LocalFiles local;
    const QByteArray first = pattern(1000, 'f');
    const QByteArray big = pattern(16 * 1024 * 1024, 'b');
    const QStringList paths = {local.add("first.txt", first), local.add("big.bin", big),
                               local.add("other.bin", pattern(8 * 1024 * 1024, 'o'))};
    bool cut = false, firstLanded = false;
    QStringList leftDuringOutage;
    Tries tries;
    bool cancelled = false;
    try {
        await(env.service->uploadFiles(
            paths, "una nota",
            [&](qint64 sent, qint64, const QString &, qint64) {
                if (cut || !firstLanded || sent < 4 * 1024 * 1024)
                    return;
                cut = true;
                killSessions(env.sshd);
            },
            [&](qsizetype index, const UploadedFile &) { firstLanded = firstLanded || index == 0; },
            [&](int attempt, int of) {
                tries.told << QStringLiteral("%1/%2").arg(attempt).arg(of);
                if (attempt == 1) {
                    leftDuringOutage = temporaryFiles(userNames(env.drop + day));
                    QTimer::singleShot(0, [&] { env.service->cancelUpload(); });
                }
            }));
    } catch (const UploadCancelled &) {
        cancelled = true;
    }
    QVERIFY(cut);
    QVERIFY(cancelled);
    QCOMPARE(tries.told, QStringList{"1/5"});
    // Both large files' at least (the note's too, if it was still on its way).
    QCOMPARE(leftDuringOutage.filter(QRegularExpression(QStringLiteral("^\\.(big|other)\\.bin\\."))).size(), 2);
    QCOMPARE(temporaryFiles(userNames(env.drop + day)), leftDuringOutage);

    QVERIFY(!await(env.service->listRecent()).isEmpty());
    QTRY_COMPARE(temporaryFiles(userNames(env.drop + day)), QStringList());
    QCOMPARE(TestSshd::readUserFile(env.drop + day + "first.txt"), first);
    QVERIFY(!TestSshd::userPathExists(env.drop + day + "big.bin"));
    QVERIFY(!TestSshd::userPathExists(env.drop + day + "other.bin"));

    // The large file again: sent whole under its own name.
    QCOMPARE(names(await(env.service->uploadFiles({paths[1]}, ""))), QStringList{"big.bin"});
    QVERIFY(TestSshd::readUserFile(env.drop + day + "big.bin") == big);
}

namespace {

// The WRITEs a recording server saw, with the file each one's handle names
// and whether it was done (answered OK).
struct SeenWrites {
    struct Write {
        int conn;
        qint64 id;
        QString path;
        qint64 offset;
        qint64 length;
        bool done;
    };
    QList<Write> writes; // as they arrived

    explicit SeenWrites(const TestServer &server)
    {
        using Key = QPair<int, qint64>; // connection, request id
        QHash<Key, QString> opens;
        QHash<QPair<int, QString>, QString> handles;
        QHash<Key, qsizetype> written;
        for (const QJsonObject &r : server.records()) {
            const int conn = r["conn"].toInt();
            const Key key{conn, r["id"].toInteger()};
            if (r["type"].toString() == "sftp") {
                if (r["op"].toString() == "OPEN") {
                    opens.insert(key, r["path"].toString());
                } else if (r["op"].toString() == "WRITE") {
                    written.insert(key, writes.size());
                    writes.append({conn, key.second, handles.value({conn, r["handle"].toString()}), r["offset"].toInteger(),
                                   r["length"].toInteger(), false});
                }
            } else if (r["type"].toString() == "sftp_reply") {
                if (r["reply"].toString() == "HANDLE" && opens.contains(key))
                    handles.insert({conn, r["handle"].toString()}, opens.value(key));
                else if (r["reply"].toString() == "STATUS" && r["code"].toInt() == 0 && written.contains(key))
                    writes[written.value(key)].done = true;
            }
        }
    }

    const Write *byId(int conn, qint64 id) const
    {
        for (const Write &w : writes) {
            if (w.conn == conn && w.id == id)
                return &w;
        }
        return nullptr;
    }

    // The first WRITE to path on conn; nullptr when there was none.
    const Write *firstOn(int conn, const QString &path) const
    {
        for (const Write &w : writes) {
            if (w.conn == conn && w.path == path)
                return &w;
        }
        return nullptr;
    }

    // Whether something of path at or above offset was done on conn.
    bool doneFrom(int conn, const QString &path, qint64 offset) const
    {
        return std::any_of(writes.begin(), writes.end(), [&](const Write &w) {
            return w.conn == conn && w.path == path && w.done && w.offset >= offset;
        });
    }

    // Whether every byte of path below end was written by connections before conn.
    bool writtenBelow(const QString &path, int conn, qint64 end) const
    {
        QList<QPair<qint64, qint64>> ranges;
        for (const Write &w : writes) {
            if (w.conn < conn && w.path == path && w.done)
                ranges.append({w.offset, w.offset + w.length});
        }
        std::sort(ranges.begin(), ranges.end());
        qint64 reached = 0;
        for (const auto &[from, to] : ranges) {
            if (from > reached)
                break;
            reached = std::max(reached, to);
        }
        return reached >= end;
    }
};

QList<QJsonObject> faultsOf(const TestServer &server, const QString &kind)
{
    QList<QJsonObject> out;
    for (const QJsonObject &r : server.records("sftp_fault")) {
        if (r["kind"].toString() == kind)
            out << r;
    }
    return out;
}

} // namespace

void TestReconnect::cutUnderOutOfOrderWrites_data()
{
    QTest::addColumn<QString>("cuts");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("once") << "60" << QStringList({"1/5", "0/5"});
    QTest::newRow("twice") << "60,200" << QStringList({"1/5", "0/5", "1/5", "0/5"});
}

void TestReconnect::cutUnderOutOfOrderWrites()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, cuts);
    QFETCH(QStringList, told);
    ServerDrop env;
    // WRITEs are done and answered in another order than they came; a cut
    // takes those still held with it, leaving holes in the temporary file.
    QVERIFY2(env.start("sftp", {"--out-of-order", "--seed", "7", "--close-after-writes", cuts}, quickRetries()),
             qPrintable(env.server.errorString()));
    LocalFiles local;
    QStringList paths, expected;
    QList<QByteArray> contents;
    contents << pattern(5 * 1024 * 1024 + 321, 'o');
    paths << local.add("big.bin", contents.last());
    expected << "big.bin";
    for (int i = 0; i < 3; ++i) {
        contents << pattern(90 * 1024 + i * 4099, char('a' + i));
        expected << QStringLiteral("small%1.bin").arg(i);
        paths << local.add(expected.last(), contents.last());
    }
    Tries tries;
    QCOMPARE(names(await(env.service->uploadFiles(paths, "", {}, {}, tries.callback()))), expected);
    QCOMPARE(tries.told, told);
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(env.server.readRootFile("Drop" + day + expected[i]), contents[i]);
    QStringList sorted = expected;
    sorted.sort();
    QCOMPARE(rootNames(env.server, "Drop" + day), sorted);
    QVERIFY(!faultsOf(env.server, "out_of_order").isEmpty());

    const SeenWrites seen(env.server);
    const QList<QJsonObject> drops = faultsOf(env.server, "drop");
    QCOMPARE(drops.size(), cuts.count(',') + 1);
    qint64 lastResume = 0;
    for (const QJsonObject &drop : drops) {
        const int conn = drop["conn"].toInt();
        const QJsonArray held = drop["held"].toArray();
        QVERIFY2(!held.isEmpty(), "nothing was held at the cut");
        // The cut fell in the large file: every WRITE held is of its temporary file.
        QString temporary;
        qint64 lowestHeld = std::numeric_limits<qint64>::max();
        for (const QJsonValue &h : held) {
            const SeenWrites::Write *w = seen.byId(conn, h.toObject()["id"].toInteger());
            QVERIFY(w && !w->done);
            QVERIFY(temporary.isEmpty() || temporary == w->path);
            temporary = w->path;
            lowestHeld = std::min(lowestHeld, w->offset);
        }
        QVERIFY2(temporary.endsWith(".part") && temporary.contains("/.big.bin."), qPrintable(temporary));
        // A hole: something above the lowest WRITE held was done before the cut.
        QVERIFY2(seen.doneFrom(conn, temporary, lowestHeld + 1),
                 qPrintable(QStringLiteral("no WRITE above %1 was done").arg(lowestHeld)));
        // The next connection goes on with the same file, where every byte
        // below was written: at the hole at the latest, never past it.
        const SeenWrites::Write *resumed = seen.firstOn(conn + 1, temporary);
        QVERIFY2(resumed, "the temporary file was not written again");
        QVERIFY2(resumed->offset > lastResume, qPrintable(QString::number(resumed->offset)));
        QVERIFY2(resumed->offset <= lowestHeld,
                 qPrintable(QStringLiteral("resumed at %1, past the hole at %2").arg(resumed->offset).arg(lowestHeld)));
        QVERIFY2(seen.writtenBelow(temporary, conn + 1, resumed->offset),
                 qPrintable(QStringLiteral("a hole below %1").arg(resumed->offset)));
        // What is read back before going on lies below it too.
        const QList<QJsonObject> reads = requestsOn(env.server, conn + 1, "READ");
        QVERIFY(!reads.isEmpty());
        QCOMPARE(reads.first()["offset"].toInteger(), std::max<qint64>(0, resumed->offset - 65536));
        lastResume = resumed->offset;
    }
}

void TestReconnect::continuedOnProftpd_data()
{
    QTest::addColumn<bool>("changedInTheMiddle");
    QTest::newRow("untouched") << false;
    // Far from the piece read back: only its hash of the whole file shows it.
    QTest::newRow("changed in the middle") << true;
}

void TestReconnect::continuedOnProftpd()
{
    REQUIRE_PROFTPD();
    QFETCH(bool, changedInTheMiddle);
    ProftpdDrop env;
    QVERIFY2(env.start("/Drop", quickRetries()), qPrintable(env.proftpd.errorString()));
    LocalFiles local;
    const QByteArray bytes = pattern(24 * 1024 * 1024, 'p');
    bool cut = false;
    Tries tries;
    const QList<UploadedFile> result = await(env.service->uploadFiles(
        {local.add("big.bin", bytes)}, "",
        [&](qint64 sent, qint64, const QString &, qint64) {
            if (cut || sent < 12 * 1024 * 1024)
                return;
            cut = true;
            killSessionsOf(env.proftpd.pid());
            if (!changedInTheMiddle)
                return;
            const QStringList left = temporaryFiles(userNames(env.drop + day));
            QCOMPARE(left.size(), 1);
            QFile file(TestSshd::userPath(env.drop + day + left.first()));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(1024 * 1024));
            file.write(QByteArray(4096, 'X'));
        },
        {}, tries.callback()));
    QVERIFY(cut);
    QCOMPARE(tries.told, QStringList({"1/5", "0/5"}));
    QCOMPARE(names(result), QStringList{"big.bin"});
    QVERIFY(TestSshd::readUserFile(env.drop + day + "big.bin") == bytes);
    QCOMPARE(userNames(env.drop + day), QStringList{"big.bin"});
}

QTEST_GUILESS_MAIN(TestReconnect)
#include "test_reconnect.moc"
