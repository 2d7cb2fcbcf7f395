// The client against a server that breaks the protocol on purpose (the
// hostile scenarios of tests/server/test_server.py): each case must end in a
// clear failure of the right kind, promptly, without a crash or a huge
// allocation.
#include "await.h"
#include "memory_secure_store.h"
#include "peer_profiles.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "drop/sftp_service.h"
#include "messages/user_message.h"
#include "sftp_service_probe.h"
#include "ssh/channel.h"
#include "ssh/client.h"
#include "base/errors.h"
#include "sftp/sftp_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

namespace {

const QDateTime fixedNow(QDate(2026, 12, 16), QTime(9, 30, 5));
const QString drop = QStringLiteral("Drop");

// Peak virtual size of this process: an allocation sized from a hostile
// length shows here even if its pages are never touched.
qint64 vmPeakKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmPeak:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Closes through the object's own path if the client's deadlines fail, so a
// hang shows as a failed check instead of a stuck suite.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds after, std::function<void()> stop)
    {
        _timer.setSingleShot(true);
        QObject::connect(&_timer, &QTimer::timeout, [this, stop] {
            fired = true;
            stop();
        });
        _timer.start(after);
    }
    bool fired = false;

private:
    QTimer _timer;
};

ssh::ClientOptions options(const QString &user, const QString &password, bool *asked = nullptr)
{
    ssh::ClientOptions o;
    o.user = user;
    o.password = [password] { return password; };
    o.hostKeyCheck = [asked](const QString &, const QString &) {
        if (asked)
            *asked = true;
        return std::nullopt;
    };
    o.handshakeTimeout = 10s;
    return o;
}

// "Kind: message" of whatever the task threw, the narrowest kind first.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const SftpConnectionException &e) {
        return QStringLiteral("SftpConnectionException: ") + userMessage(std::current_exception(), {FailedStep::Connecting});
    } catch (const SftpProtocolError &e) {
        return QStringLiteral("SftpProtocolError: ") + e.message();
    } catch (const SftpStatusError &e) {
        return QStringLiteral("SftpStatusError: ") + e.message();
    } catch (const ProtocolError &e) {
        return QStringLiteral("ProtocolError: ") + e.message();
    } catch (const ConnectionClosed &e) {
        return QStringLiteral("ConnectionClosed: ") + e.message();
    } catch (const Error &e) {
        return QStringLiteral("Error: ") + e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromStdString(e.what());
    }
    return QStringLiteral("no failure");
}

bool matches(const QString &text, const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption).match(text).hasMatch();
}

QString writeLocal(QTemporaryDir &dir, const QString &name, qsizetype size)
{
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write a local test file");
    QByteArray chunk(64 * 1024, 'h');
    for (qsizetype left = size; left > 0; left -= chunk.size())
        f.write(chunk.constData(), std::min(left, chunk.size()));
    return f.fileName();
}

} // namespace

class TestHostileServer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void handshakeFaults_data();
    void handshakeFaults();
    void overlongChannelOpenFailure();
    void sftpFaults_data();
    void sftpFaults();
    void serviceRecoversAfterSftpFault_data();
    void serviceRecoversAfterSftpFault();
    void floods_data();
    void floods();
    void endlessListings_data();
    void endlessListings();
    void serverStopsReading();
};

