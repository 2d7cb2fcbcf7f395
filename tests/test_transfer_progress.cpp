#include "drop/transfer_progress.h"
#include "terminal_progress.h"

#include <QTest>
#include <cstdio>

using namespace std::chrono_literals;
using namespace transfer;

namespace {

// A stretch of an upload at a steady speed, reported every 10 ms.
struct Stretch {
    int milliseconds;
    qint64 bytesPerSecond;
};
using Stretches = QList<Stretch>;

constexpr qint64 MB = 1000 * 1000;

} // namespace

Q_DECLARE_METATYPE(Stretches)
Q_DECLARE_METATYPE(std::optional<double>)

class TestTransferProgress : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bytes_data();
    void bytes();
    void duration_data();
    void duration();
    void line_data();
    void line();
    void speedOverTheLastSeconds_data();
    void speedOverTheLastSeconds();
    void nothingBeforeTheFirstReport();
    void speedAfterALostConnection();
    void terminalLineAroundAReconnect_data();
    void terminalLineAroundAReconnect();
};

void TestTransferProgress::bytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << "0 B";
    QTest::newRow("below a kilobyte") << qint64(999) << "999 B";
    QTest::newRow("one kilobyte") << qint64(1000) << "1,0 kB";
    QTest::newRow("rounds down") << qint64(1049) << "1,0 kB";
    QTest::newRow("rounds half up") << qint64(1050) << "1,1 kB";
    QTest::newRow("kilobytes") << qint64(12345) << "12,3 kB";
    QTest::newRow("just below a megabyte") << qint64(999949) << "999,9 kB";
    QTest::newRow("rounded up to the next unit") << qint64(999950) << "1,0 MB";
    QTest::newRow("megabytes") << 48 * MB << "48,0 MB";
    QTest::newRow("gigabytes") << qint64(1234567890) << "1,2 GB";
    QTest::newRow("terabytes") << 2 * MB * MB << "2,0 TB";
    QTest::newRow("beyond: stays in terabytes") << 5000 * MB * MB << "5000,0 TB";
    QTest::newRow("negative reads as nothing") << qint64(-5) << "0 B";
}

void TestTransferProgress::bytes()
{
    QFETCH(qint64, bytes);
    QTEST(formatBytes(bytes), "text");
}

void TestTransferProgress::duration_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 s";
    QTest::newRow("seconds") << qint64(4) << "4 s";
    QTest::newRow("just below a minute") << qint64(59) << "59 s";
    QTest::newRow("a minute") << qint64(60) << "1 min";
    QTest::newRow("minutes and seconds") << qint64(125) << "2 min 5 s";
    QTest::newRow("just below ten minutes") << qint64(599) << "9 min 59 s";
    QTest::newRow("ten minutes: no more seconds") << qint64(600) << "10 min";
    QTest::newRow("minutes round up") << qint64(601) << "11 min";
    QTest::newRow("last minute of the hour") << qint64(3540) << "59 min";
    QTest::newRow("rounded up into the hour") << qint64(3541) << "1 h";
    QTest::newRow("an hour") << qint64(3600) << "1 h";
    QTest::newRow("hours and minutes") << qint64(3900) << "1 h 5 min";
    QTest::newRow("a second past two hours") << qint64(7201) << "2 h 1 min";
}

void TestTransferProgress::duration()
{
    QFETCH(qint64, seconds);
    QTEST(formatDuration(seconds), "text");
}

void TestTransferProgress::line_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<std::optional<double>>("speed");
    QTest::addColumn<QString>("text");
    const qint64 sent = 12300 * 1000;
    QTest::newRow("no estimate yet") << sent << 48 * MB << std::optional<double>() << "12,3 MB de 48,0 MB";
    QTest::newRow("estimate") << sent << 48 * MB << std::optional<double>(9.8e6)
                              << "12,3 MB de 48,0 MB · 9,8 MB/s · quedan 4 s";
    QTest::newRow("minutes left") << 10 * MB << 1010 * MB << std::optional<double>(8e6)
                                  << "10,0 MB de 1,0 GB · 8,0 MB/s · quedan 2 min 5 s";
    QTest::newRow("slow") << qint64(0) << qint64(2000) << std::optional<double>(300.0)
                          << "0 B de 2,0 kB · 300 B/s · quedan 7 s";
    QTest::newRow("stalled: no time left") << sent << 48 * MB << std::optional<double>(0.0)
                                           << "12,3 MB de 48,0 MB · 0 B/s";
    QTest::newRow("all sent: no time left") << 48 * MB << 48 * MB << std::optional<double>(9.8e6)
                                            << "48,0 MB de 48,0 MB · 9,8 MB/s";
    QTest::newRow("longer than anyone waits") << qint64(0) << 48 * MB * MB << std::optional<double>(1.0)
                                              << "0 B de 48,0 TB · 1 B/s";
}

void TestTransferProgress::line()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, total);
    QFETCH(std::optional<double>, speed);
    QTEST(progressLine(sent, total, speed), "text");
}

