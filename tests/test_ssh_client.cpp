// The SSH client against real peers: OpenSSH's sshd for interoperability and
// the recording test server for what sshd will not do.
#include "await.h"
#include "ssh_access.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "ssh/channel.h"
#include "ssh/client.h"
#include "base/errors.h"
#include "sftp/sftp_client.h"
#include "drop/upload_limits.h"
#include "ssh/transport.h"
#include "ssh/wire.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The default check returns nullopt for whatever key it is shown, which accepts it; tests that
// care about the key pass their own.
ssh::ClientOptions options(const QString &user, const QString &password,
                           ssh::HostKeyCheck check = [](const QString &, const QString &) { return std::nullopt; })
{
    ssh::ClientOptions o;
    o.user = user;
    // The password is captured by value because the client asks for it later, when the arguments
    // of this function are gone.
    o.password = [password] { return password; };
    o.hostKeyCheck = std::move(check);
    return o;
}

// Connecting and logging in are two separate waits, and either one throws on failure. Tests that
// expect the login to fail do the two steps themselves, since they still need the client
// afterwards to look at its state.
std::unique_ptr<ssh::Client> login(quint16 port, ssh::ClientOptions o)
{
    auto client = await(ssh::Client::connect(QStringLiteral("127.0.0.1"), port, std::move(o)));
    await(client->authenticated());
    return client;
}

QStringList strings(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &e : v.toArray())
        out << e.toString();
    return out;
}

// Random content makes a lost, repeated or shifted block visible when both ends are compared,
// which a constant fill would hide.
QByteArray randomBytes(qsizetype n)
{
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(b.data()), n / 4);
    return b;
}

} // namespace

class TestSshClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sshdLoginAndSftp_data();
    void sshdLoginAndSftp();
    void sshdLargerEcdsaKeys_data();
    void sshdLargerEcdsaKeys();
    void testServerAlgorithms_data();
    void testServerAlgorithms();
    void sshdWrongPassword();
    void kexInitListsAsSent();
    void authenticationOrder_data();
    void authenticationOrder();
    void passwordChangeRequestAborts();
    void changedHostKeyIsRefusedBeforeAuthentication();
    void refusedSessionChannel();
    void brokenServers_data();
    void brokenServers();
    void connectFailures_data();
    void connectFailures();
    void keepAlive();
    void keyboardInteractiveGivesUp_data();
    void keyboardInteractiveGivesUp();
    void keyboardInteractiveWhenPasswordIsOff_data();
    void keyboardInteractiveWhenPasswordIsOff();
    void silentServerIsLeftAfterThreeKeepAlives();
    void channelSizesAndSubsystem();
    void serverRequestsGetFailure();
    void macFailureEndsConnection();
    void rekeyUnderLoad();
    void sshdGivesItsLimits();
};

void TestSshClient::sshdLoginAndSftp_data()
{
    // Apart from the first row, each row narrows the server to one algorithm of one kind, so the
    // choice is forced and each name gets a real login. An expectation left empty is not compared.
    QTest::addColumn<QStringList>("serverOptions");
    QTest::addColumn<QString>("expectKex");
    QTest::addColumn<QString>("expectHostKey");
    QTest::addColumn<QString>("expectCipher");
    QTest::addColumn<QString>("expectMac");

    // The server's defaults: our preference order decides.
    QTest::newRow("defaults") << QStringList{} << "curve25519-sha256" << "ssh-ed25519"
                              << "aes128-ctr" << "hmac-sha2-256-etm@openssh.com";
    const QStringList kex{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256",
                          "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                          "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1"};
    for (const QString &k : kex)
        QTest::newRow(qPrintable("kex " + k)) << QStringList{"KexAlgorithms=" + k} << k << "" << "" << "";
    for (const char *h : {"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256"}) {
        QStringList o{"HostKeyAlgorithms=" + QString(h)};
        if (QString(h) == "ssh-rsa")
            o << "PubkeyAcceptedAlgorithms=+ssh-rsa";
        QTest::newRow(qPrintable("host key " + QString(h))) << o << "" << h << "" << "";
    }
    for (const char *c : {"aes128-ctr", "aes128-cbc", "aes256-ctr", "aes256-cbc"})
        QTest::newRow(qPrintable("cipher " + QString(c))) << QStringList{"Ciphers=" + QString(c)} << "" << "" << c << "";
    for (const char *m : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha1",
                             "hmac-sha2-256", "hmac-sha2-512", "hmac-md5"})
        QTest::newRow(qPrintable("mac " + QString(m))) << QStringList{"MACs=" + QString(m)} << "" << "" << "" << m;
}

