/*
 * Tests how a batch of uploads reaches the user outside the window, through a desktop
 * notification, a taskbar bar and a percentage in the title. Fakes record each call in order, and
 * a shared fixture supplies the window's activity and a clock that moves only by hand, so no test
 * waits for real seconds. The first tests drive BatchAttention directly, always from batchStarted
 * to batchEnded. The last one starts real batches on the drop screen and lets followBatches carry
 * their events to the same object.
 */
#include "memory_secure_store.h"
#include "ui/batch_attention.h"
#include "ui/batch_follow.h"
#include "ui/root_switch.h"

#include "fakes.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using State = TaskbarProgress::State;
// Lets State be a test data column and be read back by QFETCH. It has to stand at global scope,
// ahead of the first addColumn<State>.
Q_DECLARE_METATYPE(TaskbarProgress::State)

namespace {

class FakeNotifier : public DesktopNotifier {
public:
    void notify(const QString &summary, const QString &body) override { shown.append({summary, body}); }
    QList<std::pair<QString, QString>> shown;
};

class FakeTaskbar : public TaskbarProgress {
public:
    void show(State state, double share) override { shown.append({state, share}); }
    QList<std::pair<State, double>> shown;
    // None also stands for a bar that was never drawn, which keeps last() from being called on an
    // empty list.
    State state() const { return shown.isEmpty() ? State::None : shown.last().first; }
};

// A window whose activity the test decides, on a clock it moves.
struct Fixture {
    // The fakes and the values the lambdas read are declared before attention, so they exist when
    // it is built and outlive it on destruction.
    FakeNotifier notifier;
    FakeTaskbar taskbar;
    bool active = false;
    int raised = 0;
    std::chrono::steady_clock::time_point now{};
    BatchAttention attention{&notifier, &taskbar, [this] { return active; }, [this] { ++raised; }};

    Fixture()
    {
        // The lambda reads now through this at each call, so a test moves time by adding to the
        // member. A copied fixture would still read the original's clock.
        attention._setClock([this] { return now; });
    }
};

const QHash<QString, QString> complete{{"vps_host", "vps.example.org"}, {"vps_port", "2222"},
                                       {"vps_username", "ana"}, {"vps_password", "pw"}, {"vps_remote_dir", "Drop"}};

} // namespace

class TestBatchAttention : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void notifiedOnlyForALongBatchNotWatched_data();
    void notifiedOnlyForALongBatchNotWatched();
    void clickingTheNotificationRaisesTheWindow();
    void taskbarFollowsTheBatch_data();
    void taskbarFollowsTheBatch();
    void drawnFromTheDropScreensBatches();
};

// The rows fix the limit at five seconds, inclusive: 5 is told and 4 is not. An empty told means
// that no notification is expected.
void TestBatchAttention::notifiedOnlyForALongBatchNotWatched_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("told");
    const QString done = QStringLiteral("Listo: 12 archivos y la nota");
    const QString failure = QStringLiteral("No se pudo subir plano.pdf: el servidor se quedó sin espacio\n"
                                           "En el servidor: uno.txt\nNo se subió: plano.pdf");
    QTest::newRow("long, elsewhere") << 6 << false << done << done;
    QTest::newRow("just long enough") << 5 << false << done << done;
    QTest::newRow("short, elsewhere") << 4 << false << done << QString();
    QTest::newRow("long, watched") << 60 << true << done << QString();
    QTest::newRow("failure: its first line") << 30 << false << failure
                                             << QStringLiteral("No se pudo subir plano.pdf: el servidor se quedó sin espacio");
}

void TestBatchAttention::notifiedOnlyForALongBatchNotWatched()
{
    QFETCH(int, seconds);
    QFETCH(bool, active);
    QFETCH(QString, status);
    QFETCH(QString, told);
    Fixture f;
    // Active at the start in every row, so "long, elsewhere" passes only if the activity is read
    // again at the end.
    f.active = true;
    f.attention.batchStarted();
    // What counts is the window when the batch ends.
    f.active = active;
    f.now += std::chrono::seconds(seconds);
    // Only the failure row's status has a line break, so the break doubles as the failed flag.
    f.attention.batchEnded(status, status.contains('\n'));
    if (told.isEmpty()) {
        QCOMPARE(f.notifier.shown.size(), 0);
        return;
    }
    QCOMPARE(f.notifier.shown.size(), 1);
    QCOMPARE(f.notifier.shown.first().first, told);
    // An end told twice is told once.
    f.attention.batchEnded(status, false);
    QCOMPARE(f.notifier.shown.size(), 1);
}

void TestBatchAttention::clickingTheNotificationRaisesTheWindow()
{
    Fixture f;
    f.attention.batchStarted();
    f.now += 10s;
    f.attention.batchEnded(QStringLiteral("Listo: la nota"), false);
    QCOMPARE(f.raised, 0);
    Q_EMIT f.notifier.activated();
    QCOMPARE(f.raised, 1);
}

