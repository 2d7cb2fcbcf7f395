#include "ui/freedesktop_notifier.h"

#include <QDBusConnection>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

// A connection of its own for each test: the notification server is a new
// process each time, and a connection that knew the last one may still take
// its name to be the old server's for a moment, dropping the new one's signals.
QDBusConnection freshBus()
{
    static int made = 0;
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                         QStringLiteral("notifier-test-%1").arg(++made));
}

// The recording notification server on this session bus, and what it said.
class Recorder {
public:
    bool start()
    {
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(CORVANE_TEST_SERVER_DIR "/notification_server.py")});
        return _process.waitForStarted() && next().value(QStringLiteral("ready")).toBool();
    }
    ~Recorder()
    {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000))
            _process.kill();
        _process.waitForFinished();
    }
    // Its next line, waiting up to five seconds for it.
    QJsonObject next()
    {
        while (!_process.canReadLine()) {
            if (!_process.waitForReadyRead(5000))
                return {};
        }
        return QJsonDocument::fromJson(_process.readLine()).object();
    }
    void command(const QByteArray &line)
    {
        _process.write(line + '\n');
        QCOMPARE(next().value(QStringLiteral("done")).toString(), QString::fromLatin1(line.split(' ').first()));
    }

private:
    QProcess _process;
};

} // namespace

class TestDesktopNotifier : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void notificationCarriesTheStatusLine();
    void onlyItsDefaultActionActivates();
    void newOneReplacesTheOneShown();
    void withoutServerNothingHappens();
};

namespace {

// Clicks the notification until the notifier takes it: the answer that names
// it can reach the notifier after the server's later signals, and a click on
// one it does not know yet is rightly ignored.
bool clickUntilActivated(Recorder &server, int id, const QSignalSpy &activated)
{
    for (int i = 0; i < 50 && activated.isEmpty(); ++i) {
        server.command("invoke " + QByteArray::number(id) + " default");
        QTest::qWait(100);
    }
    return activated.size() == 1;
}

} // namespace

void TestDesktopNotifier::initTestCase()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("needs the private session bus of tests/with_keyring");
}

void TestDesktopNotifier::notificationCarriesTheStatusLine()
{
    Recorder server;
    QVERIFY(server.start());
    FreedesktopNotifier notifier(freshBus());
    notifier.notify(QStringLiteral("Listo: 12 archivos y la nota"), QString());
    const QJsonObject call = server.next();
    QCOMPARE(call.value("notify").toInt(), 1);
    QCOMPARE(call.value("app_name").toString(), QStringLiteral("Corvane"));
    QCOMPARE(call.value("replaces_id").toInt(), 0);
    QCOMPARE(call.value("summary").toString(), QStringLiteral("Listo: 12 archivos y la nota"));
    QCOMPARE(call.value("body").toString(), QString());
    // A click on it is the "default" action.
    QCOMPARE(call.value("actions").toVariant().toStringList(), QStringList({"default", "Mostrar Corvane"}));
    QCOMPARE(call.value("hints").toObject().value("desktop-entry").toString(), QStringLiteral("org.corvane.Corvane"));
    QCOMPARE(call.value("expire_timeout").toInt(), -1);
}

void TestDesktopNotifier::onlyItsDefaultActionActivates()
{
    Recorder server;
    QVERIFY(server.start());
    FreedesktopNotifier notifier(freshBus());
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    // Another program's notification, and another action of ours.
    server.command("invoke 7 default");
    notifier.notify(QStringLiteral("Listo: la nota"), QString());
    QCOMPARE(server.next().value("notify").toInt(), 1);
    server.command("invoke 1 other");
    server.command("invoke 7 default");
    QTest::qWait(100);
    QCOMPARE(activated.size(), 0);
    QVERIFY(clickUntilActivated(server, 1, activated));
}

void TestDesktopNotifier::newOneReplacesTheOneShown()
{
    Recorder server;
    QVERIFY(server.start());
    FreedesktopNotifier notifier(freshBus());
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    notifier.notify(QStringLiteral("Listo: uno.txt"), QString());
    QCOMPARE(server.next().value("notify").toInt(), 1);
    QTest::qWait(50);
    notifier.notify(QStringLiteral("No se pudo subir dos.txt"), QString());
    const QJsonObject second = server.next();
    QCOMPARE(second.value("replaces_id").toInt(), 1);
    QCOMPARE(second.value("summary").toString(), QStringLiteral("No se pudo subir dos.txt"));

    // Once it is closed, a click that arrives late does nothing, and the next one is new.
    server.command("close 1");
    QTest::qWait(100);
    server.command("invoke 1 default");
    QTest::qWait(100);
    QCOMPARE(activated.size(), 0);
    notifier.notify(QStringLiteral("Listo: tres.txt"), QString());
    const QJsonObject third = server.next();
    QCOMPARE(third.value("replaces_id").toInt(), 0);
    QCOMPARE(third.value("notify").toInt(), 2);
    QVERIFY(clickUntilActivated(server, 2, activated));
}

void TestDesktopNotifier::withoutServerNothingHappens()
{
    FreedesktopNotifier notifier;
    QSignalSpy activated(&notifier, &DesktopNotifier::activated);
    notifier.notify(QStringLiteral("Listo: la nota"), QString());
    QTest::qWait(200);
    QCOMPARE(activated.size(), 0);
}

QTEST_GUILESS_MAIN(TestDesktopNotifier)
#include "test_desktop_notifier.moc"