void TestSshClient::sshdLoginAndSftp()
{
    REQUIRE_SSHD();
    QFETCH(QStringList, serverOptions);
    QFETCH(QString, expectKex);
    QFETCH(QString, expectHostKey);
    QFETCH(QString, expectCipher);
    QFETCH(QString, expectMac);

    TestSshd sshd;
    QVERIFY2(sshd.start(serverOptions), qPrintable(sshd.errorString()));
    // Filled in by the key check during login. They are declared before the client because the
    // check holds references to them.
    QString seenAlgorithm, seenFingerprint;
    auto client = login(sshd.port(), options(TestSshd::user(), TestSshd::password(),
                                             [&](const QString &a, const QString &f) {
                                                 seenAlgorithm = a;
                                                 seenFingerprint = f;
                                                 return std::nullopt;
                                             }));
    const ssh::Algorithms &a = client->transport().algorithms();
    if (!expectKex.isEmpty())
        QCOMPARE(QString(a.kex), expectKex);
    // One RSA key serves ssh-rsa, rsa-sha2-256 and rsa-sha2-512 alike, so the key alone would not
    // show which was chosen. The negotiated name and the name given to the key check must both be
    // the expected one.
    if (!expectHostKey.isEmpty()) {
        QCOMPARE(QString(a.hostKey), expectHostKey);
        QCOMPARE(seenAlgorithm, expectHostKey);
    }
    // Ciphers and MACs are negotiated for each direction on its own, so both are compared.
    if (!expectCipher.isEmpty()) {
        QCOMPARE(QString(a.cipherOut), expectCipher);
        QCOMPARE(QString(a.cipherIn), expectCipher);
    }
    if (!expectMac.isEmpty()) {
        QCOMPARE(QString(a.macOut), expectMac);
        QCOMPARE(QString(a.macIn), expectMac);
    }
    // Looked up by the algorithm seen, so this holds in rows that leave the host key open as well.
    QCOMPARE(seenFingerprint, TestSshd::fingerprint(seenAlgorithm));
    // Strict key exchange is on only when both sides list their marker in the first KEXINIT, so
    // this also needs an sshd that knows it.
    QVERIFY(ssh::TestAccess::strictKex(client->transport()));

    // The subsystem answers VERSION, so a listing goes through.
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    const QList<sftp::SftpEntry> entries = await(sftp.listDirectory(QStringLiteral(".")));
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const sftp::SftpEntry &e) { return e.name == "."; }));
    client->close();
    QVERIFY(!client->isOpen());
    // A second close on a closed client has to be harmless.
    client->close();
}

void TestSshClient::sshdLargerEcdsaKeys_data()
{
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<int>("bits");
    QTest::newRow("nistp384") << "ecdsa-sha2-nistp384" << 384;
    QTest::newRow("nistp521") << "ecdsa-sha2-nistp521" << 521;
}

// The fixture's own ECDSA key is P-256; these curves get a key of their own.
void TestSshClient::sshdLargerEcdsaKeys()
{
    REQUIRE_SSHD();
    QFETCH(QString, algorithm);
    QFETCH(int, bits);
    QTemporaryDir dir;
    const QString key = dir.filePath("host_key");
    // The exit code is compared first, as without a key the steps below would fail for a reason
    // that has nothing to do with the client.
    QCOMPARE(QProcess::execute("ssh-keygen", {"-q", "-t", "ecdsa", "-b", QString::number(bits), "-N", "", "-f", key}), 0);
    QProcess keygen;
    keygen.start("ssh-keygen", {"-l", "-E", "sha256", "-f", key + ".pub"});
    QVERIFY(keygen.waitForFinished());
    // ssh-keygen -l prints the bit count, then the fingerprint, then the comment, so field 1 is
    // the fingerprint. value(1) gives an empty string when the output is too short, where a plain
    // index would be out of range.
    const QString expected = QString::fromLatin1(keygen.readAllStandardOutput()).split(' ').value(1);

    TestSshd sshd;
    QVERIFY2(sshd.start({"HostKey=" + key, "HostKeyAlgorithms=" + algorithm}), qPrintable(sshd.errorString()));
    QString seen;
    auto client = login(sshd.port(), options(TestSshd::user(), TestSshd::password(),
                                             [&](const QString &, const QString &f) {
                                                 seen = f;
                                                 return std::nullopt;
                                             }));
    QCOMPARE(QString(client->transport().algorithms().hostKey), algorithm);
    QCOMPARE(seen, expected);
}

