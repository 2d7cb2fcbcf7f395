#pragma once

#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>

// How far a batch has got, as the user reads it: bytes, speed and time left
// in Spanish number format.
namespace transfer {

// Time on a clock that never goes back; tests pass their own.
using Clock = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds steadyNow();

// Decimal units with one decimal and a comma: "532 B", "12,3 kB", "1,0 MB".
QString formatBytes(qint64 bytes);
// "9,8 MB/s".
QString formatRate(double bytesPerSecond);
// Whole seconds as said aloud: "4 s", "2 min 5 s", "25 min", "1 h 5 min".
QString formatDuration(qint64 seconds);
// "12,3 MB de 48,0 MB · 9,8 MB/s · quedan 4 s"; speed and time left only
// with an estimate, and no time left while nothing moves.
QString progressLine(qint64 sent, qint64 total, std::optional<double> bytesPerSecond);
// "Conexión perdida; reintentando (2 de 5)…": try `attempt` of `tries` for a
// new connection under way.
QString reconnectLine(int attempt, int tries);

// The batch's progress and its speed over the last few seconds. The speed is
// measured up to the moment it is asked for, so a stalled upload slows down
// to nothing instead of keeping its last value.
class TransferProgress {
public:
    static constexpr std::chrono::milliseconds window{5000};
    // No estimate before the batch has run this long.
    static constexpr std::chrono::milliseconds firstEstimate{1000};

    explicit TransferProgress(Clock clock = steadyNow);

    // The bytes acknowledged so far, of the batch's total.
    void report(qint64 sent, qint64 total);
    // The connection went: the speed is measured afresh from the next report,
    // and until then the bytes so far are shown without one.
    void restart();
    std::optional<double> bytesPerSecond() const;
    // progressLine now; empty before the first report.
    QString text() const;

private:
    struct Mark {
        std::chrono::milliseconds at;
        qint64 sent;
    };

    Clock _clock;
    // Spaced a little apart, so a fast upload's thousands of reports a
    // second keep this short; the oldest is at or before the window's start.
    std::deque<Mark> _marks;
    std::optional<Mark> _latest;
    qint64 _total = 0;
};

} // namespace transfer
