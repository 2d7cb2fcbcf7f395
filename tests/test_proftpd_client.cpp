// Corvane's own client against ProFTPD's mod_sftp: an SSH and SFTP server
// written apart from OpenSSH, with its own reading of the protocol.
#include "await.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "peers/test_proftpd.h"
#include "peers/test_sshd.h"
#include "upload_helpers.h"
#include "drop/sftp_service.h"
#include "sftp/sftp_client.h"
#include "ssh/channel.h"
#include "ssh/client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

namespace {

std::unique_ptr<ssh::Client> login(quint16 port, QString *algorithm, QString *fingerprint)
{
    ssh::ClientOptions o;
    o.user = TestSshd::user();
    o.password = [] { return TestSshd::password(); };
    o.hostKeyCheck = [algorithm, fingerprint](const QString &a, const QString &f) {
        *algorithm = a;
        *fingerprint = f;
        return std::nullopt;
    };
    auto client = await(ssh::Client::connect(QStringLiteral("127.0.0.1"), port, std::move(o)));
    await(client->authenticated());
    return client;
}

} // namespace

class TestProftpdClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loginAndVersion();
    void uploadLandsByteForByte_data();
    void uploadLandsByteForByte();
    void namesTakenAndListing();
    void manyFilesLand();
};

void TestProftpdClient::loginAndVersion()
{
    REQUIRE_PROFTPD();
    TestProftpd proftpd;
    // The host keys are made once per process; the start alone is timed.
    QVERIFY(!TestProftpd::fingerprint(QStringLiteral("rsa")).isEmpty());
    QElapsedTimer started;
    started.start();
    QVERIFY2(proftpd.start(), qPrintable(proftpd.errorString()));
    qInfo("proftpd took %lld ms to listen", static_cast<long long>(started.elapsed()));

    QString algorithm, fingerprint;
    auto client = login(proftpd.port(), &algorithm, &fingerprint);
    QCOMPARE(fingerprint, TestProftpd::fingerprint(algorithm));

    ssh::Channel *channel = await(client->openSession());
    sftp::SftpClient sftp(channel);
    sftp.start();
    const QList<sftp::SftpEntry> entries = await(sftp.listDirectory(QStringLiteral(".")));
    QVERIFY(!entries.isEmpty());
    // What the publishing paths rely on: ProFTPD names these in a version 3 VERSION.
    for (const char *name : {"posix-rename@openssh.com", "hardlink@openssh.com", "statvfs@openssh.com",
                             "fsync@openssh.com"})
        QVERIFY2(sftp.hasExtension(name), name);
    client->close();
}

void TestProftpdClient::uploadLandsByteForByte_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("empty") << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1);
    QTest::newRow("32 KiB, one write") << qsizetype(32768);
    QTest::newRow("32 KiB and one") << qsizetype(32769);
    QTest::newRow("3 MiB and change") << qsizetype(3 * 1024 * 1024 + 12345);
}

void TestProftpdClient::uploadLandsByteForByte()
{
    REQUIRE_PROFTPD();
    QFETCH(qsizetype, size);
    ProftpdDrop env;
    QVERIFY2(env.start(), qPrintable(env.proftpd.errorString()));

    LocalFiles local;
    const QByteArray bytes = pattern(size, 'p');
    const QList<UploadedFile> result = await(env.service->uploadFiles({local.add("datos.bin", bytes)}, ""));
    QCOMPARE(names(result), QStringList{"datos.bin"});
    bool ok = false;
    const QByteArray landed = TestSshd::readUserFile(env.drop + "/2026-12-16/datos.bin", &ok);
    QVERIFY2(ok, env.proftpd.log().right(3000).constData());
    QCOMPARE(landed.size(), bytes.size());
    QVERIFY(landed == bytes);
}

void TestProftpdClient::namesTakenAndListing()
{
    REQUIRE_PROFTPD();
    ProftpdDrop env;
    QVERIFY2(env.start(), qPrintable(env.proftpd.errorString()));
    const QString day = env.drop + "/2026-12-16/";
    QVERIFY(TestSshd::writeUserFile(day + "foto.jpg", "already there"));

    LocalFiles local;
    const QByteArray a = pattern(1000, 'a'), b = pattern(2000, 'b');
    const QList<UploadedFile> result =
        await(env.service->uploadFiles({local.add("one/foto.jpg", a), local.add("two/foto.jpg", b)}, "hola"));
    QCOMPARE(names(result), QStringList({"foto_1.jpg", "foto_2.jpg", "nota_093005.txt"}));
    QCOMPARE(TestSshd::readUserFile(day + "foto.jpg"), QByteArray("already there"));
    QCOMPARE(TestSshd::readUserFile(day + "foto_1.jpg"), a);
    QCOMPARE(TestSshd::readUserFile(day + "foto_2.jpg"), b);
    QCOMPARE(TestSshd::readUserFile(day + "nota_093005.txt"), QByteArray("hola"));

    QStringList listed;
    for (const RemoteFile &f : await(env.service->listRecent()))
        listed << f.name;
    listed.sort();
    QCOMPARE(listed, QStringList({"foto.jpg", "foto_1.jpg", "foto_2.jpg", "nota_093005.txt"}));
    await(env.service->close());
}

// A batch of more files than go at once: its later files go on a second SFTP
// session where mod_sftp gives one. All land whole, and nothing else stays.
void TestProftpdClient::manyFilesLand()
{
    REQUIRE_PROFTPD();
    ProftpdDrop env;
    QVERIFY2(env.start(), qPrintable(env.proftpd.errorString()));
    LocalFiles local;
    QStringList paths;
    QList<QByteArray> contents;
    for (int i = 0; i < 120; ++i) {
        contents << pattern(1 + (397 * i) % 5000, char('a' + i % 26));
        paths << local.add(QStringLiteral("f%1.bin").arg(i, 3, 10, QLatin1Char('0')), contents.last());
    }
    const QList<UploadedFile> result = await(env.service->uploadFiles(paths, ""));
    QCOMPARE(result.size(), 120);
    const QString day = env.drop + "/2026-12-16/";
    for (int i = 0; i < 120; ++i)
        QCOMPARE(TestSshd::readUserFile(day + result[i].name), contents[i]);
    QCOMPARE(QDir(TestSshd::userPath(day)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
             120);
    await(env.service->close());
}

QTEST_GUILESS_MAIN(TestProftpdClient)
#include "test_proftpd_client.moc"
