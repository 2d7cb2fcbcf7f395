// When the waiters of a Pending result are resumed: never inside resolve(),
// in the order they were woken, one woken meanwhile behind the events posted
// before it, and on, even while one of them runs an event loop of its own.
#include "base/pending.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

namespace {

QCoro::Task<void> logWhenDone(Pending<> result, QStringList &log, QString name)
{
    co_await result;
    log << name;
}

// Resolves `next` once `result` is there.
QCoro::Task<void> passOn(Pending<> result, QStringList &log, QString name, Pending<> next)
{
    co_await result;
    log << name;
    next.resolve();
}

// Runs an event loop of its own once resumed, until `until` is done or 5 s passed.
QCoro::Task<void> loopInside(Pending<> result, QStringList &log, Pending<> until)
{
    co_await result;
    log << QStringLiteral("loop");
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (until.isDone())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    log << QString::fromLatin1(until.isDone() ? "loop saw it" : "loop timed out");
}

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestPending : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resumedInTheOrderWoken()
    {
        QStringList log;
        Pending<> a, b, c;
        logWhenDone(a, log, "a");
        logWhenDone(b, log, "b");
        logWhenDone(c, log, "c");
        b.resolve();
        a.resolve();
        c.resolve();
        QVERIFY2(log.isEmpty(), "resumed inside resolve()");
        settle();
        QCOMPARE(log, (QStringList{"b", "a", "c"}));
    }

    void wokenMeanwhileComesAfterEventsPostedBefore()
    {
        QStringList log;
        Pending<> first, second;
        passOn(first, log, "first", second);
        logWhenDone(second, log, "second");
        first.resolve();
        QMetaObject::invokeMethod(this, [&log] { log << "posted"; }, Qt::QueuedConnection);
        settle();
        QCOMPARE(log, (QStringList{"first", "posted", "second"}));
    }

    void resumingGoesOnUnderALoopOfAWaiter()
    {
        QStringList log;
        Pending<> first, second, later;
        loopInside(first, log, later);
        passOn(second, log, "behind", later);
        first.resolve();
        second.resolve();
        settle();
        QTRY_COMPARE(log, (QStringList{"loop", "behind", "loop saw it"}));
    }

    void sharedWaitersEachResumedOnce()
    {
        QStringList log;
        SharedPending<> opening;
        for (const char *name : {"x", "y", "z"}) {
            [](SharedPending<> o, QStringList &l, QString n) -> QCoro::Task<void> {
                co_await o;
                l << n;
            }(opening, log, name);
        }
        opening.resolve();
        opening.resolve();
        settle();
        QCOMPARE(log, (QStringList{"x", "y", "z"}));
    }
};

QTEST_GUILESS_MAIN(TestPending)
#include "test_pending.moc"