void TestHostileServer::handshakeFaults_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("reason");     // pattern the close reason must match
    QTest::addColumn<bool>("asksHostKey");   // the fault comes after the host key was proven

    const QString etm = "hmac-sha2-256-etm@openssh.com";
    const QString plain = "hmac-sha2-256";
    const QString length = "packet length";
    const QString badLength = "bad packet length";
    const QString padding = "bad padding length";
    const QString overrun = "string length exceeds packet";

    auto packet = [&](const char *name, const QString &at, QStringList more, const QString &reason) {
        QTest::newRow(name) << "bad-packet" << (QStringList{"--corrupt-at", at} + more) << reason
                            << (at == "encrypted");
    };
    // 2^31 fails the block-size check; 2^31 - 4 (aligned) reaches the size limit.
    // 2^31 fails the block-size check; 2^31 - 4 (aligned) reaches the size limit.
    packet("length 2^31 in the clear", "kexinit", {"--packet-length", "2147483648"}, length);
    packet("length 2^31-4 in the clear", "kexinit", {"--packet-length", "2147483644"}, badLength);
    packet("length 2^31 encrypted", "encrypted", {"--packet-length", "2147483648", "--macs", plain}, length);
    packet("length 2^31-4 encrypted", "encrypted", {"--packet-length", "2147483644", "--macs", plain}, badLength);
    // With EtM the length is in the clear and 2^31 itself is aligned.
    packet("length 2^31 encrypted etm", "encrypted", {"--packet-length", "2147483648", "--macs", etm}, badLength);
    packet("length 4 encrypted", "encrypted", {"--packet-length", "4", "--macs", plain}, length);
    packet("zero padding in the clear", "kexinit", {"--padding", "0"}, padding);
    packet("padding 3 in the clear", "kexinit", {"--padding", "3"}, padding);
    packet("zero padding encrypted", "encrypted", {"--padding", "0", "--macs", plain}, padding);
    packet("padding 3 encrypted etm", "encrypted", {"--padding", "3", "--macs", etm}, padding);
    packet("padding past the packet", "encrypted", {"--padding", "255", "--macs", plain}, padding);

    // The relay flips one bit of the first encrypted packets of a normal server.
    QTest::newRow("wrong MAC") << "flip-bit-relay" << QStringList{"--macs", plain} << "MAC" << true;
    QTest::newRow("wrong MAC etm") << "flip-bit-relay" << QStringList{"--macs", etm} << "MAC" << true;

    auto names = [](const char *name, const QString &field, const QString &what) {
        QTest::newRow(name) << "bad-kexinit" << QStringList{"--kexinit-names", field}
                            << "no common " + what + " algorithm" << false;
    };
    names("no common kex", "kex=x@corvane.test", "key exchange");
    names("only the strict-kex marker", "kex=kex-strict-s-v00@openssh.com", "key exchange");
    names("no common host key", "hostkey=x@corvane.test", "host key");
    names("no common cipher", "enc=chacha20-poly1305@openssh.com", "cipher");
    names("no common cipher one way", "enc_sc=chacha20-poly1305@openssh.com", "cipher");
    names("no common MAC", "mac=umac-64@openssh.com", "MAC");
    names("no common compression", "comp=zlib", "compression");
    QTest::newRow("first name-list past the end") << "bad-kexinit" << QStringList{"--kexinit-overrun", "kex"}
                                                  << overrun << false;
    QTest::newRow("last name-list past the end") << "bad-kexinit" << QStringList{"--kexinit-overrun", "lang_sc"}
                                                 << overrun << false;
    QTest::newRow("name-list length 2^32-1") << "bad-kexinit"
                                             << QStringList{"--kexinit-overrun", "enc_cs", "--overrun-length",
                                                            "4294967295"}
                                             << overrun << false;

    auto value = [](const char *name, const QString &kex, const QString &v, const QString &reason) {
        QTest::newRow(name) << "bad-kex-reply" << QStringList{"--kex-algs", kex, "--server-value", v} << reason
                            << false;
    };
    const QString x25519 = "curve25519-sha256";
    const QString zeroSecret = "key agreement failed|shared secret is zero";
    value("x25519 all-zero point", x25519, "x25519-zero", zeroSecret);
    value("x25519 low-order point u=1", x25519, "x25519-one", zeroSecret);
    value("x25519 short value", x25519, "short", "invalid server curve25519 key");
    value("nistp256 point off the curve", "ecdh-sha2-nistp256", "off-curve", "invalid server ECDH point");
    value("nistp256 short point", "ecdh-sha2-nistp256", "short", "invalid server ECDH point");
    value("nistp521 point off the curve", "ecdh-sha2-nistp521", "off-curve", "invalid server ECDH point");
    const QString group14 = "diffie-hellman-group14-sha256";
    const QString range = "server DH value out of range";
    value("DH f = 0", group14, "f-zero", range);
    value("DH f = 1", group14, "f-one", range);
    value("DH f = p-1", group14, "f-p-minus-1", range);
    value("DH f = p", group14, "f-p", range);
    value("DH group exchange f = 1", "diffie-hellman-group-exchange-sha256", "f-one", range);
    value("DH group exchange f = p-1", "diffie-hellman-group-exchange-sha256", "f-p-minus-1", range);

    auto signature = [](const char *name, const QString &keyType, const QString &how) {
        QTest::newRow(name) << "bad-kex-reply" << QStringList{"--host-key-types", keyType, "--bad-signature", how}
                            << "host key signature does not verify" << false;
    };
    signature("ed25519 signature flipped", "ed25519", "flip");
    signature("ed25519 signature of other data", "ed25519", "wrong-data");
    signature("ecdsa signature flipped", "ecdsa", "flip");
    signature("rsa signature flipped", "rsa", "flip");
    signature("rsa signature of other data", "rsa", "wrong-data");

    QTest::newRow("DISCONNECT text past the end") << "bad-string" << QStringList{"--bad-string-in", "disconnect"}
                                                  << overrun << true;
    QTest::newRow("DISCONNECT text length 2^32-1")
        << "bad-string" << QStringList{"--bad-string-in", "disconnect", "--bad-string-length", "4294967295"}
        << overrun << true;
}

