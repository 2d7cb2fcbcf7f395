// The test peers themselves: a broken fixture would make every client test
// pass or fail for the wrong reason, so each peer is checked against a
// known-good client (asyncssh, via ssh_probe.py) or raw sockets.
#include "peers/peer_process.h"
#include "peers/require_peers.h"
#include "peers/test_proftpd.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTest>

#include <pwd.h>

namespace {

// Bytes the peer sends within timeoutMs, stopping at the first line end.
QByteArray readFirstLine(QTcpSocket &socket, int timeoutMs)
{
    // Returns everything read so far, not just the line: bytes that arrive together with the
    // newline are included, and a timeout or early close gives a partial line or an empty array.
    // Callers that expect silence test for empty, the others test the start of the line.
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    // One deadline covers the whole read, so a peer that trickles single bytes cannot stretch it
    // by restarting a per-wait timeout.
    while (!data.contains('\n') && !deadline.hasExpired()) {
        // Bytes already buffered by an earlier wait are taken first, because waitForReadyRead only
        // reports new arrivals and could time out on data that is already here. The wait is kept
        // at 1 ms or more since the deadline may run out between the loop test and this call. A
        // failed wait, by timeout or by close, ends the read.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(qMax<qint64>(1, deadline.remainingTime())))
            break;
        // This drains the socket, so anything behind the newline is gone for a later call and
        // shows up only in this result.
        data += socket.readAll();
    }
    return data;
}

// True when the peer closes the connection within timeoutMs.
bool closedByPeer(QTcpSocket &socket, int timeoutMs)
{
    // The return value of the waits is no help here, because a timeout and a close both give
    // false. The socket state is what decides.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return true;
        // No event loop runs in these tests, so the socket notices a close only while it is being
        // waited on. Slices of at most 200 ms let the loop look at the state again often instead
        // of sitting out the full timeout in one call.
        socket.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime())));
        // Whatever the peer still sends is thrown away; only the end of the connection matters, so
        // do not call this before reading data a test needs.
        socket.readAll();
    }
    // The last wait may have seen the close just as the deadline ran out, so the state is checked
    // once more.
    return socket.state() != QAbstractSocket::ConnectedState;
}

// The probe, logged in as the server's own user.
QJsonObject probe(const TestServer &server, const QStringList &extraArgs = {}, int timeoutMs = 60000)
{
    // Uses the credentials the server object reports, so it also works for a server started with
    // other ones. Tests whose peer stalls pass a shorter timeoutMs than the 60 s default.
    return runSshProbe(server.port(), server.user(), server.password(), extraArgs, timeoutMs);
}

// One compact line of JSON, used as the failure message of most probe checks and also to search a
// whole record for text that must not be in it.
QString describe(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Success means only that TCP connected. It says nothing about the peer having answered, which the
// pause test depends on; the wait is bounded at 5 s.
bool connectLocal(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(5000);
}

// The probe's --put and --list went through: probe.txt written by the test
// user (not root: permission tests rely on it), listed beside existing.txt.
void verifyProbeWroteAsTheTestUser(const QJsonObject &r, const QString &dir)
{
    // A failed check in here returns from this helper only, not from the test that called it.
    // Callers with more steps must look at QTest::currentTestFailed() afterwards.
    QCOMPARE(TestSshd::readUserFile(dir + QStringLiteral("/probe.txt")), QByteArray("corvane probe\n"));
    const QJsonArray listing = r.value(QLatin1String("listing")).toArray();
    QVERIFY(listing.contains(QStringLiteral("existing.txt")));
    QVERIFY(listing.contains(QStringLiteral("probe.txt")));
    // getpwnam gives null for an unknown user and otherwise points to storage that later lookups
    // may overwrite, so the result is checked and used at once.
    struct passwd *pw = ::getpwnam(qPrintable(TestSshd::user()));
    QVERIFY(pw);
    // With uid 0 the ownership check below could still pass, while the read-only directory test
    // would lose its meaning, as root is not held back by mode bits.
    QVERIFY(pw->pw_uid != 0);
    QCOMPARE(QFileInfo(TestSshd::userPath(dir + QStringLiteral("/probe.txt"))).ownerId(), pw->pw_uid);
}

// The test user with a wrong password is refused as such.
void verifyWrongPasswordRefused(quint16 port)
{
    const QJsonObject r = runSshProbe(port, TestSshd::user(), QStringLiteral("not-the-password"));
    // Not being ok is too weak alone, since a peer that cannot be reached would give that too. The
    // error class below shows that the login itself was turned down.
    QVERIFY2(!r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
    QCOMPARE(r.value(QLatin1String("error_class")).toString(), QStringLiteral("PermissionDenied"));
}

// stop() ends a connection already open and leaves nothing listening.
template <class Peer>
void verifyStopEndsOpenConnections(Peer &peer)
{
    // Works for any peer type with port(), stop() and isRunning().
    QTcpSocket socket;
    QVERIFY(connectLocal(socket, peer.port()));
    // Reading the banner first proves that the peer is really serving this connection. A bare
    // connect could still be sitting in the kernel's accept queue, and its end would prove less.
    QVERIFY(readFirstLine(socket, 5000).startsWith("SSH-2.0-"));
    // Taken before stop(), so the second connect does not depend on what port() returns for a
    // stopped peer.
    const quint16 port = peer.port();
    peer.stop();
    QVERIFY(!peer.isRunning());
    QVERIFY(closedByPeer(socket, 5000));
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, port);
    // A refused or timed out connect passes, and so does one that is accepted but closed within 2
    // s. What must not happen is a connection that stays open.
    QVERIFY(!again.waitForConnected(2000) || closedByPeer(again, 2000));
}

} // namespace

