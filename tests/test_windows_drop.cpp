// The Windows corvane-drop.exe, from the program's own folder, under Wine
// against the test sshd. Run by scripts/windows/test, which gives the program
// (CORVANE_WIN_DROP) and a throwaway WINEPREFIX; skipped otherwise.
#include "clear_of_midnight.h"
#include "drop_fixture.h"
#include "peers/require_peers.h"
#include "wine_prefix.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

using wine_prefix::dropExe;
using wine_prefix::Run;
using wine_prefix::today;
using wine_prefix::unixPath;
using wine_prefix::writeFile;

QStringList serverArgs(const SshdDrop &env)
{
    return {"--host", "127.0.0.1", "--port", QString::number(env.sshd.port()), "--user", TestSshd::user(),
            "--dir", env.drop};
}

} // namespace

class TestWindowsDrop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void uploadWithNoteThenList();
    void wrongPassword();
    void changedHostKey();
    void ppkKeyLogin_data();
    void ppkKeyLogin();
    void namesFromWindowsPaths_data();
    void namesFromWindowsPaths();
    void ctrlCCancelsTheBatch();
};

void TestWindowsDrop::init()
{
    if (qEnvironmentVariable("CORVANE_WIN_DROP").isEmpty() || qEnvironmentVariable("WINEPREFIX").isEmpty())
        QSKIP("run by scripts/windows/test (CORVANE_WIN_DROP and WINEPREFIX)");
    REQUIRE_SSHD();
    // The program names today's folder by the real clock.
    startClearOfMidnight();
}

void TestWindowsDrop::uploadWithNoteThenList()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    // Line ends and NULs of every kind: any text-mode reading would change them.
    QByteArray data(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
    data.append("\r\n\n\r\x1a\0end", 10);
    const QString file = "C:\\Users\\ana\\Documents\\informe final.bin";
    QVERIFY(writeFile(unixPath(file), data));
    const QString hostKeys = "C:\\Users\\ana\\known.json";

    const QString note = QStringLiteral("Año nuevo: ¡listo! → ok");
    const Run r = dropExe(serverArgs(env) + QStringList{"--host-keys", hostKeys, "--note", note, "--list", file},
                          TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QStringLiteral("informe_final.bin"));
    QVERIFY2(lines[1].startsWith("nota_") && lines[1].endsWith(".txt"), qPrintable(lines[1]));
    // The listing: the newest files, name, tab, local time.
    QCOMPARE(lines.mid(2).filter(QRegularExpression("^(informe_final\\.bin|nota_.*\\.txt)\t")).size(), 2);
    const QString day = env.drop + "/" + today() + "/";
    QCOMPARE(TestSshd::readUserFile(day + "informe_final.bin"), data);
    QCOMPARE(QString::fromUtf8(TestSshd::readUserFile(day + lines[1])), note);
    // The host key is remembered in the file named, in the Windows user's folder.
    QFile known(unixPath(hostKeys));
    QVERIFY(known.open(QIODevice::ReadOnly));
    QVERIFY(known.readAll().contains(TestSshd::fingerprint("ssh-ed25519").toUtf8()));

    // A second run knows the key: just the listing.
    const Run second = dropExe(serverArgs(env) + QStringList{"--host-keys", hostKeys, "--list"}, TestSshd::password());
    QVERIFY2(second.status == 0, qPrintable(second.err));
    QCOMPARE(second.out.split('\n', Qt::SkipEmptyParts).size(), 2);
}

void TestWindowsDrop::wrongPassword()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const Run r = dropExe(serverArgs(env) + QStringList{"--list"}, "incorrecta");
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QStringLiteral("Usuario o contraseña incorrectos\n"));
    QVERIFY(r.out.isEmpty());
}

void TestWindowsDrop::changedHostKey()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString hostKeys = "C:\\Users\\ana\\known.json";
    const QString old = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    QVERIFY(writeFile(unixPath(hostKeys),
                      QJsonDocument(QJsonObject{{env.hostKeyStoreKey(), old}}).toJson()));
    const QString file = "C:\\Users\\ana\\nota.txt";
    QVERIFY(writeFile(unixPath(file), "no debe subir"));
    const QStringList common = serverArgs(env) + QStringList{"--host-keys", hostKeys};
    const QString presented = TestSshd::fingerprint("ssh-ed25519");

    const Run refused = dropExe(common + QStringList{file}, TestSshd::password());
    QCOMPARE(refused.status, 1);
    QCOMPARE(refused.err, "No se pudo autenticar con el VPS\nLa clave del servidor cambió: la recordada es " + old
                              + " y la que presentó es " + presented + " (ssh-ed25519)\n");
    QVERIFY(refused.out.isEmpty());
    QVERIFY(!TestSshd::userPathExists(env.drop + "/" + today()));

    // Only the key named is accepted, and then remembered.
    const Run other = dropExe(common + QStringList{"--accept-host-key", "SHA256:" + QString(43, 'B'), file},
                              TestSshd::password());
    QCOMPARE(other.status, 1);
    QVERIFY(!TestSshd::userPathExists(env.drop + "/" + today()));
    const Run accepted = dropExe(common + QStringList{"--accept-host-key", presented, file}, TestSshd::password());
    QVERIFY2(accepted.status == 0, qPrintable(accepted.err));
    QCOMPARE(accepted.out, QStringLiteral("nota.txt\n"));
    const Run next = dropExe(common + QStringList{"--list"}, TestSshd::password());
    QVERIFY2(next.status == 0, qPrintable(next.err));
}

