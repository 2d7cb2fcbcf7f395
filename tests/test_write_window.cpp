#include "drop/write_window.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;

// A path with a fixed round trip and rate: what is sent beyond what the
// path holds waits in a queue, and lengthens the round trip.
struct Path {
    std::chrono::microseconds roundTrip;
    double bytesPerSecond;

    double holds() const { return bytesPerSecond * std::chrono::duration<double>(roundTrip).count(); }
    WriteWindow::Duration roundTripWith(qint64 inFlight) const
    {
        const double queued = std::max(0.0, double(inFlight) - holds());
        return roundTrip + std::chrono::duration_cast<WriteWindow::Duration>(
                               std::chrono::duration<double>(queued / bytesPerSecond));
    }
};

} // namespace

class TestWriteWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settles_data();
    void settles();
    void oneSlowAnswerDoesNotStick();
};

void TestWriteWindow::settles_data()
{
    QTest::addColumn<qint64>("roundTripUs");
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<qint64>("low");
    QTest::addColumn<qint64>("high");

    // Twice what the path holds, within the floor and the cap.
    QTest::newRow("same machine: the floor") << qint64(200) << 250e6 << 4 * MiB << 512 * KiB << 512 * KiB;
    QTest::newRow("LAN, 1 Gbit/s, 1 ms: the floor") << qint64(1000) << 125e6 << 4 * MiB << 512 * KiB << 512 * KiB;
    QTest::newRow("100 Mbit/s, 50 ms") << qint64(50000) << 12.5e6 << 4 * MiB << qint64(1.2e6) << qint64(1.3e6);
    QTest::newRow("100 Mbit/s, 100 ms") << qint64(100000) << 12.5e6 << 4 * MiB << qint64(2.4e6) << qint64(2.6e6);
    QTest::newRow("1 Gbit/s, 80 ms: the cap") << qint64(80000) << 125e6 << 4 * MiB << 4 * MiB << 4 * MiB;
    QTest::newRow("cap below the floor") << qint64(200) << 250e6 << 256 * KiB << 256 * KiB << 256 * KiB;
}

void TestWriteWindow::settles()
{
    QFETCH(qint64, roundTripUs);
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, cap);
    QFETCH(qint64, low);
    QFETCH(qint64, high);

    const Path path{std::chrono::microseconds(roundTripUs), bytesPerSecond};
    WriteWindow window(512 * KiB, cap, path.roundTrip);
    for (int i = 0; i < 200; ++i)
        window.acknowledged(path.roundTripWith(window.size()), window.size());
    QVERIFY2(window.size() >= low && window.size() <= high, QByteArray::number(window.size()));
    // Never less than the path holds (the link stays busy) unless the cap says so.
    QVERIFY(window.size() >= std::min<qint64>(cap, qint64(path.holds())));
}

void TestWriteWindow::oneSlowAnswerDoesNotStick()
{
    const Path path{50ms, 12.5e6};
    WriteWindow window(512 * KiB, 4 * MiB, path.roundTrip);
    for (int i = 0; i < 50; ++i)
        window.acknowledged(path.roundTripWith(window.size()), window.size());
    const qint64 settled = window.size();
    window.acknowledged(2s, settled);
    QCOMPARE(window.size(), 512 * KiB);
    window.acknowledged(path.roundTripWith(settled), settled);
    QVERIFY(qAbs(window.size() - settled) < settled / 10);
}

QTEST_APPLESS_MAIN(TestWriteWindow)
#include "test_write_window.moc"