// A macro and not a function, because QVERIFY2 must return from the test itself when the start
// fails; start() gives the port, or 0 for failure. The variadic part also lets a braced argument
// list through: the preprocessor splits {a, b} at its comma, and __VA_ARGS__ puts it together
// again.
#define START_SERVER(server, ...)                                                                       \
    QVERIFY2((server).start(__VA_ARGS__) != 0, qPrintable((server).errorString()))

// Qt Test runs each private slot as a test of its own, and a slot named like a test plus "_data"
// supplies its rows. The peers are locals of the tests, so no test relies on a peer another one
// started.
class TestPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sshdSendsOpenSshBanner()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        QTcpSocket socket;
        QVERIFY(connectLocal(socket, sshd.port()));
        const QByteArray line = readFirstLine(socket, 5000);
        // Only the software name is compared, because the version behind it depends on the
        // installed sshd.
        QVERIFY2(line.startsWith("SSH-2.0-OpenSSH"), line.constData());
    }

    void sshdPasswordLoginWritesAsTheTestUser()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        const QString dir = sshd.scratchDir();
        QVERIFY(!dir.isEmpty());
        // Has to exist before the probe runs, as the listing check expects to find it beside the
        // uploaded probe.txt.
        QVERIFY(TestSshd::writeUserFile(dir + QStringLiteral("/existing.txt"), "old"));
        const QJsonObject r = runSshProbe(sshd.port(), TestSshd::user(), TestSshd::password(),
                                          {QStringLiteral("--put"), dir + QStringLiteral("/probe.txt"),
                                           QStringLiteral("--list"), dir});
        // The server's log is added to the message, since a login problem is often explained only
        // on that side.
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r) + QString::fromLocal8Bit(sshd.log())));
        verifyProbeWroteAsTheTestUser(r, dir);
        // The helper's failed checks do not leave this function, so without this the test would
        // carry on after a failure.
        if (QTest::currentTestFailed())
            return;
        // The fingerprint the fixture reports is the key the client saw.
        const QString alg = r.value(QLatin1String("host_key_alg")).toString();
        // Checked first because two empty strings would compare equal below, and the test would
        // pass without any key having been seen.
        QVERIFY(!TestSshd::fingerprint(alg).isEmpty());
        QCOMPARE(r.value(QLatin1String("fingerprint")).toString(), TestSshd::fingerprint(alg));
    }

    void sshdRefusesWrongPassword()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        verifyWrongPasswordRefused(sshd.port());
    }

    void sshdPermissionsApplyToTheUser()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        const QString dir = sshd.scratchDir();
        // Mode 0555 allows entering and listing the directory but not creating anything in it, so
        // the upload can succeed only if the server writes with more rights than the test user
        // has.
        QVERIFY(TestSshd::makeUserDir(dir + QStringLiteral("/locked"), 0555));
        const QJsonObject r = runSshProbe(sshd.port(), TestSshd::user(), TestSshd::password(),
                                          {QStringLiteral("--put"), dir + QStringLiteral("/locked/x.txt")});
        QVERIFY2(!r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        // The first letter is left out so that both "Permission" and "permission" match.
        QVERIFY2(r.value(QLatin1String("error")).toString().contains(QLatin1String("ermission")), qPrintable(describe(r)));
        // The client's error alone could hide a file that was created anyway, so the disk is
        // checked as well.
        QVERIFY(!TestSshd::userPathExists(dir + QStringLiteral("/locked/x.txt")));
        // A path that climbs out with ".." gives an empty string, which keeps the file helpers
        // from being pointed outside the user's area.
        QVERIFY(TestSshd::userPath(QStringLiteral("../escape")).isEmpty());
    }

    void sshdTakesExtraOptions()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        // One choice each for key exchange, cipher, MAC and host key leaves nothing to negotiate,
        // so the fingerprint and the log lines below can be compared with fixed values.
        QVERIFY2(sshd.start({QStringLiteral("KexAlgorithms=curve25519-sha256"), QStringLiteral("Ciphers=aes128-ctr"),
                             QStringLiteral("MACs=hmac-sha2-256"), QStringLiteral("HostKeyAlgorithms=rsa-sha2-512")}),
                 qPrintable(sshd.errorString()));
        const QJsonObject r = runSshProbe(sshd.port(), TestSshd::user(), TestSshd::password());
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        // rsa-sha2-512 is a signature algorithm used with an RSA key, hence the lookup by "rsa".
        QCOMPARE(r.value(QLatin1String("fingerprint")).toString(), TestSshd::fingerprint(QStringLiteral("rsa")));
        const QByteArray log = sshd.log();
        // The login would also work if the options were ignored. The log is what shows that these
        // algorithms were the ones negotiated.
        QVERIFY2(log.contains("kex: algorithm: curve25519-sha256"), log.constData());
        QVERIFY2(log.contains("kex: client->server cipher: aes128-ctr MAC: hmac-sha2-256"), log.constData());
        // A client that offers only other ciphers is turned away: the option really narrows.
        const QJsonObject narrow = runSshProbe(sshd.port(), TestSshd::user(), TestSshd::password(),
                                               {QStringLiteral("--ciphers"), QStringLiteral("aes256-gcm@openssh.com")});
        QVERIFY2(!narrow.value(QLatin1String("ok")).toBool(), qPrintable(describe(narrow)));
    }

    void sshdPauseStallsAndResumeContinues()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        // Paused before the connect, so that the server cannot have sent its banner already.
        QVERIFY(sshd.pause());
        QTcpSocket socket;
        QVERIFY(connectLocal(socket, sshd.port())); // the kernel still accepts
        // An empty result also comes from a closed connection. The read after resume(), on this
        // same socket, shows that it was only stalled.
        QVERIFY(readFirstLine(socket, 700).isEmpty());
        QVERIFY(sshd.resume());
        QVERIFY(readFirstLine(socket, 5000).startsWith("SSH-2.0-OpenSSH"));
    }

    void sshdStopEndsOpenConnections()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        verifyStopEndsOpenConnections(sshd);
    }

    void sshdKillDropsConnections()
    {
        REQUIRE_SSHD();
        TestSshd sshd;
        QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
        QTcpSocket socket;
        QVERIFY(connectLocal(socket, sshd.port()));
        // As in the stop test, the banner shows that a session is being served before it is cut
        // off.
        QVERIFY(readFirstLine(socket, 5000).startsWith("SSH-2.0-"));
        sshd.kill();
        QVERIFY(!sshd.isRunning());
        QVERIFY(closedByPeer(socket, 5000));
    }

    void proftpdSendsModSftpBanner()
    {
        REQUIRE_PROFTPD();
        TestProftpd proftpd;
        QVERIFY2(proftpd.start(), qPrintable(proftpd.errorString()));
        QTcpSocket socket;
        QVERIFY(connectLocal(socket, proftpd.port()));
        const QByteArray line = readFirstLine(socket, 5000);
        // The name in the banner tells this peer apart from OpenSSH, so a test cannot end up
        // talking to the wrong server unnoticed.
        QVERIFY2(line.startsWith("SSH-2.0-mod_sftp"), line.constData());
    }

    void proftpdPasswordLoginWritesAsTheTestUser_data()
    {
        // Each row limits the client to a single host key algorithm, which forces the server to
        // use the matching key. The two rsa-sha2 rows differ in the signature hash, not in the
        // type of key.
        QTest::addColumn<QString>("hostKeyAlgorithm");
        QTest::newRow("ed25519") << "ssh-ed25519";
        QTest::newRow("rsa-sha2-512") << "rsa-sha2-512";
        QTest::newRow("rsa-sha2-256") << "rsa-sha2-256";
        QTest::newRow("ecdsa") << "ecdsa-sha2-nistp256";
    }

    void proftpdPasswordLoginWritesAsTheTestUser()
    {
        REQUIRE_PROFTPD();
        QFETCH(QString, hostKeyAlgorithm);
        TestProftpd proftpd;
        QVERIFY2(proftpd.start(), qPrintable(proftpd.errorString()));
        const QString dir = proftpd.scratchDir();
        QVERIFY(!dir.isEmpty());
        QVERIFY(TestSshd::writeUserFile(dir + QStringLiteral("/existing.txt"), "old"));
        const QJsonObject r = runSshProbe(proftpd.port(), TestSshd::user(), TestSshd::password(),
                                          {QStringLiteral("--host-key-algs"), hostKeyAlgorithm,
                                           QStringLiteral("--put"), dir + QStringLiteral("/probe.txt"),
                                           QStringLiteral("--list"), dir});
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r) + QString::fromLocal8Bit(proftpd.log())));
        // Version 3 is the SFTP version expected from this server; another number would mean the
        // client tests run against a different dialect.
        QCOMPARE(r.value(QLatin1String("sftp_version")).toInt(), 3);
        verifyProbeWroteAsTheTestUser(r, dir);
        // Same reason as in the sshd test: the helper returns only from itself.
        if (QTest::currentTestFailed())
            return;
        // asyncssh names the key's type ("ssh-rsa"), not the signature algorithm.
        QCOMPARE(corvane_peers::hostKeyKind(r.value(QLatin1String("host_key_alg")).toString()),
                 corvane_peers::hostKeyKind(hostKeyAlgorithm));
        // The fixture is asked with the algorithm of the row, so this also checks that each name,
        // both rsa-sha2 ones included, leads to the fingerprint of the key the client was shown.
        QCOMPARE(r.value(QLatin1String("fingerprint")).toString(), TestProftpd::fingerprint(hostKeyAlgorithm));
    }

    void proftpdRefusesWrongPassword()
    {
        REQUIRE_PROFTPD();
        TestProftpd proftpd;
        QVERIFY2(proftpd.start(), qPrintable(proftpd.errorString()));
        verifyWrongPasswordRefused(proftpd.port());
    }

    void proftpdStopEndsOpenConnections()
    {
        REQUIRE_PROFTPD();
        TestProftpd proftpd;
        QVERIFY2(proftpd.start(), qPrintable(proftpd.errorString()));
        verifyStopEndsOpenConnections(proftpd);
    }

    void serverScenariosListen_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("banner");
        // These scenarios start with a regular asyncssh greeting, whatever they do later, so a
        // prefix without the version is enough. The scenarios close-on-accept, silent and
        // long-line send no complete first line and are covered in rawPeersMisbehave.
        for (const char *s : {"normal", "sftp", "password-refused-none-accepted", "all-refused", "password-change",
                              "refuse-session", "refuse-subsystem", "sftp-silent", "sftp-version4", "ignore-flood"})
            QTest::newRow(s) << QString::fromLatin1(s) << QByteArray("SSH-2.0-AsyncSSH");
        // The hand-written peers send fixed text, so here the expected value is the whole line
        // with its CRLF.
        QTest::newRow("ident-then-silent") << QStringLiteral("ident-then-silent") << QByteArray("SSH-2.0-CorvaneTestPeer_1.0\r\n");
        QTest::newRow("bad-ident") << QStringLiteral("bad-ident") << QByteArray("HELLO\r\n");
    }

    void serverScenariosListen()
    {
        REQUIRE_TEST_SERVER();
        QFETCH(QString, scenario);
        QFETCH(QByteArray, banner);
        TestServer server;
        START_SERVER(server, scenario);
        QTcpSocket socket;
        QVERIFY(connectLocal(socket, server.port()));
        const QByteArray line = readFirstLine(socket, 10000);
        QVERIFY2(line.startsWith(banner), line.constData());
        // The record does not come over this socket and may turn up after the banner, so it is
        // waited for and not just looked up.
        QVERIFY(server.waitForRecord(QStringLiteral("conn_open")));
    }

    void serverRecordsAClientSession()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        START_SERVER(server, QStringLiteral("normal"));
        // Guards the comparison further down against passing on an empty fingerprint.
        QVERIFY(!server.fingerprint(QStringLiteral("ssh-ed25519")).isEmpty());
        const QJsonObject r = probe(server, {QStringLiteral("--put"), QStringLiteral("up.txt"), QStringLiteral("--list"),
                                           QStringLiteral(".")});
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r) + server.stderrOutput()));
        QCOMPARE(r.value(QLatin1String("sftp_version")).toInt(), 3);
        QCOMPARE(r.value(QLatin1String("fingerprint")).toString(),
                 server.fingerprint(r.value(QLatin1String("host_key_alg")).toString()));
        QCOMPARE(server.readRootFile(QStringLiteral("up.txt")), QByteArray("corvane probe\n"));
        // Must come before the exact counts below. Once the end of the connection is recorded, the
        // session has run its course; reading earlier could miss records that are still on their
        // way.
        QVERIFY(server.waitForRecord(QStringLiteral("conn_lost")));

        const QList<QJsonObject> ident = server.records(QStringLiteral("ident"));
        // One probe run is one connection, so exactly one identification line and one key exchange
        // are expected. Any more would mean a reconnect or a re-key.
        QCOMPARE(ident.size(), 1);
        QVERIFY(ident[0].value(QLatin1String("version")).toString().startsWith(QLatin1String("SSH-2.0-AsyncSSH")));
        const QList<QJsonObject> kex = server.records(QStringLiteral("kexinit"));
        QCOMPARE(kex.size(), 1);
        // Name-lists are kept in the client's order, as sent.
        const QJsonArray kexAlgs = kex[0].value(QLatin1String("kex")).toArray();
        // The position matters and not just the presence, because the first entry is the algorithm
        // the client prefers; a sorted or rebuilt list would fail here.
        QCOMPARE(kexAlgs.first().toString(), QStringLiteral("curve25519-sha256"));
        QVERIFY(kex[0].value(QLatin1String("enc_cs")).toArray().contains(QStringLiteral("aes128-ctr")));
        QVERIFY(kex[0].value(QLatin1String("mac_sc")).toArray().contains(QStringLiteral("hmac-sha2-256")));
        QVERIFY(kex[0].value(QLatin1String("comp_cs")).toArray().contains(QStringLiteral("none")));
        QCOMPARE(kex[0].value(QLatin1String("first_kex_follows")).toBool(), false);

        // Without this flag the loop would pass with no password attempt in it, for instance if
        // the client had been let in another way.
        bool passwordSeen = false;
        for (const QJsonObject &a : server.records(QStringLiteral("userauth"))) {
            QCOMPARE(a.value(QLatin1String("user")).toString(), server.user());
            if (a.value(QLatin1String("method")).toString() == QLatin1String("password")) {
                passwordSeen = true;
                // The server records a verdict on the password, "matches" or "wrong", in place of
                // its text.
                QCOMPARE(a.value(QLatin1String("password")).toString(), QStringLiteral("matches"));
                // Searches the complete record, so the password would be found in any other field
                // too.
                QVERIFY(!describe(a).contains(server.password())); // never the secret itself
            }
        }
        QVERIFY(passwordSeen);

        const QList<QJsonObject> opens = server.records(QStringLiteral("channel_open"));
        QCOMPARE(opens.size(), 1);
        QCOMPARE(opens[0].value(QLatin1String("channel_type")).toString(), QStringLiteral("session"));
        QVERIFY(opens[0].value(QLatin1String("window")).toInteger() > 0);
        QVERIFY(opens[0].value(QLatin1String("max_packet")).toInteger() > 0);
        const QList<QJsonObject> reqs = server.records(QStringLiteral("channel_request"));
        // The probe asks for the sftp subsystem and nothing else, so a second request would point
        // to a client or a recording that changed.
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].value(QLatin1String("subsystem")).toString(), QStringLiteral("sftp"));
        QCOMPARE(reqs[0].value(QLatin1String("want_reply")).toBool(), true);

        QStringList ops;
        // Running total of the bytes written, which is also the offset the next WRITE must have.
        // The single small upload gives offset 0 and length 14, and the total ends at 14.
        qint64 written = 0;
        for (const QJsonObject &s : server.records(QStringLiteral("sftp"))) {
            ops << s.value(QLatin1String("op")).toString();
            if (ops.last() == QLatin1String("OPEN"))
                QCOMPARE(s.value(QLatin1String("path")).toString(), QStringLiteral("up.txt"));
            if (ops.last() == QLatin1String("WRITE")) {
                // Compared before the length is added: a gap, an overlap or writes recorded out of
                // order fail here.
                QCOMPARE(s.value(QLatin1String("offset")).toInteger(), written);
                written += s.value(QLatin1String("length")).toInteger();
            }
        }
        // "corvane probe" has 13 characters, and the newline makes 14.
        QCOMPARE(written, qint64(14));
        // Only the upload has a fixed sequence. The listing repeats READDIR until the server
        // reports the end, so its operations are checked for presence and not for number or place.
        QCOMPARE(ops.mid(0, 4), (QStringList{QStringLiteral("INIT"), QStringLiteral("OPEN"), QStringLiteral("WRITE"),
                                             QStringLiteral("CLOSE")}));
        QVERIFY(ops.contains(QStringLiteral("OPENDIR")));
        QVERIFY(ops.contains(QStringLiteral("READDIR")));
        // Recorded when the client says goodbye in the protocol, which a connection that was
        // merely dropped would not show.
        QCOMPARE(server.records(QStringLiteral("disconnect")).size(), 1);
    }

    void serverRecordsKeepAlives()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        START_SERVER(server, QStringLiteral("normal"));
        // Holding the session for 1.8 s with a keep-alive every 0.5 s makes them due at about 0.5,
        // 1.0 and 1.5 s. Two are enough below, which leaves room for a slow machine.
        const QJsonObject r = probe(server, {QStringLiteral("--keepalive"), QStringLiteral("0.5"), QStringLiteral("--hold"),
                                           QStringLiteral("1.8")});
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        QList<double> times;
        for (const QJsonObject &g : server.records(QStringLiteral("global_request"))) {
            if (g.value(QLatin1String("name")).toString() == QLatin1String("keepalive@openssh.com")) {
                QVERIFY(g.value(QLatin1String("want_reply")).toBool());
                times << g.value(QLatin1String("t")).toDouble();
            }
        }
        // With fewer than two times the loop below would have no interval to check and would pass
        // on nothing.
        QVERIFY2(times.size() >= 2, qPrintable(QString::number(times.size())));
        // The limits are wide around the 0.5 s asked for: above 0.3 s rules out a burst, below 3.0
        // s allows for a loaded machine.
        for (int i = 1; i < times.size(); ++i)
            QVERIFY2(times[i] - times[i - 1] > 0.3 && times[i] - times[i - 1] < 3.0, qPrintable(QString::number(times[i] - times[i - 1])));
    }

    void serverRecordsEveryKexinitOfARekey()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        START_SERVER(server, QStringLiteral("normal"));
        // The client starts the re-key here: asyncssh only counts bytes it sends.
        const QJsonObject r = probe(server, {QStringLiteral("--put"), QStringLiteral("big"), QStringLiteral("--size"),
                                           QStringLiteral("300000"), QStringLiteral("--rekey-bytes"), QStringLiteral("65536")});
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        const QByteArray big = server.readRootFile(QStringLiteral("big"));
        // Size and hash together show that the upload came through the re-keys whole, with the
        // probe's own hash as the reference.
        QCOMPARE(big.size(), 300000);
        QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Sha256).toHex()),
                 r.value(QLatin1String("sha256")).toString());
        const QList<QJsonObject> kex = server.records(QStringLiteral("kexinit"));
        // 300000 bytes pass the 65536 limit more than four times, but the exact number of re-keys
        // depends on when the client checks. So only one beyond the initial exchange is demanded.
        QVERIFY2(kex.size() >= 2, qPrintable(QString::number(kex.size())));
        // The index in the record counts from 1 while the list counts from 0, so the second
        // exchange has index 2.
        QCOMPARE(kex[1].value(QLatin1String("index")).toInt(), 2);
        QVERIFY(!kex[1].value(QLatin1String("kex")).toArray().isEmpty());
    }

    void serverRejectsUnknownScenario()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        // 0 is the failure value of start(). The cast is there because QCOMPARE wants both sides
        // to have the same type.
        QCOMPARE(server.start(QStringLiteral("no-such-scenario")), quint16(0));
        QVERIFY2(server.errorString().contains(QLatin1String("unknown scenario")), qPrintable(server.errorString()));
        QVERIFY(!server.isRunning());
    }

    void serverWrongPasswordIsRecordedAsWrong()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        // The replaced credentials must also come back from user(), since probe() builds its login
        // from what the server object reports.
        START_SERVER(server, QStringLiteral("normal"), {QStringLiteral("--user"), QStringLiteral("alice"),
                                                       QStringLiteral("--password"), QStringLiteral("s3cret")});
        QCOMPARE(server.user(), QStringLiteral("alice"));
        // The correct login goes first, and that order decides the list expected at the end.
        QVERIFY(runSshProbe(server.port(), QStringLiteral("alice"), QStringLiteral("s3cret")).value(QLatin1String("ok")).toBool());
        const QJsonObject r = runSshProbe(server.port(), QStringLiteral("alice"), QStringLiteral("nope"));
        QCOMPARE(r.value(QLatin1String("error_class")).toString(), QStringLiteral("PermissionDenied"));
        QStringList seen;
        for (const QJsonObject &a : server.records(QStringLiteral("userauth"))) {
            if (a.value(QLatin1String("method")).toString() == QLatin1String("password"))
                seen << a.value(QLatin1String("password")).toString();
        }
        // One entry per run: a client that tried its password twice on one connection would add a
        // third and fail this.
        QCOMPARE(seen, (QStringList{QStringLiteral("matches"), QStringLiteral("wrong")}));
    }

    void serverAuthVariants()
    {
        // Each block starts its own server, so the records it reads come from that scenario alone.
        REQUIRE_TEST_SERVER();
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("all-refused"));
            // The credentials are the right ones, so the refusal can only come from the scenario.
            const QJsonObject r = probe(server);
            QCOMPARE(r.value(QLatin1String("error_class")).toString(), QStringLiteral("PermissionDenied"));
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("password-refused-none-accepted"));
            // The password is arbitrary because this scenario never accepts one. The client gets
            // in through the "none" method, which has to be the last attempt recorded.
            const QJsonObject r = runSshProbe(server.port(), server.user(), QStringLiteral("anything"));
            QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
            const QList<QJsonObject> auth = server.records(QStringLiteral("userauth"));
            QVERIFY(!auth.isEmpty());
            QCOMPARE(auth.last().value(QLatin1String("method")).toString(), QStringLiteral("none"));
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("password-change"));
            // Run without a new password first, to show that the old one alone is not enough. The
            // second run on the same server answers the request for a change.
            const QJsonObject refused = probe(server);
            QVERIFY2(!refused.value(QLatin1String("ok")).toBool(), qPrintable(describe(refused)));
            const QJsonObject changed = probe(server, {QStringLiteral("--new-password"), QStringLiteral("fresh-pw")});
            QVERIFY2(changed.value(QLatin1String("ok")).toBool(), qPrintable(describe(changed) + server.stderrOutput()));
            bool changeSeen = false;
            for (const QJsonObject &a : server.records(QStringLiteral("userauth"))) {
                // Both runs left records here, so the entries that carry no change are passed
                // over, and the flag makes sure that one was found.
                if (a.value(QLatin1String("change")).toBool()) {
                    changeSeen = true;
                    QCOMPARE(a.value(QLatin1String("password")).toString(), QStringLiteral("matches"));
                    // Like the old password, the new one is not recorded as text; "set" only says
                    // that one was given.
                    QCOMPARE(a.value(QLatin1String("new_password")).toString(), QStringLiteral("set"));
                }
            }
            QVERIFY(changeSeen);
        }
    }

    void serverChannelRefusals()
    {
        REQUIRE_TEST_SERVER();
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("refuse-session"));
            const QJsonObject r = probe(server);
            // This error class belongs to the step after login, so the credentials were accepted
            // and the session channel was what got refused.
            QCOMPARE(r.value(QLatin1String("error_class")).toString(), QStringLiteral("ChannelOpenError"));
            QVERIFY2(r.value(QLatin1String("error")).toString().contains(QLatin1String("administratively prohibited")),
                     qPrintable(describe(r)));
            QCOMPARE(server.records(QStringLiteral("channel_open")).size(), 1);
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("refuse-subsystem"));
            const QJsonObject r = probe(server);
            QVERIFY2(!r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
            // A reply or a close both show that the request has been dealt with, so either ends
            // the wait before the records are counted.
            QVERIFY(server.waitForRecord([](const QJsonObject &o) {
                return o.value(QLatin1String("type")).toString() == QLatin1String("channel_reply")
                    || o.value(QLatin1String("type")).toString() == QLatin1String("channel_close");
            }));
            const QList<QJsonObject> reqs = server.records(QStringLiteral("channel_request"));
            QCOMPARE(reqs.size(), 1);
            QCOMPARE(reqs[0].value(QLatin1String("subsystem")).toString(), QStringLiteral("sftp"));
            // The request for sftp arrived, but no SFTP operation followed: the refusal came
            // before the protocol started.
            QVERIFY(server.records(QStringLiteral("sftp")).isEmpty());
        }
    }

    void serverBrokenSftpPeers()
    {
        REQUIRE_TEST_SERVER();
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("sftp-silent"));
            // This peer leaves the start of SFTP unanswered, so the run can end only by a time
            // limit. 12 s in place of the default 60 s keeps the test bounded.
            const QJsonObject r = probe(server, {}, 12000);
            QCOMPARE(r.value(QLatin1String("error_class")).toString(), QStringLiteral("Timeout"));
            QVERIFY(server.waitForRecord(QStringLiteral("session_data"))); // the INIT did arrive
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("sftp-version4"));
            // asyncssh's client goes along with a version 4 answer; it shows what was sent.
            const QJsonObject r = probe(server, {}, 15000);
            QCOMPARE(r.value(QLatin1String("sftp_version")).toInt(), 4);
            const QList<QJsonObject> init = server.records(QStringLiteral("sftp"));
            // Two different versions are at play: the server answered with 4, while the one
            // recorded packet is the client's INIT, which asked for 3.
            QCOMPARE(init.size(), 1);
            QCOMPARE(init[0].value(QLatin1String("version")).toInt(), 3);
        }
    }

    void serverInjectsWriteFailure()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        // The server counts files across connections. Each probe opens a connection and uploads
        // one file, so "one" passes, "two" is file 2 and fails, and "three" shows that the fault
        // does not stay on.
        START_SERVER(server, QStringLiteral("sftp"), {QStringLiteral("--fail-write-on-file"), QStringLiteral("2")});
        QVERIFY(probe(server, {QStringLiteral("--put"), QStringLiteral("one")})
                    .value(QLatin1String("ok")).toBool());
        const QJsonObject r = probe(server, {QStringLiteral("--put"), QStringLiteral("two")});
        QVERIFY2(r.value(QLatin1String("error")).toString().contains(QLatin1String("injected write failure")), qPrintable(describe(r)));
        QVERIFY(probe(server, {QStringLiteral("--put"), QStringLiteral("three")})
                    .value(QLatin1String("ok")).toBool());
        const QList<QJsonObject> faults = server.records(QStringLiteral("sftp_fault"));
        QCOMPARE(faults.size(), 1);
        QCOMPARE(faults[0].value(QLatin1String("kind")).toString(), QStringLiteral("write_failure"));
        // Connections are numbered from 1, so 2 is the probe that uploaded "two".
        QCOMPARE(faults[0].value(QLatin1String("conn")).toInt(), 2);
        bool failureReplied = false;
        // Status code 4 is the general failure of SFTP. Finding it among the replies shows that
        // the client was told by a proper answer and not by a broken connection.
        for (const QJsonObject &s : server.records(QStringLiteral("sftp_reply")))
            failureReplied |= s.value(QLatin1String("code")).toInt() == 4;
        QVERIFY(failureReplied);
    }

    void serverDropsConnectionAfterWrites()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        // Writes are counted across connections too. A short upload is a single WRITE, so "a"
        // makes write 1, and write 2 falls into the upload of "b", where the connection is
        // dropped.
        START_SERVER(server, QStringLiteral("sftp"), {QStringLiteral("--close-after-writes"), QStringLiteral("2")});
        QVERIFY(probe(server, {QStringLiteral("--put"), QStringLiteral("a")})
                    .value(QLatin1String("ok")).toBool());
        const QJsonObject r = probe(server, {QStringLiteral("--put"), QStringLiteral("b")});
        QVERIFY2(!r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        // OPEN comes before WRITE, so "b" may exist by now; what counts is that it has no content.
        QVERIFY(server.readRootFile(QStringLiteral("b")).isEmpty()); // the dropped write was not done
        // Only once: the next connection works.
        QVERIFY(probe(server, {QStringLiteral("--put"), QStringLiteral("c")})
                    .value(QLatin1String("ok")).toBool());
        const QList<QJsonObject> faults = server.records(QStringLiteral("sftp_fault"));
        QCOMPARE(faults.size(), 1);
        QCOMPARE(faults[0].value(QLatin1String("kind")).toString(), QStringLiteral("drop"));
        QCOMPARE(faults[0].value(QLatin1String("conn")).toInt(), 2);
    }

    void serverIgnoreFlood()
    {
        REQUIRE_TEST_SERVER();
        TestServer server;
        START_SERVER(server, QStringLiteral("ignore-flood"),
                     {QStringLiteral("--flood-ignores"), QStringLiteral("300"), QStringLiteral("--flood-requests"),
                      QStringLiteral("7")});
        // The short hold keeps the connection open after the upload, which gives the client time
        // to answer the flood before it leaves.
        const QJsonObject r = probe(server, {QStringLiteral("--put"), QStringLiteral("f"), QStringLiteral("--hold"),
                                           QStringLiteral("0.5")});
        QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r) + server.stderrOutput()));
        QCOMPARE(server.records(QStringLiteral("flood_sent")).size(), 1);
        // Each want_reply request is answered, with failure for an unknown name.
        QVERIFY(server.waitForRecord([&server](const QJsonObject &) {
            return server.records(QStringLiteral("global_reply")).size() >= 7;
        }));
        // The wait above ends at seven or more replies, so the exact number is compared separately
        // to catch one too many.
        QCOMPARE(server.records(QStringLiteral("global_reply")).size(), 7);
        for (const QJsonObject &g : server.records(QStringLiteral("global_reply")))
            QCOMPARE(g.value(QLatin1String("success")).toBool(), false);
    }

    void rawPeersMisbehave()
    {
        REQUIRE_TEST_SERVER();
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("close-on-accept"));
            QTcpSocket socket;
            // The connect itself succeeds, because the kernel completes it before the peer closes
            // the connection.
            QVERIFY(connectLocal(socket, server.port()));
            QVERIFY(closedByPeer(socket, 5000));
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("silent"));
            QTcpSocket socket;
            QVERIFY(connectLocal(socket, server.port()));
            // write() only queues the text. With no event loop running, it goes out during the
            // wait inside the read below.
            socket.write("SSH-2.0-Probe_1\r\n");
            QVERIFY(readFirstLine(socket, 700).isEmpty());
            // Silence alone could also mean a peer that is stuck. The recorded line, without its
            // CRLF, proves that it reads and chooses not to answer.
            QVERIFY(server.waitForRecord([](const QJsonObject &o) {
                return o.value(QLatin1String("line")).toString() == QLatin1String("SSH-2.0-Probe_1");
            }));
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("ident-then-silent"));
            QTcpSocket socket;
            QVERIFY(connectLocal(socket, server.port()));
            // An exact comparison, because the read returns everything that arrived: extra bytes
            // behind the line would fail here.
            QCOMPARE(readFirstLine(socket, 5000), QByteArray("SSH-2.0-CorvaneTestPeer_1.0\r\n"));
            QVERIFY(readFirstLine(socket, 700).isEmpty());
            // Needed because the read before it comes back empty for a closed connection just as
            // for a silent one.
            QVERIFY(socket.state() == QAbstractSocket::ConnectedState);
        }
        {
            TestServer server;
            START_SERVER(server, QStringLiteral("long-line"));
            QTcpSocket socket;
            QVERIFY(connectLocal(socket, server.port()));
            QByteArray data;
            QDeadlineTimer deadline(5000);
            // Stops as soon as the expected amount is in, and otherwise gives up after 1 s without
            // data or 5 s in total. The text arrives in pieces, so a single read could see just
            // part of it.
            while (data.size() < 20000 && !deadline.hasExpired() && socket.waitForReadyRead(1000))
                data += socket.readAll();
            QCOMPARE(data.size(), 20000);
            QVERIFY(data.size() > 10240);
            // The point of this peer is a line that never ends, so one newline anywhere would
            // defeat it.
            QVERIFY(!data.contains('\n'));
        }
    }

    void flipBitRelayBreaksTheMac_data()
    {
        QTest::addColumn<bool>("realSshd");
        QTest::newRow("sshd") << true;
        QTest::newRow("asyncssh") << false;
    }

    void flipBitRelayBreaksTheMac()
    {
        QFETCH(bool, realSshd);
        REQUIRE_TEST_SERVER();
        // Asked for only in the row that uses it, so the asyncssh row does not depend on sshd.
        if (realSshd)
            REQUIRE_SSHD();
        // Both targets are created but just one is started, depending on the row.
        TestSshd sshd;
        TestServer target;
        // These hold for the asyncssh row, whose server is started without credentials of its own.
        // The sshd row replaces them with the test user's.
        QString user = target.defaultUser();
        QString password = target.defaultPassword();
        if (realSshd) {
            QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
            user = TestSshd::user();
            password = TestSshd::password();
        } else {
            START_SERVER(target, QStringLiteral("normal"));
        }
        // Read after the start, as the relay needs the port of the target that is actually
        // running.
        const QString targetPort = QString::number(realSshd ? sshd.port() : target.port());
        {
            // Control: a relay that never reaches its offset is transparent.
            TestServer relay;
            START_SERVER(relay, QStringLiteral("flip-bit-relay"),
                         {QStringLiteral("--target-port"), targetPort, QStringLiteral("--after"), QStringLiteral("100000000")});
            // A login moves far fewer than 100000000 bytes, so no bit is flipped. This shows that
            // the relay itself does no harm and that the failure below comes from the flip.
            const QJsonObject r = runSshProbe(relay.port(), user, password);
            QVERIFY2(r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
            QVERIFY(relay.records(QStringLiteral("flip")).isEmpty());
        }
        TestServer relay;
        // Without --after the relay uses its own offset, which has to fall inside the traffic of
        // one probe run for the checks below to hold.
        START_SERVER(relay, QStringLiteral("flip-bit-relay"), {QStringLiteral("--target-port"), targetPort});
        const QJsonObject r = runSshProbe(relay.port(), user, password);
        QVERIFY2(!r.value(QLatin1String("ok")).toBool(), qPrintable(describe(r)));
        // Any broken connection would make the probe fail. The message has to name the MAC to show
        // that the changed bit was caught by the integrity check.
        QVERIFY2(r.value(QLatin1String("error")).toString().contains(QLatin1String("MAC"), Qt::CaseInsensitive),
                 qPrintable(describe(r)));
        // Exactly one flip, so a single changed bit is enough to end the session.
        QCOMPARE(relay.records(QStringLiteral("flip")).size(), 1);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPeers)
#include "test_peers.moc"
