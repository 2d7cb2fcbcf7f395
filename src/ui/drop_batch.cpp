#include "ui/drop_batch.h"

#include "base/text.h"
#include "drop/local_file.h"
#include "ui/file_count.h"
#include "ui/picked_files.h"

#include <algorithm>
#include <cmath>
#include <functional>

DropBatch::DropBatch(std::shared_ptr<DropService> service, PickedFiles &files, FailureContext context,
                     transfer::Clock clock, QObject *parent)
    : QObject(parent)
    , _service(std::move(service))
    , _files(files)
    , _context(std::move(context))
    , _clock(std::move(clock))
    , _transfer(_clock)
{
    _tick.setInterval(1000);
    connect(&_tick, &QTimer::timeout, this, &DropBatch::progressChanged);
}

double DropBatch::share() const
{
    return _total > 0 ? std::clamp(double(_sent) / double(_total), 0.0, 1.0) : 0.0;
}

QString DropBatch::shareText() const
{
    return _total > 0 ? QString::number(int(std::floor(100 * share()))) + QStringLiteral(" %") : QString();
}

QString DropBatch::progressText() const
{
    return _running ? _transfer.text() : QString();
}

QString DropBatch::reconnectText() const
{
    return _reconnectAttempt > 0 ? transfer::reconnectLine(_reconnectAttempt, _reconnectTries) : QString();
}

void DropBatch::cancel()
{
    if (!canCancel())
        return;
    _cancelling = true;
    Q_EMIT runningChanged();
    // No more tries are waited for: the cancel is what is under way now.
    _setReconnect(0, 0);
    const std::shared_ptr<DropService> service = _service;
    service->cancelUpload();
}

QCoro::Task<std::optional<DropBatch::Outcome>> DropBatch::run(QStringList paths, QString note)
{
    _running = true;
    Q_EMIT runningChanged();
    _transfer = transfer::TransferProgress(_clock);
    _setProgress(0, 0, {});
    _tick.start();
    _files.startBatch();

    QPointer<DropBatch> self(this);
    const auto onProgress = [self](qint64 sent, qint64 total, const QString &fileName, qint64 fileSent) {
        if (!self || !self->_reporting())
            return;
        self->_transfer.report(sent, total);
        self->_files.report(fileName, fileSent);
        self->_setProgress(sent, total, fileName);
    };
    const auto onReconnecting = [self](int attempt, int tries) {
        if (self && self->_reporting() && !self->_cancelling)
            self->_setReconnect(attempt, tries);
    };
    // Kept apart from the batch: the service may tell of a file after the screen went.
    struct Landed {
        QList<qsizetype> indexes;
        QStringList names;
    };
    const auto landed = std::make_shared<Landed>();
    const auto onLanded = [landed, self](qsizetype index, const UploadedFile &file) {
        landed->indexes.append(index);
        landed->names.append(file.name);
        if (self && self->_reporting())
            self->_files.landed(index);
    };
    const std::shared_ptr<DropService> service = _service;
    QList<UploadedFile> written;
    std::exception_ptr failure;
    try {
        written = co_await service->uploadFiles(paths, note, onProgress, onLanded, onReconnecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_shown)
        co_return std::nullopt;
    if (!failure) {
        // Every one is on the server, in the order given.
        landed->indexes.clear();
        landed->names.clear();
        for (qsizetype i = 0; i < written.size(); ++i) {
            landed->indexes.append(i);
            landed->names.append(written[i].name);
        }
    }
    Outcome outcome = _outcome(paths, note, landed->indexes, landed->names, failure);
    _ending = {outcome.status, outcome.isError};
    co_return outcome;
}

DropBatch::Outcome DropBatch::_outcome(const QStringList &paths, const QString &note,
                                       const QList<qsizetype> &indexes, const QStringList &names,
                                       const std::exception_ptr &failure)
{
    Outcome outcome;
    outcome.failure = failure;
    for (qsizetype k = 0; k < indexes.size() && k < names.size(); ++k) {
        const qsizetype i = indexes[k];
        outcome.landed.append({i < paths.size() ? localFileName(paths[i]) : QStringLiteral("la nota"), names[k]});
        if (i < paths.size())
            outcome.landedRows.append(i);
        else
            outcome.noteLanded = true;
    }
    std::sort(outcome.landedRows.begin(), outcome.landedRows.end(), std::greater<>());
    const qsizetype filesLanded = outcome.landedRows.size();
    if (!failure) {
        outcome.status = QStringLiteral("Listo: ") + file_count::filesAndNote(filesLanded, outcome.noteLanded);
        return outcome;
    }

    const bool cancelled = isCancel(failure);
    // The file the failure names, else the first one on its way when it came.
    qsizetype failedRow = -1;
    if (!cancelled) {
        if (const std::optional<LocalFileError> e = failureAs<LocalFileError>(failure))
            failedRow = paths.indexOf(e->path);
        for (qsizetype i = 0; failedRow < 0 && i < paths.size() && i < _files.rowCount(); ++i) {
            if (_files.state(i) == PickedFiles::State::Sending)
                failedRow = i;
        }
    }
    _files.stop(cancelled, failedRow);

    // The names are listed under the status; the message only counts them.
    const QStringList notSent = notLanded(paths, note, indexes);
    const bool noteLeft = !text::isBlank(note) && !outcome.noteLanded;
    FailureContext context = _context;
    if (!indexes.isEmpty())
        context.landed = {file_count::filesAndNote(filesLanded, outcome.noteLanded)};
    if (!notSent.isEmpty())
        context.notSent = {file_count::filesAndNote(notSent.size() - (noteLeft ? 1 : 0), noteLeft)};
    outcome.status = userMessage(failure, context);
    outcome.isError = !cancelled;
    return outcome;
}

void DropBatch::end()
{
    if (!_running)
        return;
    const std::optional<std::pair<QString, bool>> ending = std::exchange(_ending, std::nullopt);
    _running = false;
    _cancelling = false;
    _tick.stop();
    _setReconnect(0, 0);
    _setProgress(0, 0, {});
    Q_EMIT runningChanged();
    if (ending)
        Q_EMIT ended(ending->first, ending->second);
}

void DropBatch::_setProgress(qint64 sent, qint64 total, QString fileName)
{
    _sent = sent;
    _total = total;
    _fileName = std::move(fileName);
    Q_EMIT progressChanged();
}

void DropBatch::_setReconnect(int attempt, int tries)
{
    if (attempt <= 0)
        tries = 0;
    if (attempt == _reconnectAttempt && tries == _reconnectTries)
        return;
    _reconnectAttempt = attempt;
    _reconnectTries = tries;
    // The speed before the cut says nothing of the connection after it; none
    // is shown until the new one has reported for a while.
    _transfer.restart();
    Q_EMIT reconnectChanged();
    Q_EMIT progressChanged();
}