void TestWindowsDrop::ppkKeyLogin_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("logsIn");
    QTest::newRow("v3, Argon2id") << 3 << "frase de prueba" << "frase de prueba" << true;
    QTest::newRow("v2, plain") << 2 << QString() << QString() << true;
    QTest::newRow("v3, wrong passphrase") << 3 << "frase de prueba" << "otra frase" << false;
}

// PuTTYgen's key files log in alone on Windows too, Argon2 and all.
void TestWindowsDrop::ppkKeyLogin()
{
    QFETCH(int, version);
    QFETCH(QString, passphrase);
    QFETCH(QString, given);
    QFETCH(bool, logsIn);
    if (QStandardPaths::findExecutable("puttygen").isEmpty())
        QSKIP("puttygen is not installed (Debian: putty-tools)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString passFile = dir.filePath("passphrase");
    QVERIFY(writeFile(passFile, passphrase.toUtf8()));
    const QString key = "C:\\Users\\ana\\.ssh\\id_putty.ppk";
    QVERIFY(QDir().mkpath(QFileInfo(unixPath(key)).path()));
    const QStringList passArgs = {"--new-passphrase", passFile, "--old-passphrase", passFile};
    QProcess gen;
    gen.start("puttygen", QStringList{"-q", "-t", "ed25519", "-C", "putty", "--ppk-param",
                                      QStringLiteral("version=%1").arg(version), "-O", "private", "-o", unixPath(key)}
                              + passArgs);
    QVERIFY(gen.waitForFinished(60000) && gen.exitCode() == 0);
    const QString pub = dir.filePath("id_putty.pub");
    gen.start("puttygen", QStringList{unixPath(key), "-O", "public-openssh", "-o", pub} + passArgs);
    QVERIFY(gen.waitForFinished(60000) && gen.exitCode() == 0);
    QFile pubFile(pub);
    QVERIFY(pubFile.open(QIODevice::ReadOnly));
    QVERIFY(TestSshd::makeUserDir(".ssh", 0700));
    QVERIFY(TestSshd::writeUserFile(".ssh/corvane_authorized_keys", pubFile.readAll(), 0600));

    SshdDrop env;
    QVERIFY2(env.start(QStringLiteral("/Drop"), fixedClock(),
                       {"PubkeyAuthentication=yes", "AuthenticationMethods=publickey", "PasswordAuthentication=no",
                        "KbdInteractiveAuthentication=no", "AuthorizedKeysFile=.ssh/corvane_authorized_keys",
                        "StrictModes=no"}),
             qPrintable(env.sshd.errorString()));
    const Run r = dropExe(serverArgs(env) + QStringList{"--key", key, "--list"}, QString(), given);
    if (logsIn) {
        QVERIFY2(r.status == 0, qPrintable(r.err));
        QVERIFY(env.sshd.log().contains("Accepted publickey"));
    } else {
        QCOMPARE(r.status, 1);
        QCOMPARE(r.err, QStringLiteral("No se pudo usar la clave id_putty.ppk\nLa frase de contraseña de %1 no es la "
                                       "correcta o el archivo está dañado\n")
                            .arg(key));
    }
}

void TestWindowsDrop::namesFromWindowsPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("backslashes") << "C:\\Users\\ana\\Fotos\\foto 1.jpg" << "foto_1.jpg";
    QTest::newRow("both separators") << "C:/Users\\ana/Fotos\\foto 1.jpg" << "foto_1.jpg";
    QTest::newRow("accents") << "C:\\Users\\ana\\Fotos\\Canción ñandú.JPG" << "Cancion_nandu.JPG";
}

void TestWindowsDrop::namesFromWindowsPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QByteArray data = "JFIF " + QByteArray::number(QRandomGenerator::global()->generate());
    QVERIFY(writeFile(unixPath(path), data));
    const Run r = dropExe(serverArgs(env) + QStringList{path}, TestSshd::password());
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out, name + "\n");
    QCOMPARE(TestSshd::readUserFile(env.drop + "/" + today() + "/" + name), data);
}

// Wine turns SIGINT into the console's Ctrl+C, which the program takes as on Linux.
void TestWindowsDrop::ctrlCCancelsTheBatch()
{
    SshdDrop env;
    QVERIFY2(env.start(), qPrintable(env.sshd.errorString()));
    const QString big = "C:\\Users\\ana\\grande.bin";
    {
        QVERIFY(writeFile(unixPath(big), "x"));
        QFile f(unixPath(big));
        // Grown with a hole: big, yet no disk and fast to read.
        QVERIFY(f.open(QIODevice::ReadWrite) && f.resize(qint64(1) << 30));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("WINEPATH");
    environment.insert("CORVANE_PASSWORD", TestSshd::password());
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start("wine", QStringList{qEnvironmentVariable("CORVANE_WIN_DROP")} + serverArgs(env)
                        + QStringList{"--note", "hola", big});
    p.closeWriteChannel();
    QVERIFY(p.waitForStarted());
    const QString day = TestSshd::userPath(env.drop + "/" + today());
    auto landed = [&] { return QDir(day).entryList(QDir::Files | QDir::Hidden | QDir::System); };
    QTRY_VERIFY_WITH_TIMEOUT(!landed().isEmpty() || p.state() != QProcess::Running, 60000);
    QCOMPARE(p.state(), QProcess::Running);
    QTest::qWait(200);
    QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()).replace("\r\n", "\n"),
             QStringLiteral("Subida cancelada\nNo se subieron: grande.bin, la nota\n"));
    // Nothing under the final name, nor half of it under another.
    QCOMPARE(landed(), QStringList());
}

QTEST_GUILESS_MAIN(TestWindowsDrop)
#include "test_windows_drop.moc"