void TestSshClient::testServerAlgorithms_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("name");
    // What OpenSSH no longer offers, and a second implementation for the rest.
    for (const char *m : {"hmac-sha2-256-96", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
                          "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512", "hmac-md5"})
        QTest::newRow(m) << "--macs" << m;
    for (const char *c : {"aes128-ctr", "aes128-cbc", "aes256-ctr", "aes256-cbc"})
        QTest::newRow(c) << "--ciphers" << c;
    for (const char *k : {"curve25519-sha256", "ecdh-sha2-nistp521", "ecdh-sha2-nistp384", "ecdh-sha2-nistp256",
                          "diffie-hellman-group-exchange-sha256", "diffie-hellman-group14-sha256",
                          "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                          "diffie-hellman-group1-sha1"})
        QTest::newRow(k) << "--kex-algs" << k;
}

void TestSshClient::testServerAlgorithms()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, option);
    QFETCH(QString, name);
    TestServer server;
    QVERIFY2(server.start("normal", {option, name}), qPrintable(server.errorString()));
    auto client = login(server.port(), options(server.user(), server.password()));
    const ssh::Algorithms &a = client->transport().algorithms();
    const QString chosen = option == "--macs" ? QString(a.macOut) : option == "--ciphers" ? QString(a.cipherOut) : QString(a.kex);
    QCOMPARE(chosen, name);
    ssh::Channel *channel = await(client->openSession());
    // A directory made over SFTP needs a request and its reply, so the negotiated keys are used in
    // both directions after the login.
    sftp::SftpClient sftp(channel);
    sftp.start();
    await(sftp.makeDirectory("probe"));
}

void TestSshClient::sshdWrongPassword()
{
    REQUIRE_SSHD();
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    // The TCP connection and the client exist before any password is judged, so connect() succeeds
    // and the rejection comes out of authenticated().
    auto client = await(ssh::Client::connect("127.0.0.1", sshd.port(), options(TestSshd::user(), "wrong")));
    QVERIFY_THROWS_EXCEPTION(AuthenticationRejected, await(client->authenticated()));
    QVERIFY(!client->isOpen());
}

void TestSshClient::kexInitListsAsSent()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("normal"), qPrintable(server.errorString()));
    auto client = login(server.port(), options(server.user(), server.password()));
    // The server writes its records on its own time, so this one is awaited before it is read;
    // first() on an empty list is not allowed.
    QVERIFY(server.waitForRecord("kexinit"));
    const QJsonObject k = server.records("kexinit").first();
    // The last name is no key exchange method but the client's marker for strict key exchange,
    // which is why sshdLoginAndSftp can expect that mode.
    const QStringList kex{"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256",
                          "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1",
                          "diffie-hellman-group-exchange-sha1", "diffie-hellman-group1-sha1",
                          "kex-strict-c-v00@openssh.com"};
    const QStringList hostKeys{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                               "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256"};
    const QStringList ciphers{"aes128-ctr", "aes128-cbc", "aes256-ctr", "aes256-cbc"};
    const QStringList macs{"hmac-sha2-256-96", "hmac-sha2-512-96", "hmac-sha2-256-etm@openssh.com",
                           "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha2-256", "hmac-sha2-512",
                           "hmac-md5"};
    QCOMPARE(strings(k["kex"]), kex);
    QCOMPARE(strings(k["hostkey"]), hostKeys);
    QCOMPARE(strings(k["enc_cs"]), ciphers);
    QCOMPARE(strings(k["enc_sc"]), ciphers);
    QCOMPARE(strings(k["mac_cs"]), macs);
    QCOMPARE(strings(k["mac_sc"]), macs);
    QCOMPARE(strings(k["comp_cs"]), QStringList{"none"});
    QCOMPARE(strings(k["comp_sc"]), QStringList{"none"});
    QCOMPARE(strings(k["lang_cs"]), QStringList{});
    QCOMPARE(strings(k["lang_sc"]), QStringList{});
    QCOMPARE(k["first_kex_follows"].toBool(), false);
    QVERIFY(server.waitForRecord("ident"));
    QCOMPARE(server.records("ident").first()["version"].toString(),
             QString::fromLatin1(ssh::TestAccess::clientIdentification()));
    QVERIFY(QString::fromLatin1(ssh::TestAccess::clientIdentification()).startsWith("SSH-2.0-Corvane_"));
}