void TestHostileServer::handshakeFaults()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QFETCH(bool, asksHostKey);

    TestServer backend, server;
    if (scenario == "flip-bit-relay") {
        QVERIFY2(backend.start("normal", args), qPrintable(backend.errorString()));
        QVERIFY2(server.start(scenario, {"--target-port", QString::number(backend.port()), "--after-newkeys", "40"}),
                 qPrintable(server.errorString()));
    } else {
        QVERIFY2(server.start(scenario, args), qPrintable(server.errorString()));
    }

    const qint64 peakBefore = vmPeakKiB();
    bool asked = false;
    QElapsedTimer timer;
    timer.start();
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(),
                                             options(TestServer::defaultUser(), TestServer::defaultPassword(), &asked)));
    Watchdog watchdog(20s, [&] { client->close(); });
    const QString failure = failureOf(client->authenticated());
    const qint64 elapsed = timer.elapsed();

    QVERIFY2(!watchdog.fired, "the client's own handshake deadline did not end it");
    QVERIFY2(failure.startsWith("Error: Authentication aborted: "), qPrintable(failure));
    QVERIFY(!client->isOpen());
    QVERIFY2(matches(client->transport().end().detail, reason), qPrintable(client->transport().end().detail));
    // Ended by the fault itself, long before the handshake deadline.
    QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
    QCOMPARE(asked, asksHostKey);
    const qint64 grown = vmPeakKiB() - peakBefore;
    QVERIFY2(grown < 256 * 1024, qPrintable(QStringLiteral("peak virtual size grew by %1 KiB").arg(grown)));
    // The server really misbehaved.
    QVERIFY(server.waitForRecord(scenario == "flip-bit-relay" ? "flip" : "hostile"));
}

void TestHostileServer::overlongChannelOpenFailure()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("bad-string", {"--bad-string-in", "channel-open-failure"}), qPrintable(server.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(),
                                             options(server.user(), server.password())));
    await(client->authenticated());
    Watchdog watchdog(20s, [&] { client->close(); });
    const QString failure = failureOf(client->openSession());
    QVERIFY(!watchdog.fired);
    QVERIFY2(failure.startsWith("ConnectionClosed: "), qPrintable(failure));
    QVERIFY(!client->isOpen());
    QVERIFY2(client->transport().end().detail.contains("string length exceeds packet"), qPrintable(client->transport().end().detail));
    QVERIFY(server.waitForRecord("hostile"));
}

