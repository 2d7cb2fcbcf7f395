// The command-line driver end to end against the test sshd.
#include "peers/test_sshd.h"

#include <QDate>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

struct Run {
    int status;
    QString out, err;
};

Run drop(const QStringList &args, const QString &password)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CORVANE_PASSWORD", password);
    p.setProcessEnvironment(env);
    p.start(CORVANE_DROP_PATH, args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TestCorvaneDrop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void uploadThenList();
    void wrongPassword();
    void badArguments_data();
    void badArguments();
};

void TestCorvaneDrop::uploadThenList()
{
    QString why;
    if (!TestSshd::available(&why))
        QSKIP(qPrintable(why));
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    const QString dir = sshd.scratchDir() + "/Drop";
    QTemporaryDir local;
    const QString file = local.filePath("Año nuevo.txt");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("contenido");
    f.close();
    const QString knownHosts = local.filePath("known");

    const QStringList common{"--host", "127.0.0.1", "--port", QString::number(sshd.port()), "--user",
                             TestSshd::user(), "--dir", dir, "--known-hosts", knownHosts};
    const Run first = drop(common + QStringList{"--note", " hola ", "--list", file}, TestSshd::password());
    QVERIFY2(first.status == 0, qPrintable(first.err));
    const QStringList lines = first.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QStringLiteral("Ano_nuevo.txt"));
    QVERIFY(lines[1].startsWith("nota_") && lines[1].endsWith(".txt"));
    QVERIFY(lines[2].contains('\t'));
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    QCOMPARE(TestSshd::readUserFile(dir + "/" + today + "/Ano_nuevo.txt"), QByteArray("contenido"));
    struct stat st{};
    QCOMPARE(stat(QFile::encodeName(knownHosts).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QFile known(knownHosts);
    QVERIFY(known.open(QIODevice::ReadOnly));
    QVERIFY(known.readAll().contains(TestSshd::fingerprint("ssh-ed25519").toUtf8()));

    // A second run with the remembered key: just the listing.
    const Run second = drop(common + QStringList{"--list"}, TestSshd::password());
    QCOMPARE(second.status, 0);
    QCOMPARE(second.out.split('\n', Qt::SkipEmptyParts).size(), 2);
}

void TestCorvaneDrop::wrongPassword()
{
    QString why;
    if (!TestSshd::available(&why))
        QSKIP(qPrintable(why));
    TestSshd sshd;
    QVERIFY2(sshd.start(), qPrintable(sshd.errorString()));
    const Run r = drop({"--host", "127.0.0.1", "--port", QString::number(sshd.port()), "--user", TestSshd::user(),
                        "--list"},
                       "incorrecta");
    QCOMPARE(r.status, 1);
    QCOMPARE(r.err, QStringLiteral("Usuario o contraseña incorrectos\n"));
    QVERIFY(!r.err.contains("incorrecta"));
    QVERIFY(r.out.isEmpty());
}

void TestCorvaneDrop::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("no user") << QStringList{"--host", "h", "--list"};
    QTest::newRow("nothing to do") << QStringList{"--host", "h", "--user", "u"};
    QTest::newRow("unknown option") << QStringList{"--host", "h", "--user", "u", "--password", "x", "--list"};
    QTest::newRow("bad port") << QStringList{"--host", "h", "--user", "u", "--port", "seis", "--list"};
    QTest::newRow("missing value") << QStringList{"--host", "h", "--user"};
}

void TestCorvaneDrop::badArguments()
{
    QFETCH(QStringList, args);
    const Run r = drop(args, "x");
    QCOMPARE(r.status, 2);
    QVERIFY(r.err.startsWith("usage: corvane-drop"));
}

QTEST_GUILESS_MAIN(TestCorvaneDrop)
#include "test_corvane_drop.moc"