void TestSshClient::authenticationOrder_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("emptyPassword");
    QTest::addColumn<bool>("accepted");
    // What the server received, in order: the attempts by method, and for password attempts the
    // server's own word for what it got, such as "matches", in place of the password.
    QTest::addColumn<QStringList>("methods");
    QTest::addColumn<QStringList>("passwords");

    QTest::newRow("right password") << "normal" << false << true << QStringList{"password"} << QStringList{"matches"};
    // The right password is sent in this row too, hence "matches"; it is the scenario that refuses
    // it. After the refusal the client tries "none" once and then gives up.
    QTest::newRow("wrong password") << "all-refused" << false << false << QStringList{"password", "none"}
                                    << QStringList{"matches"};
    QTest::newRow("none accepted after password") << "password-refused-none-accepted" << false << true
                                                  << QStringList{"password", "none"} << QStringList{"matches"};
    // An empty password is still sent as an attempt instead of being skipped.
    QTest::newRow("empty password") << "all-refused" << true << false << QStringList{"password", "none"}
                                    << QStringList{"empty"};
}

void TestSshClient::authenticationOrder()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    QFETCH(bool, emptyPassword);
    QFETCH(bool, accepted);
    QFETCH(QStringList, methods);
    QFETCH(QStringList, passwords);

    TestServer server;
    QVERIFY2(server.start(scenario), qPrintable(server.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(),
                                             options(server.user(), emptyPassword ? QString() : server.password())));
    if (accepted) {
        await(client->authenticated());
        QVERIFY(client->isOpen());
    } else {
        QVERIFY_THROWS_EXCEPTION(AuthenticationRejected, await(client->authenticated()));
        QVERIFY(!client->isOpen());
    }
    // The client can know the outcome before the last record is in. Waiting for the last expected
    // method keeps the lists below from being read too early.
    QVERIFY(server.waitForRecord([&](const QJsonObject &o) {
        return o["type"] == "userauth" && o["method"] == methods.last();
    }));
    QStringList seen, seenPasswords;
    for (const QJsonObject &o : server.records("userauth")) {
        seen << o["method"].toString();
        QCOMPARE(o["user"].toString(), server.user());
        QCOMPARE(o["service"].toString(), QStringLiteral("ssh-connection"));
        if (o["method"] == "password")
            seenPasswords << o["password"].toString();
    }
    QCOMPARE(seen, methods);
    QCOMPARE(seenPasswords, passwords);
    QCOMPARE(server.records("service_request").first()["service"].toString(), QStringLiteral("ssh-userauth"));
}

void TestSshClient::passwordChangeRequestAborts()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("password-change"), qPrintable(server.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(), options(server.user(), server.password())));
    // Aborted, not rejected: the server gave no verdict on the password but asked for something
    // the client does not do.
    QVERIFY_THROWS_EXCEPTION(AuthenticationAborted, await(client->authenticated()));
    QVERIFY(!client->isOpen());
    // No change request is ever sent.
    for (const QJsonObject &o : server.records("userauth"))
        QVERIFY(!o["change"].toBool());
}

void TestSshClient::changedHostKeyIsRefusedBeforeAuthentication()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("normal"), qPrintable(server.errorString()));
    bool asked = false;
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(),
                                             options(server.user(), server.password(),
                                                     [&](const QString &a, const QString &f) {
                                                         asked = true;
                                                         // A returned HostKeyRefused, where nullopt would
                                                         // accept, stops the client before it asks for the
                                                         // authentication service.
                                                         return HostKeyRefused("", "SHA256:other", a, f);
                                                     })));
    QVERIFY_THROWS_EXCEPTION(AuthenticationAborted, await(client->authenticated()));
    QVERIFY(asked);
    // Once the connection is lost no more records of it can follow, so the two empty lists below
    // prove that neither user name nor password was sent, and not merely that they had not arrived
    // yet.
    QVERIFY(server.waitForRecord("conn_lost"));
    QVERIFY(server.records("userauth").isEmpty());
    QVERIFY(server.records("service_request").isEmpty());
}