void TestHostileServer::sftpFaults_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("upload");         // else a listing
    QTest::addColumn<QString>("kind");        // pattern for the kind failureOf() names
    QTest::addColumn<QString>("message");     // pattern for the text
    QTest::addColumn<QString>("knownBug");    // why the kind is known to be wrong, or empty

    const QString malformed = "SFTP protocol error: (malformed NAME reply|directory listing too long)";
    const QString unknownId = "SFTP protocol error: reply to an unknown request";
    auto row = [](const char *name, const QString &scenario, const QStringList &args, bool upload,
                  const QString &kind, const QString &message, const QString &knownBug = {}) {
        QTest::newRow(name) << scenario << args << upload << kind << message << knownBug;
    };
    row("NAME claims 2^31 entries, listing", "sftp-hostile", {"--sftp-fault", "name-count"}, false,
        "SftpProtocolError", malformed);
    row("NAME claims 2^31 entries, upload", "sftp-hostile", {"--sftp-fault", "name-count"}, true,
        "SftpProtocolError", malformed);
    row("NAME claims 2^32-1 entries, listing", "sftp-hostile",
        {"--sftp-fault", "name-count", "--name-count", "4294967295"}, false, "SftpProtocolError", malformed);
    row("reply to an id never sent, listing", "sftp-hostile", {"--sftp-fault", "unknown-id"}, false,
        "SftpProtocolError", unknownId);
    row("reply to an id never sent, mid upload", "sftp-hostile", {"--sftp-fault", "unknown-id", "--fault-reply", "10"},
        true, "SftpProtocolError", unknownId);
    row("extra reply to an id never sent", "sftp-hostile", {"--sftp-fault", "extra-reply"}, true,
        "SftpProtocolError", unknownId);
    row("SFTP packet length 2^31", "sftp-hostile", {"--sftp-fault", "packet-length"}, false, "SftpProtocolError",
        "SFTP protocol error: bad packet length");
    row("never sends VERSION", "sftp-silent", {}, false, "SftpProtocolError",
        "did not start the sftp subsystem in time");
    row("window never adjusted mid upload", "window-stop", {"--window", "131072", "--stop-window-after", "262144"},
        true, "ConnectionClosed", "stopped answering");
    // Replies that are each valid, again and again, would be held entry by entry.
    const QString longName = "SFTP protocol error: file name too long";
    const QString extended = "SFTP protocol error: too many extended attributes";
    row("every NAME a 1 MB name, listing", "sftp-hostile", {"--sftp-fault", "huge-name"}, false, "SftpProtocolError",
        longName);
    row("every NAME a 1 MB name, upload", "sftp-hostile", {"--sftp-fault", "huge-name"}, true, "SftpProtocolError",
        longName);
    row("every NAME 130000 extended pairs, listing", "sftp-hostile", {"--sftp-fault", "huge-extended"}, false,
        "SftpProtocolError", extended);
    row("every NAME 130000 extended pairs, upload", "sftp-hostile", {"--sftp-fault", "huge-extended"}, true,
        "SftpProtocolError", extended);
    // The day folder's names must all be known: a folder that never ends fails at the limit.
    row("day folder never ends, upload", "sftp-hostile", {"--sftp-fault", "name-flood"}, true, "SftpProtocolError",
        "SFTP protocol error: directory listing too long");
    row("file handle of 1 MB, upload", "sftp-hostile", {"--sftp-fault", "huge-handle"}, true, "SftpProtocolError",
        "SFTP protocol error: handle too long");
}

