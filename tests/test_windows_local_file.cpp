// Picked files as Windows has them, under Wine: paths past MAX_PATH, a file
// another program holds without sharing (tests/windows/hold_file), and what
// an open file tells of itself.
#include "drop/local_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestWindowsLocalFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void win32FilePath_data();
    void win32FilePath();
    void readsPastMaxPath();
    void heldWithoutSharing();
    void failures_data();
    void failures();
};

void TestWindowsLocalFile::win32FilePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    const QString deep = "C:/datos" + QString("/carpeta").repeated(40) + "/a.txt";
    QString deepNative = deep;
    deepNative.replace('/', '\\');
    QTest::newRow("short, as it is") << "C:/Users/ana/a.txt" << "C:\\Users\\ana\\a.txt";
    QTest::newRow("long, the long form") << deep << "\\\\?\\" + deepNative;
    QTest::newRow("long with dots, cleaned") << "C:/datos/x/../" + deep.mid(9) << "\\\\?\\" + deepNative;
    QTest::newRow("long on a share") << "//servidor/compartido" + deep.mid(2)
                                     << "\\\\?\\UNC\\servidor\\compartido" + deepNative.mid(2);
    QTest::newRow("already long, as it is") << "\\\\?\\C:\\a\\..\\b.txt" << "\\\\?\\C:\\a\\..\\b.txt";
}

void TestWindowsLocalFile::win32FilePath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(::win32FilePath(path), expected);
}

// Opened, read whole and told apart by its identity, as any file.
void TestWindowsLocalFile::readsPastMaxPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString folder = dir.path();
    while (folder.size() < 280)
        folder += "/una carpeta de nombre largo";
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + "/informe.txt";
    QVERIFY(path.size() > 260);
    const QByteArray data = QByteArray("largo\r\n\x1a").repeated(1000);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
    }
    QCOMPARE(checkLocalFile(path).kind, LocalFileKind::Regular);
    QCOMPARE(checkLocalFile(path).size, data.size());
    const std::shared_ptr<QFile> file = openLocalFile(path);
    QCOMPARE(file->readAll(), data);
    const std::optional<LocalFileIdentity> identity = localFileIdentity(*file);
    QVERIFY(identity);
    QCOMPARE(identity->size, data.size());
    QCOMPARE(localFileIdentity(*openLocalFile(path)), identity);
}

void TestWindowsLocalFile::heldWithoutSharing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("informe.docx");
    const QString ready = dir.filePath("ready");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("PK") == 2);
    }
    QProcess holder;
    holder.start(QCoreApplication::applicationDirPath() + "/hold_file.exe",
                 {QDir::toNativeSeparators(path), QDir::toNativeSeparators(ready)});
    QVERIFY(holder.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 30000);
    try {
        openLocalFile(path);
        QFAIL("opened a file held without sharing");
    } catch (const LocalFileError &e) {
        QCOMPARE(e.problem, LocalFileError::HeldOpen);
        QCOMPARE(e.path, path);
    }
    holder.kill();
    QVERIFY(holder.waitForFinished(30000));
    // Once let go, it opens.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            try {
                return openLocalFile(path)->readAll() == "PK";
            } catch (const LocalFileError &) {
                return false;
            }
        }(),
        10000);
}

void TestWindowsLocalFile::failures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("problem");
    QTest::newRow("missing") << "falta.txt" << int(LocalFileError::Missing);
    QTest::newRow("in a missing folder") << "no/falta.txt" << int(LocalFileError::Missing);
    QTest::newRow("a folder") << "carpeta" << int(LocalFileError::Refused);
}

void TestWindowsLocalFile::failures()
{
    QFETCH(QString, name);
    QFETCH(int, problem);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("carpeta"));
    try {
        openLocalFile(dir.filePath(name));
        QFAIL("opened");
    } catch (const LocalFileError &e) {
        QCOMPARE(int(e.problem), problem);
    }
}

QTEST_GUILESS_MAIN(TestWindowsLocalFile)
#include "test_windows_local_file.moc"
