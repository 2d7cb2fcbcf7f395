#include "drop/local_file.h"
#include "base/errors.h"

#include "local_kinds.h"
#include "messages/user_message.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(LocalFileKind)

class TestLocalFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathTextKeepsEveryByte_data();
    void pathTextKeepsEveryByte();
    void pathFromUrlIsItsBytes_data();
    void pathFromUrlIsItsBytes();
    void kindWithoutOpening_data();
    void kindWithoutOpening();
    void openRefusesWhatIsNotAFile_data();
    void openRefusesWhatIsNotAFile();
    void openReadsByBytes();
    void openMissingSaysWhy();
    void systemFailures_data();
    void systemFailures();
    void emptyPathRefused();
};

void TestLocalFile::pathTextKeepsEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    const auto escaped = [](quint8 byte) { return QString(QChar(char16_t(0xDC00 + byte))); };
    QTest::newRow("ASCII") << QByteArray("/tmp/a b.txt") << QStringLiteral("/tmp/a b.txt");
    QTest::newRow("accented") << QByteArray("A\xc3\xb1o.txt") << QStringLiteral("A\u00f1o.txt");
    // U+1F480 is D83D DC80: its low half lies where bytes are escaped, yet it is a character's.
    QTest::newRow("pair whose low half looks escaped") << QByteArray("\xf0\x9f\x92\x80.png")
                                                       << QStringLiteral("\U0001F480.png");
    QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9.txt") << "caf" + escaped(0xe9) + ".txt";
    QTest::newRow("mixed") << QByteArray("\xc3\xb1\xff\xf0\x9f\x92\x80\x80z")
                           << QStringLiteral("\u00f1") + escaped(0xff) + QStringLiteral("\U0001F480") + escaped(0x80)
                                  + "z";
    QTest::newRow("cut short") << QByteArray("a\xe2\x82") << "a" + escaped(0xe2) + escaped(0x82);
    QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << escaped(0xc0) + escaped(0xaf);
    // An encoded surrogate is not UTF-8, and must not come back as the escape it spells.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xb3\xa9") << escaped(0xed) + escaped(0xb3) + escaped(0xa9);
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80")
                                   << escaped(0xf4) + escaped(0x90) + escaped(0x80) + escaped(0x80);
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestLocalFile::pathTextKeepsEveryByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(localPathFromBytes(bytes), text);
    QCOMPARE(localPathBytes(text), bytes);
}

void TestLocalFile::pathFromUrlIsItsBytes_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("not UTF-8") << QUrl::fromEncoded("file:///tmp/caf%E9.txt") << QByteArray("/tmp/caf\xe9.txt");
    QTest::newRow("what URLs escape") << QUrl::fromLocalFile(QStringLiteral("/a/A\u00f1o #1 100%?.txt"))
                                      << QByteArray("/a/A\xc3\xb1o #1 100%?.txt");
    QTest::newRow("folder") << QUrl::fromEncoded("file:///a/Fotos/") << QByteArray("/a/Fotos/");
}

void TestLocalFile::pathFromUrlIsItsBytes()
{
    QFETCH(QUrl, url);
    QFETCH(QByteArray, bytes);
    QCOMPARE(localPathBytes(localPathFromUrl(url)), bytes);
}

void TestLocalFile::kindWithoutOpening_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<LocalFileKind>("expected");
    QTest::newRow("regular") << "regular" << LocalFileKind::Regular;
    QTest::newRow("link to a regular file") << "link" << LocalFileKind::Regular;
    QTest::newRow("folder") << "folder" << LocalFileKind::Folder;
    QTest::newRow("missing") << "missing" << LocalFileKind::Unknown;
    QTest::newRow("pipe") << "pipe" << LocalFileKind::Pipe;
    QTest::newRow("socket") << "socket" << LocalFileKind::Socket;
    QTest::newRow("device") << "device" << LocalFileKind::Device;
    QTest::newRow("broken link") << "broken link" << LocalFileKind::BrokenLink;
    QTest::newRow("link to itself") << "loop" << LocalFileKind::BrokenLink;
}

