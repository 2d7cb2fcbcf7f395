#include "ui/recent_files.h"

#include "messages/listing_note.h"

#include <QPointer>
#include <QTime>
#include <QVariantMap>

RecentFiles::RecentFiles(std::shared_ptr<DropService> service, FailureContext context,
                         std::function<void(const std::exception_ptr &)> onOutcome, QObject *parent)
    : QObject(parent)
    , _service(std::move(service))
    , _context(std::move(context))
    , _onOutcome(std::move(onOutcome))
{
}

QVariantList RecentFiles::rows() const
{
    QVariantList rows;
    for (const RemoteFile &file : _files.mid(0, shownCount))
        rows.append(QVariantMap{{QStringLiteral("name"), file.name}, {QStringLiteral("date"), formatDate(file.modified)}});
    return rows;
}

QString RecentFiles::note() const
{
    if (!_failure)
        return {};
    // An earlier list stays, said to be old: the reason goes over it, short.
    if (!_files.isEmpty())
        return _headline;
    return *_failure;
}

QString RecentFiles::partialNote() const
{
    return _partial ? partialListingNote() : QString();
}

QString RecentFiles::formatDate(const QDateTime &when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QString::number(date.year()) + QLatin1Char('-') + two(date.month()) + QLatin1Char('-') + two(date.day())
        + QLatin1Char(' ') + two(time.hour()) + QLatin1Char(':') + two(time.minute());
}

void RecentFiles::refresh()
{
    _refresh();
}

QCoro::Task<void> RecentFiles::load()
{
    if (!_shown)
        co_return;
    _loading = true;
    Q_EMIT changed();

    QPointer<RecentFiles> self(this);
    const std::shared_ptr<DropService> service = _service;
    std::optional<QList<RemoteFile>> listed;
    std::exception_ptr failure;
    try {
        listed = co_await service->listRecent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_shown)
        co_return;
    if (listed) {
        _files = *listed;
        _partial = service->lastListingPartial();
    }
    _failure.reset();
    if (failure) {
        _failure = userMessage(failure, _context);
        _headline = userHeadline(failure, _context);
    }
    _loading = false;
    Q_EMIT changed();
    _onOutcome(failure);
}

QCoro::Task<void> RecentFiles::_refresh()
{
    QPointer<RecentFiles> self(this);
    ++_refreshes;
    Q_EMIT refreshingChanged();
    co_await load();
    if (!self)
        co_return;
    --_refreshes;
    Q_EMIT refreshingChanged();
}