void TestHostileServer::sftpFaults()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    QFETCH(QStringList, args);
    QFETCH(bool, upload);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(QString, knownBug);

    TestServer server;
    QVERIFY2(server.start(scenario, args), qPrintable(server.errorString()));
    if (!server.root().isEmpty()) {
        // Something to list, so a listing reads a NAME reply.
        QVERIFY(QDir().mkpath(server.rootPath(drop + "/2026-12-16")));
        QFile f(server.rootPath(drop + "/2026-12-16/old.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    MemorySecureStore store;
    SftpService service(profileFor(server, drop), store,
                        {.clock = [] { return fixedNow; }, .handshakeTimeout = 10s, .sftpStartTimeout = 1s,
                         .stallTimeout = 2s, .reconnectWaits = {}});
    QTemporaryDir local;
    const QString big = writeLocal(local, "big.bin", 8 * 1024 * 1024);

    const qint64 peakBefore = vmPeakKiB();
    QElapsedTimer timer;
    timer.start();
    Watchdog watchdog(30s, [&] { await(service.close()); });
    const QString failure = upload ? failureOf(service.uploadFiles({big}, "")) : failureOf(service.listRecent());
    const qint64 elapsed = timer.elapsed();

    QVERIFY2(!watchdog.fired, "no deadline of the client ended it");
    const qsizetype colon = failure.indexOf(": ");
    QVERIFY2(colon > 0 && matches(failure.mid(colon + 2), message), qPrintable(failure));
    QVERIFY2(elapsed < 15000, qPrintable(QString::number(elapsed)));
    const qint64 grown = vmPeakKiB() - peakBefore;
    QVERIFY2(grown < 256 * 1024, qPrintable(QStringLiteral("peak virtual size grew by %1 KiB").arg(grown)));
    if (scenario != "sftp-silent")
        QVERIFY(server.waitForRecord("hostile"));
    if (scenario == "window-stop") {
        // Failed by the stall deadline, counted from the last answer.
        const QJsonObject stop = server.records("hostile").first();
        QVERIFY2(stop["received"].toInt() >= 262144, qPrintable(QString::number(stop["received"].toInt())));
        QVERIFY2(elapsed >= 1500, qPrintable(QString::number(elapsed)));
        QVERIFY(!SftpServiceProbe::isOpen(service));
    }
    if (!knownBug.isEmpty())
        QEXPECT_FAIL("", qPrintable(knownBug), Continue);
    QVERIFY2(matches(failure.left(colon), "^(" + kind + ")$"), qPrintable(failure));
}

void TestHostileServer::serviceRecoversAfterSftpFault_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("expectFail"); // why the client is known to fail this, or empty

    // Only the first connection misbehaves; the batch does not reconnect by itself here.
    QTest::newRow("NAME claims 2^31 entries") << QStringList{"sftp-hostile", "--sftp-fault", "name-count"} << "";
    QTest::newRow("reply to an id never sent") << QStringList{"sftp-hostile", "--sftp-fault", "unknown-id"} << "";
    QTest::newRow("never sends VERSION") << QStringList{"sftp-hostile", "--sftp-fault", "no-version"} << "";
    QTest::newRow("window never adjusted")
        << QStringList{"window-stop", "--window", "131072", "--stop-window-after", "262144"} << "";
}

void TestHostileServer::serviceRecoversAfterSftpFault()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QStringList, args);
    QFETCH(QString, expectFail);

    TestServer server;
    QVERIFY2(server.start(args.first(), args.mid(1) + QStringList{"--fault-conns", "1"}),
             qPrintable(server.errorString()));
    MemorySecureStore store;
    SftpService service(profileFor(server, drop), store,
                        {.clock = [] { return fixedNow; }, .sftpStartTimeout = 1s, .stallTimeout = 2s,
                         .reconnectWaits = {}});
    QTemporaryDir local;
    const QString big = writeLocal(local, "big.bin", 4 * 1024 * 1024);
    Watchdog watchdog(60s, [&] { await(service.close()); });

    const QString first = failureOf(service.uploadFiles({big}, ""));
    QVERIFY2(first != "no failure", "the first connection should have failed");
    QVERIFY(server.waitForRecord("hostile"));
    // The server behaves now; the next batch goes through.
    const QString second = failureOf(service.uploadFiles({big}, ""));
    QVERIFY(!watchdog.fired);
    if (!expectFail.isEmpty())
        QEXPECT_FAIL("", qPrintable(expectFail), Continue);
    QVERIFY2(second == "no failure", qPrintable("first: " + first + "; second: " + second));
    if (second == "no failure") {
        // A partial file of the first batch keeps its name; the second batch writes beside it.
        const QString day = drop + "/2026-12-16/";
        const QString name = QFile::exists(server.rootPath(day + "big_1.bin")) ? "big_1.bin" : "big.bin";
        QCOMPARE(QFileInfo(server.rootPath(day + name)).size(), 4 * 1024 * 1024);
    }
}

void TestHostileServer::floods_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("requests");
    QTest::newRow("20000 IGNORE of 1000 bytes")
        << QStringList{"--flood-ignores", "20000", "--flood-size", "1000", "--flood-debug", "0", "--flood-requests", "0"}
        << 0;
    QTest::newRow("IGNORE of 200000 bytes")
        << QStringList{"--flood-ignores", "20", "--flood-size", "200000", "--flood-debug", "0", "--flood-requests", "0"}
        << 0;
    QTest::newRow("5000 DEBUG")
        << QStringList{"--flood-ignores", "0", "--flood-debug", "5000", "--flood-requests", "0"} << 0;
    QTest::newRow("1000 global requests")
        << QStringList{"--flood-ignores", "0", "--flood-debug", "0", "--flood-requests", "1000"} << 1000;
}

// Not a failure: the connection stays usable and each request gets its refusal.
void TestHostileServer::floods()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QStringList, args);
    QFETCH(int, requests);
    TestServer server;
    QVERIFY2(server.start("ignore-flood", args), qPrintable(server.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(), options(server.user(), server.password())));
    await(client->authenticated());
    Watchdog watchdog(60s, [&] { client->close(); });
    QVERIFY(server.waitForRecord("flood_sent", 60000));
    QVERIFY(server.waitForRecord([&](const QJsonObject &) { return server.records("global_reply").size() >= requests; },
                                 60000));
    for (const QJsonObject &o : server.records("global_reply"))
        QVERIFY(!o["success"].toBool());
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    await(sftp.listDirectory("."));
    QVERIFY(!watchdog.fired);
    QVERIFY2(client->isOpen(), qPrintable(client->transport().end().detail));
}