void TestSshClient::refusedSessionChannel()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    // Code and text are given to the server here and have to come back through the exception.
    QVERIFY2(server.start("refuse-session", {"--open-fail-code", "1", "--open-fail-text", "no sessions here"}),
             qPrintable(server.errorString()));
    auto client = login(server.port(), options(server.user(), server.password()));
    try {
        await(client->openSession());
        // Reached only when no exception is thrown; without it an accepted channel would let the
        // test pass.
        QFAIL("the channel should have been refused");
    } catch (const ChannelOpenError &e) {
        QCOMPARE(e.reasonCode, 1u);
        QVERIFY2(e.message().contains("no sessions here") && e.message().contains('1'), qPrintable(e.message()));
    }
    // A refused channel is not a broken connection: the client stays open and could ask again.
    QVERIFY(client->isOpen());
}

void TestSshClient::brokenServers_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("bad identification") << "bad-ident";
    QTest::newRow("closes on accept") << "close-on-accept";
    QTest::newRow("silent") << "silent";
    QTest::newRow("identification then silence") << "ident-then-silent";
    QTest::newRow("endless first line") << "long-line";
}

void TestSshClient::brokenServers()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    TestServer server;
    QVERIFY2(server.start(scenario), qPrintable(server.errorString()));
    // These servers never get as far as a login, so any name and password will do.
    ssh::ClientOptions o = options("u", "p");
    // The silent servers neither answer nor close, so this deadline is what ends the wait for
    // them. It is short because such a row lasts the whole time.
    o.handshakeTimeout = 1500ms;
    // An accepted TCP connection is enough for connect() to succeed, even when the server hangs up
    // at once; the trouble shows in authenticated().
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(), o));
    QVERIFY_THROWS_EXCEPTION(AuthenticationAborted, await(client->authenticated()));
    QVERIFY(!client->isOpen());
    // A server that hangs up on accept may never read a line, so there is no record to wait for.
    if (scenario == "close-on-accept")
        return;
    // Our identification went out first, whatever the server said.
    QVERIFY(server.waitForRecord("client_line"));
    QCOMPARE(server.records("client_line").first()["line"].toString().trimmed(),
             QString::fromLatin1(ssh::TestAccess::clientIdentification()));
}

void TestSshClient::connectFailures_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");
    QTest::newRow("refused") << "127.0.0.1" << "refused";
    // Names under .invalid are reserved and never resolve.
    QTest::newRow("unknown host") << "no-such-host.invalid" << "not found";
}

void TestSshClient::connectFailures()
{
    QFETCH(QString, host);
    QFETCH(QString, expected);
    // A port nobody listens on: bind one, then close it.
    QTcpServer probe;
    // No port is given, so the system picks a free one. It has to be read before close(), after
    // which serverPort() returns 0.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    try {
        // Here connect() itself throws, since no TCP connection comes about; in brokenServers it
        // succeeds and the login fails.
        await(ssh::Client::connect(host, port, options("u", "p")));
        QFAIL("connect should have failed");
    } catch (const SocketError &e) {
        QVERIFY2(e.message().contains(expected, Qt::CaseInsensitive), qPrintable(e.message()));
    }
}

void TestSshClient::keepAlive()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("normal"), qPrintable(server.errorString()));
    ssh::ClientOptions o = options(server.user(), server.password());
    o.keepAliveInterval = 300ms;
    auto client = login(server.port(), o);
    // The predicate ignores the record it is handed and counts them all. Four requests give three
    // gaps to measure.
    QVERIFY(server.waitForRecord([&](const QJsonObject &) {
        return server.records("global_request").size() >= 4;
    }, 10000));
    const QList<QJsonObject> requests = server.records("global_request");
    for (qsizetype i = 0; i < requests.size(); ++i) {
        QCOMPARE(requests[i]["name"].toString(), QStringLiteral("keepalive@openssh.com"));
        QVERIFY(requests[i]["want_reply"].toBool());
        if (i > 0) {
            // Record times are in seconds, so the interval of 300 ms should show as about 0.3. The
            // range from 0.2 to 1.5 leaves room for timer jitter and a busy machine.
            const double gap = requests[i]["t"].toDouble() - requests[i - 1]["t"].toDouble();
            QVERIFY2(gap > 0.2 && gap < 1.5, qPrintable(QString::number(gap)));
        }
    }
    client->close();
    const qsizetype seen = server.records("global_request").size();
    // Longer than two intervals of 300 ms, so a keep-alive timer still running after close() would
    // add a record.
    QTest::qWait(700);
    QCOMPARE(server.records("global_request").size(), seen);
}