void TestTransferProgress::speedOverTheLastSeconds_data()
{
    QTest::addColumn<Stretches>("stretches");
    QTest::addColumn<int>("quietAfter"); // ms without a report before asking
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("too soon for an estimate") << Stretches{{900, 10 * MB}} << 0 << 100 * MB
                                              << "9,0 MB de 100,0 MB";
    QTest::newRow("after a second") << Stretches{{1000, 10 * MB}} << 0 << 100 * MB
                                    << "10,0 MB de 100,0 MB · 10,0 MB/s · quedan 9 s";
    QTest::newRow("steady") << Stretches{{3000, 5 * MB}} << 0 << 100 * MB
                            << "15,0 MB de 100,0 MB · 5,0 MB/s · quedan 17 s";
    QTest::newRow("an earlier speed is forgotten") << Stretches{{10000, 1 * MB}, {5000, 4 * MB}} << 0 << 100 * MB
                                                    << "30,0 MB de 100,0 MB · 4,0 MB/s · quedan 18 s";
    QTest::newRow("a speed change shows gradually") << Stretches{{10000, 1 * MB}, {2400, 4 * MB}} << 0 << 100 * MB
                                                     << "19,6 MB de 100,0 MB · 2,4 MB/s · quedan 33 s";
    QTest::newRow("a stall slows the estimate") << Stretches{{2000, 5 * MB}} << 2000 << 100 * MB
                                                << "10,0 MB de 100,0 MB · 2,5 MB/s · quedan 36 s";
    QTest::newRow("a long stall is nothing moving") << Stretches{{2000, 5 * MB}} << 5000 << 100 * MB
                                                    << "10,0 MB de 100,0 MB · 0 B/s";
    QTest::newRow("a long batch") << Stretches{{600000, 1 * MB}} << 0 << 1000 * MB
                                  << "600,0 MB de 1,0 GB · 1,0 MB/s · quedan 6 min 40 s";
}

void TestTransferProgress::speedOverTheLastSeconds()
{
    QFETCH(Stretches, stretches);
    QFETCH(int, quietAfter);
    QFETCH(qint64, total);
    std::chrono::milliseconds now{123456};
    TransferProgress progress([&now] { return now; });
    qint64 sent = 0;
    progress.report(sent, total);
    for (const Stretch &stretch : stretches) {
        for (int elapsed = 10; elapsed <= stretch.milliseconds; elapsed += 10) {
            now += 10ms;
            sent += stretch.bytesPerSecond / 100;
            progress.report(sent, total);
        }
    }
    now += std::chrono::milliseconds(quietAfter);
    QTEST(progress.text(), "text");
}

void TestTransferProgress::nothingBeforeTheFirstReport()
{
    std::chrono::milliseconds now{0};
    TransferProgress progress([&now] { return now; });
    now = 10s;
    QCOMPARE(progress.text(), QString());
    QCOMPARE(progress.bytesPerSecond(), std::nullopt);
}

void TestTransferProgress::speedAfterALostConnection()
{
    std::chrono::milliseconds now{0};
    TransferProgress progress([&now] { return now; });
    qint64 sent = 0;
    const auto steady = [&](int milliseconds, qint64 bytesPerSecond) {
        for (int elapsed = 10; elapsed <= milliseconds; elapsed += 10) {
            now += 10ms;
            sent += bytesPerSecond / 100;
            progress.report(sent, 100 * MB);
        }
    };
    progress.report(sent, 100 * MB);
    steady(3000, 5 * MB);
    QCOMPARE(progress.text(), QStringLiteral("15,0 MB de 100,0 MB · 5,0 MB/s · quedan 17 s"));

    // While the connection is down the bytes stay, with no speed to them.
    progress.restart();
    QCOMPARE(progress.text(), QStringLiteral("15,0 MB de 100,0 MB"));
    now += 20s;
    QCOMPARE(progress.text(), QStringLiteral("15,0 MB de 100,0 MB"));

    // The new connection goes on from a little earlier; only its own pace counts.
    sent = 14 * MB;
    progress.report(sent, 100 * MB);
    steady(900, 2 * MB);
    QCOMPARE(progress.text(), QStringLiteral("15,8 MB de 100,0 MB"));
    steady(100, 2 * MB);
    QCOMPARE(progress.text(), QStringLiteral("16,0 MB de 100,0 MB · 2,0 MB/s · quedan 42 s"));
}

void TestTransferProgress::terminalLineAroundAReconnect_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QString>("written");
    const QString erase = QStringLiteral("\r\x1b[K");
    const QString line = QStringLiteral("15,0 MB de 100,0 MB");
    const QString told = QStringLiteral("Conexión perdida; reintentando (2 de 5)…\n");
    // The line is taken down for the notice and drawn again under it.
    QTest::newRow("terminal") << true << erase + line + erase + told + erase + line + erase;
    // Nothing but the notice, a line of its own.
    QTest::newRow("not a terminal") << false << told;
}

void TestTransferProgress::terminalLineAroundAReconnect()
{
    QFETCH(bool, terminal);
    FILE *file = std::tmpfile();
    QVERIFY(file);
    {
        TerminalProgress progress(file, terminal);
        progress.start();
        progress.report(15 * MB, 100 * MB);
        progress.reconnecting(2, 5);
        progress.reconnecting(0, 5);
        progress.finish();
    }
    std::rewind(file);
    QByteArray written;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        written.append(buffer, qsizetype(n));
    std::fclose(file);
    QTEST(QString::fromUtf8(written), "written");
}

QTEST_GUILESS_MAIN(TestTransferProgress)
#include "test_transfer_progress.moc"