void TestHostileServer::endlessListings_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("newest"); // the first file shown, or empty for none
    QTest::newRow("drop folder never ends") << QStringList{"--sftp-fault", "name-flood"} << QString();
    QTest::newRow("day folder never ends") << QStringList{"--sftp-fault", "name-flood", "--fault-reply", "2"}
                                           << "old.txt";
}

// A folder whose replies never end: the listing stops at its limit of
// entries, shows the newest of what it read and says it is partial.
void TestHostileServer::endlessListings()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QStringList, args);
    QFETCH(QString, newest);
    TestServer server;
    QVERIFY2(server.start("sftp-hostile", args), qPrintable(server.errorString()));
    QVERIFY(QDir().mkpath(server.rootPath(drop + "/2026-12-16")));
    QFile f(server.rootPath(drop + "/2026-12-16/old.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    MemorySecureStore store;
    SftpService service(profileFor(server, drop), store,
                        {.clock = [] { return fixedNow; }, .handshakeTimeout = 10s, .stallTimeout = 2s,
                         .reconnectWaits = {}});
    const qint64 peakBefore = vmPeakKiB();
    Watchdog watchdog(120s, [&] { await(service.close()); });
    const QList<RemoteFile> files = await(service.listRecent());
    QVERIFY(!watchdog.fired);
    QVERIFY(service.lastListingPartial());
    QCOMPARE(files.isEmpty() ? QString() : files.first().name, newest);
    if (!newest.isEmpty())
        QCOMPARE(files.size(), 50);
    const qint64 grown = vmPeakKiB() - peakBefore;
    QVERIFY2(grown < 256 * 1024, qPrintable(QStringLiteral("peak virtual size grew by %1 KiB").arg(grown)));
    QVERIFY(server.waitForRecord("hostile"));
    // A server that ends its folders gets a whole listing again, not a partial one.
    TestServer plain;
    QVERIFY2(plain.start("sftp", {}), qPrintable(plain.errorString()));
    QVERIFY(QDir().mkpath(plain.rootPath(drop + "/2026-12-16")));
    QFile g(plain.rootPath(drop + "/2026-12-16/old.txt"));
    QVERIFY(g.open(QIODevice::WriteOnly));
    SftpService again(profileFor(plain, drop), store, {.clock = [] { return fixedNow; }});
    QCOMPARE(await(again.listRecent()).size(), 1);
    QVERIFY(!again.lastListingPartial());
}

// A server that stops reading while it keeps asking for replies: what waits
// to be sent is capped, and the connection ends as a server that stopped
// answering, not with our memory.
void TestHostileServer::serverStopsReading()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("unread-flood", {}), qPrintable(server.errorString()));
    ssh::ClientOptions o = options(server.user(), server.password());
    // The keep-alive would end it too; only the cap may here.
    o.keepAliveInterval = 1h;
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(), o));
    await(client->authenticated());
    const qint64 peakBefore = vmPeakKiB();
    Watchdog watchdog(120s, [&] { client->close(); });
    QVERIFY(server.waitForRecord("flood_stopped_reading"));
    QTRY_VERIFY_WITH_TIMEOUT(!client->isOpen(), 150000);
    QVERIFY2(!watchdog.fired, "nothing ended the connection");
    QCOMPARE(client->transport().end().kind, ConnectionEnd::StoppedAnswering);
    QVERIFY2(client->transport().end().detail.contains("stopped reading"), qPrintable(client->transport().end().detail));
    const qint64 grown = vmPeakKiB() - peakBefore;
    QVERIFY2(grown < 128 * 1024, qPrintable(QStringLiteral("peak virtual size grew by %1 KiB").arg(grown)));
    // The server really asked for more than the cap holds: each refusal is
    // under 100 bytes on the wire, so 16 MiB of them answer over 160,000.
    QVERIFY(server.waitForRecord("flood_sent"));
    QVERIFY2(server.records("flood_sent").first()["requests"].toInt() > 160000,
             qPrintable(QString::number(server.records("flood_sent").first()["requests"].toInt())));
}

QTEST_GUILESS_MAIN(TestHostileServer)
#include "test_hostile_server.moc"
