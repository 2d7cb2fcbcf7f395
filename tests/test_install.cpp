// `cmake --install` of the build into a throwaway prefix: the two programs,
// the menu entry, the icon and the metainfo, each where a desktop looks for it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

const QString appId = QStringLiteral("org.corvane.Corvane");

struct Run {
    int status;
    QString output;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return {-1, QStringLiteral("did not finish: ") + program};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Width and height from a PNG's IHDR chunk, or 0 x 0.
QSize pngSize(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = f.read(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return {};
    return QSize(int(qFromBigEndian<quint32>(head.constData() + 16)), int(qFromBigEndian<quint32>(head.constData() + 20)));
}

} // namespace

class TestInstall : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void programs_data();
    void programs();
    void desktopEntryAndMetainfoValidate();
    void iconSizes_data();
    void iconSizes();

private:
    QTemporaryDir _prefix;
};

void TestInstall::initTestCase()
{
    QVERIFY(_prefix.isValid());
    const Run r = run(CORVANE_CMAKE, {"--install", CORVANE_BUILD_DIR, "--prefix", _prefix.path()});
    QVERIFY2(r.status == 0, qPrintable(r.output));
}

void TestInstall::programs_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("corvane") << "bin/corvane";
    QTest::newRow("corvane-drop") << "bin/corvane-drop";
}

void TestInstall::programs()
{
    QFETCH(QString, path);
    const QFileInfo info(_prefix.filePath(path));
    QVERIFY2(info.isFile() && info.isExecutable(), qPrintable(info.filePath()));
    if (path.endsWith("corvane-drop")) {
        const Run r = run(info.filePath(), {"--version"});
        QCOMPARE(r.status, 0);
        QVERIFY(r.output.startsWith("corvane-drop "));
    }
}

void TestInstall::desktopEntryAndMetainfoValidate()
{
    const QString desktop = _prefix.filePath("share/applications/" + appId + ".desktop");
    const QString metainfo = _prefix.filePath("share/metainfo/" + appId + ".metainfo.xml");
    QVERIFY(QFile::exists(desktop));
    QVERIFY(QFile::exists(metainfo));
    const Run entry = run("desktop-file-validate", {desktop});
    QVERIFY2(entry.status == 0 && entry.output.trimmed().isEmpty(), qPrintable(entry.output));
    const Run appstream = run("appstreamcli", {"validate", "--no-net", metainfo});
    QVERIFY2(appstream.status == 0, qPrintable(appstream.output));
    // The entry starts the installed program by its name, found on PATH.
    QFile f(desktop);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("\nExec=corvane\n"));
    QVERIFY(text.contains("\nIcon=" + appId.toUtf8() + "\n"));
}

void TestInstall::iconSizes_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("pixels");
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        QTest::addRow("%dx%d", size, size) << QStringLiteral("%1x%1").arg(size) << size;
    // Drawn at twice the size, not scaled up, for screens at 2x.
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d@2", size, size) << QStringLiteral("%1x%1@2").arg(size) << 2 * size;
    QTest::newRow("scalable") << "scalable" << 0;
}

void TestInstall::iconSizes()
{
    QFETCH(QString, folder);
    QFETCH(int, pixels);
    const QString base = _prefix.filePath("share/icons/hicolor/" + folder + "/apps/" + appId);
    if (pixels == 0) {
        QFile svg(base + ".svg");
        QVERIFY(svg.open(QIODevice::ReadOnly));
        QVERIFY(svg.readAll().contains("<svg"));
        return;
    }
    QCOMPARE(pngSize(base + ".png"), QSize(pixels, pixels));
}

QTEST_GUILESS_MAIN(TestInstall)
#include "test_install.moc"