void TestSshClient::keyboardInteractiveGivesUp_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("answers");
    // A prompt that shows what is typed is not a password prompt: nothing is sent.
    QTest::newRow("echoing prompt") << "kbdint-echo" << 0;
    // The password was not taken; it is not sent again.
    QTest::newRow("asked again") << "kbdint-twice" << 1;
}

void TestSshClient::keyboardInteractiveGivesUp()
{
    REQUIRE_TEST_SERVER();
    QFETCH(QString, scenario);
    QFETCH(int, answers);
    TestServer server;
    QVERIFY2(server.start(scenario), qPrintable(server.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", server.port(), options(server.user(), server.password())));
    QVERIFY_THROWS_EXCEPTION(AuthenticationRejected, await(client->authenticated()));
    QVERIFY(!client->isOpen());
    // The counts below are exact, so they are read only after the connection is gone and nothing
    // can be added.
    QVERIFY(server.waitForRecord("conn_lost"));
    QStringList methods;
    for (const QJsonObject &o : server.records("userauth"))
        methods << o["method"].toString();
    QCOMPARE(methods, (QStringList{"password", "none", "keyboard-interactive"}));
    QCOMPARE(server.records("kbdint_challenge").size(), 1);
    QCOMPARE(server.records("kbdint_response").size(), answers);
}

void TestSshClient::keyboardInteractiveWhenPasswordIsOff_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::newRow("right password") << true;
    QTest::newRow("wrong password") << false;
}

// PAM asks for the password through keyboard-interactive once "password" is off.
void TestSshClient::keyboardInteractiveWhenPasswordIsOff()
{
    REQUIRE_SSHD();
    QFETCH(bool, rightPassword);
    TestSshd sshd;
    QVERIFY2(sshd.start({"PasswordAuthentication no", "KbdInteractiveAuthentication yes", "UsePAM yes"}),
             qPrintable(sshd.errorString()));
    auto client = await(ssh::Client::connect(
        "127.0.0.1", sshd.port(), options(TestSshd::user(), rightPassword ? TestSshd::password() : "incorrecta")));
    if (rightPassword) {
        await(client->authenticated());
        ssh::Channel *channel = await(client->openSession());
        sftp::SftpClient sftp(channel);
        sftp.start();
        await(sftp.listDirectory("."));
        // Without this the row would also pass if sshd had let the client in some other way.
        QVERIFY(sshd.log().contains("keyboard-interactive"));
    } else {
        QVERIFY_THROWS_EXCEPTION(AuthenticationRejected, await(client->authenticated()));
        QVERIFY(!client->isOpen());
    }
}

void TestSshClient::silentServerIsLeftAfterThreeKeepAlives()
{
    REQUIRE_SSHD();
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    ssh::ClientOptions o = options(TestSshd::user(), TestSshd::password());
    o.keepAliveInterval = 300ms;
    auto client = login(sshd.port(), o);
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    await(sftp.listDirectory("."));
    // A server that answers stays: several intervals, keep-alives answered.
    QTest::qWait(1500);
    // The wait of 1500 ms is five intervals, more than the three that end a silent connection, so
    // the answers must have kept the client from giving up.
    QVERIFY(client->isOpen());

    // From here the server is silent but does not close, so the client hears nothing from TCP and
    // must find out on its own.
    QVERIFY(sshd.pause());
    QElapsedTimer timer;
    timer.start();
    QString failure;
    try {
        await(sftp.listDirectory("."));
    } catch (const ConnectionClosed &e) {
        failure = e.message();
    }
    const qint64 elapsed = timer.elapsed();
    // Comes before the comparisons, because a failing QCOMPARE returns from the function and would
    // leave sshd paused.
    sshd.resume();
    QCOMPARE(failure, QStringLiteral("The server stopped answering"));
    QCOMPARE(client->transport().end().detail, QStringLiteral("The server stopped answering"));
    // Three intervals after the unanswered keep-alive, not the SFTP stall deadline.
    QVERIFY2(elapsed >= 600 && elapsed < 5000, qPrintable(QString::number(elapsed)));
}

void TestSshClient::channelSizesAndSubsystem()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    QVERIFY2(server.start("normal"), qPrintable(server.errorString()));
    auto client = login(server.port(), options(server.user(), server.password()));
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    // A completed SFTP call proves the server has handled the channel open, the subsystem request
    // and INIT, so their records are there to read.
    await(sftp.makeDirectory("made"));
    const QJsonObject open = server.records("channel_open").first();
    QCOMPARE(open["channel_type"].toString(), QStringLiteral("session"));
    // This is 2 MiB, or 64 packets of the largest size, 32768; the channel tops the window up once
    // more than half of it is used.
    QCOMPARE(open["window"].toInt(), 2097152);
    QCOMPARE(open["max_packet"].toInt(), 32768);
    const QJsonObject request = server.records("channel_request").first();
    QCOMPARE(request["request"].toString(), QStringLiteral("subsystem"));
    QCOMPARE(request["subsystem"].toString(), QStringLiteral("sftp"));
    QVERIFY(request["want_reply"].toBool());
    const QJsonObject init = server.records("sftp").first();
    QCOMPARE(init["op"].toString(), QStringLiteral("INIT"));
    QCOMPARE(init["version"].toInt(), 3);
}