void TestLocalFile::kindWithoutOpening()
{
    QFETCH(QString, kind);
    QFETCH(LocalFileKind, expected);
    QTemporaryDir dir;
    const FileByBytes cinco(dir.path(), "cinco.txt", "12345");
    const QString regular = cinco.path;
    QVERIFY(!regular.isEmpty());
    QString path = dir.filePath(kind);
    if (kind == u"regular")
        path = regular;
    else if (kind == u"link")
        QVERIFY(QFile::link(regular, path));
    else if (kind == u"folder")
        QVERIFY(QDir(dir.path()).mkdir(kind));
    else if (kind == u"loop")
        QCOMPARE(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(path).constData()), 0);
    else if (kind != u"missing")
        path = makeNotRegular(kind, dir.path(), kind);
    QVERIFY(!path.isEmpty());
    const LocalFileCheck check = checkLocalFile(path);
    QCOMPARE(check.kind, expected);
    QCOMPARE(check.size, qint64(expected == LocalFileKind::Regular ? 5 : 0));
}

void TestLocalFile::openRefusesWhatIsNotAFile_data()
{
    addNotRegularRows();
}

// Refused at once: the suite's timeout is what a blocking open would meet.
void TestLocalFile::openRefusesWhatIsNotAFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString path = makeNotRegular(kind, dir.path(), QStringLiteral("cosa"));
    QVERIFY(!path.isEmpty());
    try {
        openLocalFile(path);
        QFAIL("opened");
    } catch (const LocalFileError &e) {
        QCOMPARE(e.problem, LocalFileError::Refused);
        QCOMPARE(e.path, path);
        QCOMPARE(userMessage(std::current_exception(), {FailedStep::Uploading}).section(u'\n', 0, 0),
                 "Error al subir: " + localFileName(path) + u' ' + why);
    }
}

void TestLocalFile::openReadsByBytes()
{
    QTemporaryDir dir;
    const FileByBytes undecodable(dir.path(), "caf\xe9.txt", "hola");
    const QString path = undecodable.path;
    QVERIFY(!path.isEmpty());
    QCOMPARE(checkLocalFile(path).size, qint64(4));
    const std::shared_ptr<QFile> file = openLocalFile(path);
    QCOMPARE(file->size(), qint64(4));
    QCOMPARE(file->readAll(), QByteArray("hola"));
}

void TestLocalFile::openMissingSaysWhy()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("falta.txt");
    try {
        openLocalFile(path);
        QFAIL("opened");
    } catch (const LocalFileError &e) {
        QCOMPARE(e.problem, LocalFileError::Missing);
        QCOMPARE(e.path, path);
        QCOMPARE(e.systemText, qt_error_string(ENOENT));
    }
}

void TestLocalFile::systemFailures_data()
{
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<int>("problem");
    QTest::newRow("not there") << ENOENT << int(LocalFileError::Missing);
    QTest::newRow("a file where a folder was") << ENOTDIR << int(LocalFileError::Missing);
    // Root reads a file of mode 000 all the same, so the mapping is checked here.
    QTest::newRow("no permission") << EACCES << int(LocalFileError::NoPermission);
    QTest::newRow("not allowed") << EPERM << int(LocalFileError::NoPermission);
    QTest::newRow("anything else") << EIO << int(LocalFileError::Unreadable);
}

void TestLocalFile::systemFailures()
{
    QFETCH(int, errorNumber);
    const LocalFileError e = localFileFailure("/x/y.txt", errorNumber);
    QTEST(int(e.problem), "problem");
    QCOMPARE(e.path, QStringLiteral("/x/y.txt"));
    QCOMPARE(e.systemText, qt_error_string(errorNumber));
}

void TestLocalFile::emptyPathRefused()
{
    try {
        openLocalFile(QString());
        QFAIL("opened");
    } catch (const LocalFileError &e) {
        QCOMPARE(e.problem, LocalFileError::NoPath);
    }
}

QTEST_GUILESS_MAIN(TestLocalFile)
#include "test_local_file.moc"
