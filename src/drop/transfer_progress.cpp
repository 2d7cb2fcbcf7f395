#include "drop/transfer_progress.h"

#include <cmath>
#include <iterator>

namespace transfer {

namespace {

constexpr std::chrono::milliseconds markSpacing{200};

// Tenths with a comma: 123 -> "12,3".
QString tenths(qint64 value)
{
    return QString::number(value / 10) + u',' + QString::number(value % 10);
}

} // namespace

std::chrono::milliseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

QString formatBytes(qint64 bytes)
{
    if (bytes < 1000)
        return QString::number(std::max<qint64>(bytes, 0)) + QStringLiteral(" B");
    // The unit is chosen after rounding, so 999 999 bytes read "1,0 MB", not "1000,0 kB".
    static const char *const units[] = {"kB", "MB", "GB", "TB"};
    qint64 unit = 1000;
    for (std::size_t i = 0;; ++i, unit *= 1000) {
        const qint64 rounded = (bytes + unit / 20) / (unit / 10);
        if (rounded < 10000 || i + 1 == std::size(units))
            return tenths(rounded) + u' ' + QLatin1String(units[i]);
    }
}

QString formatRate(double bytesPerSecond)
{
    return formatBytes(std::llround(std::max(bytesPerSecond, 0.0))) + QStringLiteral("/s");
}

QString formatDuration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    // Seconds are told only while they still matter.
    if (seconds < 600) {
        if (seconds % 60 == 0)
            return QStringLiteral("%1 min").arg(seconds / 60);
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    }
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    if (minutes % 60 == 0)
        return QStringLiteral("%1 h").arg(minutes / 60);
    return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString progressLine(qint64 sent, qint64 total, std::optional<double> bytesPerSecond)
{
    const QString separator = QStringLiteral(" · ");
    QString line = formatBytes(sent) + QStringLiteral(" de ") + formatBytes(total);
    if (!bytesPerSecond)
        return line;
    line += separator + formatRate(*bytesPerSecond);
    const double left = std::ceil(double(total - sent) / *bytesPerSecond);
    // Nothing moving, nothing left, or longer than anyone would wait for.
    if (*bytesPerSecond > 0 && left > 0 && left < 1e7)
        line += separator + QStringLiteral("quedan ") + formatDuration(qint64(left));
    return line;
}

QString reconnectLine(int attempt, int tries)
{
    return QStringLiteral("Conexión perdida; reintentando (%1 de %2)…").arg(attempt).arg(tries);
}

TransferProgress::TransferProgress(Clock clock) : _clock(std::move(clock)) {}

void TransferProgress::report(qint64 sent, qint64 total)
{
    const std::chrono::milliseconds now = _clock();
    _total = total;
    _latest = Mark{now, sent};
    if (_marks.empty() || now - _marks.back().at >= markSpacing)
        _marks.push_back(*_latest);
    while (_marks.size() >= 2 && _marks[1].at <= now - window)
        _marks.pop_front();
}

void TransferProgress::restart()
{
    _marks.clear();
}

std::optional<double> TransferProgress::bytesPerSecond() const
{
    if (_marks.empty())
        return std::nullopt;
    const std::chrono::milliseconds now = _clock();
    if (now - _marks.front().at < firstEstimate)
        return std::nullopt;
    // From the newest mark at or before the window's start, else the oldest.
    Mark from = _marks.front();
    for (const Mark &mark : _marks) {
        if (mark.at > now - window)
            break;
        from = mark;
    }
    const double seconds = std::chrono::duration<double>(now - from.at).count();
    return double(_latest->sent - from.sent) / seconds;
}

QString TransferProgress::text() const
{
    if (!_latest)
        return {};
    return progressLine(_latest->sent, _total, bytesPerSecond());
}

} // namespace transfer