void TestSshClient::serverRequestsGetFailure()
{
    REQUIRE_TEST_SERVER();
    TestServer server;
    // The 2000 ignore messages must pass without an answer, while each of the 20 requests needs a
    // failure in reply.
    QVERIFY2(server.start("ignore-flood", {"--flood-ignores", "2000", "--flood-requests", "20"}),
             qPrintable(server.errorString()));
    auto client = login(server.port(), options(server.user(), server.password()));
    QVERIFY(server.waitForRecord([&](const QJsonObject &) { return server.records("global_reply").size() == 20; },
                                 10000));
    for (const QJsonObject &o : server.records("global_reply"))
        QVERIFY(!o["success"].toBool());
    // The connection is still usable.
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    await(sftp.listDirectory("."));
}

void TestSshClient::macFailureEndsConnection()
{
    REQUIRE_SSHD();
    REQUIRE_TEST_SERVER();
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    // The test server stands between client and sshd and passes the traffic on, damaging it once
    // the keys are in use.
    TestServer relay;
    QVERIFY2(relay.start("flip-bit-relay", {"--target-port", QString::number(sshd.port()), "--after-newkeys", "40"}),
             qPrintable(relay.errorString()));
    auto client = await(ssh::Client::connect("127.0.0.1", relay.port(), options(TestSshd::user(), TestSshd::password())));
    // The damage comes before the login is through, so it surfaces here as an aborted login and
    // not in a later call.
    QVERIFY_THROWS_EXCEPTION(AuthenticationAborted, await(client->authenticated()));
    // The reason has to name the MAC: the damage is caught by the integrity check and not later,
    // by a packet that makes no sense.
    QVERIFY2(client->transport().end().detail.contains("MAC"), qPrintable(client->transport().end().detail));
}