void TestBatchAttention::taskbarFollowsTheBatch_data()
{
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("active");
    QTest::addColumn<State>("after");
    QTest::newRow("done") << false << false << State::None;
    QTest::newRow("failed, elsewhere") << true << false << State::Error;
    // The failure is on the screen in front of the user.
    QTest::newRow("failed, watched") << true << true << State::None;
}

void TestBatchAttention::taskbarFollowsTheBatch()
{
    QFETCH(bool, failed);
    QFETCH(bool, active);
    QFETCH(State, after);
    Fixture f;
    // Created before batchStarted so that the share sent at the start is counted too.
    QSignalSpy shares(&f.attention, &BatchAttention::shareShown);
    f.attention.batchStarted();
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Normal, 0.0));
    f.attention.batchShare(0.25);
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Normal, 0.25));
    // Waiting for a new connection, the bar stands still, paused, where it was.
    f.attention.batchWaiting(true);
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Paused, 0.25));
    f.attention.batchShare(0.5);
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Paused, 0.5));
    f.attention.batchWaiting(false);
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Normal, 0.5));
    f.active = active;
    f.attention.batchEnded(QStringLiteral("fin"), failed);
    QCOMPARE(f.taskbar.state(), after);
    // One each for the start (0.0), the shares 0.25 and 0.5, and the end. The two waiting changes
    // alter the bar's state but send no share.
    QCOMPARE(shares.size(), 4);
    QCOMPARE(shares.last().first().value<std::optional<double>>(), std::nullopt);

    // Looking at the window clears a failure's red.
    f.attention.windowActivated();
    QCOMPARE(f.taskbar.state(), State::None);
    // Nothing outside a batch moves the bar.
    const qsizetype shown = f.taskbar.shown.size();
    f.attention.batchShare(0.9);
    f.attention.batchWaiting(true);
    // Compares the count, since a repeated None would leave the last state looking unchanged.
    QCOMPARE(f.taskbar.shown.size(), shown);
}

// Through the root switch: the drop screen's own batch, its share in the
// title, its reconnect wait, and its status line told.
void TestBatchAttention::drawnFromTheDropScreensBatches()
{
    MemorySecureStore store;
    store.values = complete;
    FakeServices services;
    FakePicker picker;
    Fixture f;
    RootSwitch root(store, services.factory(), picker);
    // Connected before start(), so the first drop screen is followed from its creation.
    followBatches(root, f.attention);
    root.start();
    QTRY_COMPARE(root.view(), QStringLiteral("drop"));
    HomeScreen *home = root.homeScreen();
    const QString title = QStringLiteral("Corvane \u2014 ana@vps.example.org:2222");

    home->setNote(QStringLiteral("nota"));
    home->upload();
    QTRY_COMPARE(services.last().uploads.size(), 1);
    UploadCall &call = *services.last().uploads.last();
    QCOMPARE(root.windowTitle(), QStringLiteral("0 % \u2014 ") + title);
    call.progress(42, 100, QStringLiteral("nota"), 42);
    QTRY_COMPARE(root.windowTitle(), QStringLiteral("42 % \u2014 ") + title);
    QCOMPARE(f.taskbar.shown.last(), std::pair(State::Normal, 0.42));
    call.reconnecting(2, 5);
    QTRY_COMPARE(f.taskbar.state(), State::Paused);
    // An attempt number of 0 ends the wait, while the 2 above began it.
    call.reconnecting(0, 5);
    QTRY_COMPARE(f.taskbar.state(), State::Normal);

    // Eight seconds is past the five-second limit, so this batch must be told.
    f.now += 8s;
    call.outcome.succeed({{QStringLiteral("nota_101501.txt")}});
    QTRY_VERIFY(!home->batch()->running());
    QCOMPARE(root.windowTitle(), title);
    QCOMPARE(f.taskbar.state(), State::None);
    QCOMPARE(f.notifier.shown.size(), 1);
    QCOMPARE(f.notifier.shown.first().first, home->statusText());
    QVERIFY(home->statusText().startsWith(QStringLiteral("Listo: ")));

    // A later drop screen is followed too, once.
    root._onEdit();
    root._onSaved(root.config().value());
    HomeScreen *next = root.homeScreen();
    QVERIFY(next != home);
    next->setNote(QStringLiteral("otra"));
    next->upload();
    QTRY_COMPARE(services.last().uploads.size(), 1);
    // This batch runs from 8 s to 9 s on the fixture's clock, so it is too short to be told.
    // Measured from the first batch's start it would last 9 s and raise a second notification.
    f.now += 1s;
    services.last().uploads.last()->outcome.succeed({{QStringLiteral("nota_101502.txt")}});
    QTRY_VERIFY(!next->batch()->running());
    QCOMPARE(f.notifier.shown.size(), 1);
}

// Runs on a QCoreApplication, so the suite needs no display.
QTEST_GUILESS_MAIN(TestBatchAttention)
#include "test_batch_attention.moc"