void TestSshClient::rekeyUnderLoad()
{
    REQUIRE_SSHD();
    TestSshd sshd;
    // sshd asks for new keys after about each MiB, so 64 MiB force many key exchanges while data
    // is moving. The checks for more than 10 are a loose floor, since the exact number depends on
    // how both ends count.
    QVERIFY2(sshd.start({"RekeyLimit=1M"}), qPrintable(sshd.errorString()));
    auto client = login(sshd.port(), options(TestSshd::user(), TestSshd::password()));

    // Upstream: 64 MiB written over SFTP, compared on disk.
    const QString dir = sshd.scratchDir();
    const QByteArray up = randomBytes(64 * 1024 * 1024);
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    const QByteArray handle = await(sftp.open(dir + "/up.bin", 0x1A));
    // 64 MiB in pieces of 16384 are 4096 writes, all issued before the first reply is awaited.
    // That keeps requests and replies outstanding across the key exchanges. The size is a multiple
    // of the piece, so sliced() never reaches past the end.
    QList<Pending<sftp::SftpReply>> writes;
    for (qsizetype off = 0; off < up.size(); off += 16384)
        writes.append(sftp.write(handle, off, up.sliced(off, 16384)));
    // The small coroutine turns each pending reply into a task for await(). p is passed by value,
    // so the coroutine keeps its own copy and holds no reference into the list. expectStatus()
    // then looks at each reply, so a single failed write fails the test.
    for (auto &w : writes)
        sftp::SftpClient::expectStatus(await([](Pending<sftp::SftpReply> p) -> QCoro::Task<sftp::SftpReply> {
            co_return co_await p;
        }(w)));
    await(sftp.close(handle));
    QVERIFY(TestSshd::readUserFile(dir + "/up.bin") == up);
    QVERIFY2(ssh::TestAccess::keyExchanges(client->transport()) > 10, qPrintable(QString::number(ssh::TestAccess::keyExchanges(client->transport()))));

    // Downstream: the same bytes back through "cat" on a second channel.
    const int before = ssh::TestAccess::keyExchanges(client->transport());
    ssh::Channel *cat = await(client->openSession());
    QByteArray down;
    // Set before the command is sent, so no output can arrive unheard.
    ssh::TestAccess::onData(*cat, [&](const QByteArray &d) { down.append(d); });
    bool ended = false;
    connect(cat, &ssh::Channel::closed, this, [&] { ended = true; });
    ssh::TestAccess::sendRequest(*cat, "exec", true, ssh::Writer().string(QString("cat " + TestSshd::userPath(dir + "/up.bin")).toUtf8()).take());
    // A lost connection also ends the wait, so a failure shows at once instead of after two
    // minutes; the next line tells the two cases apart.
    QTRY_VERIFY_WITH_TIMEOUT(ended || !client->isOpen(), 120000);
    QVERIFY(client->isOpen());
    QCOMPARE(down.size(), up.size());
    QVERIFY(down == up);
    // Measured against the count taken before the download, so the exchanges of the upload cannot
    // satisfy the check.
    QVERIFY(ssh::TestAccess::keyExchanges(client->transport()) > before + 10);
}

// OpenSSH's sftp-server (8.6 on) tells its limits: the uploads write 64 KiB
// pieces to it and keep many files open, and it takes such pieces whole.
void TestSshClient::sshdGivesItsLimits()
{
    REQUIRE_SSHD();
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    auto client = login(sshd.port(), options(TestSshd::user(), TestSshd::password()));
    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    // The optional is empty when there are no limits to report, which is why it is tested before
    // the values are read.
    const std::optional<sftp::SftpLimits> limits = await(sftp.limits());
    QVERIFY(limits);
    QVERIFY2(limits->maxWriteLength >= 65536, qPrintable(QString::number(limits->maxWriteLength)));
    QVERIFY(limits->maxOpenHandles > 0);
    const UploadLimits upload = uploadLimits(limits, localOpenFileLimit(), 32);
    // The piece has to be exactly 65536 even when the server allows more, and the number of files
    // must come out above the 32 passed in.
    QCOMPARE(upload.writePiece, 65536);
    QVERIFY2(upload.filesInFlight > 32, qPrintable(QString::number(upload.filesInFlight)));

    const QString path = sshd.scratchDir() + "/pieces.bin";
    // That is 16 full pieces and one byte, so the last of 17 writes carries a single byte and the
    // loop has to cut it with min(). Without that sliced() would reach past the end.
    const QByteArray up = randomBytes(16 * 65536 + 1);
    const QByteArray handle = await(sftp.open(path, 0x1A));
    QList<Pending<sftp::SftpReply>> writes;
    for (qsizetype off = 0; off < up.size(); off += upload.writePiece)
        writes.append(sftp.write(handle, off, up.sliced(off, std::min<qsizetype>(upload.writePiece, up.size() - off))));
    for (auto &w : writes)
        sftp::SftpClient::expectStatus(await([](Pending<sftp::SftpReply> p) -> QCoro::Task<sftp::SftpReply> {
            co_return co_await p;
        }(w)));
    await(sftp.close(handle));
    // An equal file shows each piece was taken whole: a server that wrote just part of one would
    // leave a gap at its end.
    QVERIFY(TestSshd::readUserFile(path) == up);
}

QTEST_GUILESS_MAIN(TestSshClient)
#include "test_ssh_client.moc"
