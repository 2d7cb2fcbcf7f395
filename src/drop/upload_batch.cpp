#include "drop/upload_batch.h"

#include "drop/local_file.h"
#include "drop/sftp_service.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <deque>

namespace {

constexpr qsizetype writePiece = 16384;
// Names tried for one file when others keep taking them first.
constexpr int maxNameAttempts = 64;

constexpr quint32 tagSpace = 1u << 24;

QString tagText(quint32 tag)
{
    return QStringLiteral("%1").arg(tag % tagSpace, 6, 16, QLatin1Char('0'));
}

// Closes a handle once; the outcome waits in `done` for whoever needs it.
QCoro::Task<void> closeInto(QPointer<ssh::SftpClient> session, QByteArray handle, Pending<> done)
{
    try {
        if (!session)
            throw NoSessionError();
        co_await session->close(handle);
        done.resolve();
    } catch (...) {
        done.fail(std::current_exception());
    }
}

} // namespace

UploadBatch::UploadBatch(UploadBatchOptions options, UploadProgress progress, UploadLanded landed)
    : _options(std::move(options))
    , _progress(std::move(progress))
    , _landed(std::move(landed))
    , _tagBase(QRandomGenerator::system()->bounded(tagSpace))
{
    _deadline.setSingleShot(true);
    _deadline.setInterval(_options.cleanUpTimeout);
    QObject::connect(&_deadline, &QTimer::timeout, [this] {
        _deadlinePassed = true;
        _wakeRunner();
    });
}

void UploadBatch::cancel()
{
    if (_cancelled || _finished)
        return;
    _cancelled = true;
    _notify();
    _wakeRunner();
    _startDeadlineIfOnlyStoppedRun();
}

ssh::SftpClient &UploadBatch::_session()
{
    if (!_sessionPointer)
        throw NoSessionError();
    return *_sessionPointer;
}

Pending<> UploadBatch::_changed()
{
    Pending<> change;
    _waiters.append(change);
    return change;
}

void UploadBatch::_notify()
{
    const QList<Pending<>> waiters = std::exchange(_waiters, {});
    for (Pending<> w : waiters)
        w.resolve();
}

void UploadBatch::_wakeRunner()
{
    _runnerWake.resolve();
}

void UploadBatch::_checkStopped(qsizetype index) const
{
    if (_stopped(index))
        throw Stopped{};
}

void UploadBatch::_fail(qsizetype index, std::exception_ptr failure)
{
    // The earliest failure in pick order is the batch's, as one file at a time would meet it.
    if (!_failedAt || index < *_failedAt) {
        _failedAt = index;
        _failure = std::move(failure);
        // A later file whose publish went out right behind this one's may have
        // landed already; it is not told, and goes, so nothing after the failure stays.
        for (qsizetype later = index + 1; later < qsizetype(_items.size()); ++later) {
            if (_items[later].landed)
                _unland(shared_from_this(), later);
        }
    }
    _notify();
    _wakeRunner();
}

void UploadBatch::_startDeadlineIfOnlyStoppedRun()
{
    if (!_deadline.isActive() && (_removing > 0 || !_running.empty())
        && (_running.empty() || _ending(*_running.begin())))
        _deadline.start();
}

void UploadBatch::_reportLanded(bool all)
{
    // In pick order while the batch runs; once it has stopped, whatever else landed too.
    for (qsizetype i = _reported; i < qsizetype(_items.size()); ++i) {
        if (!_items[i].landed) {
            if (!all)
                return;
            continue;
        }
        if (!all)
            _reported = i + 1;
        if (_landed && !_finished)
            _landed(i, UploadedFile{_items[i].finalName});
    }
}

QCoro::Task<QList<UploadedFile>> UploadBatch::run(std::shared_ptr<UploadBatch> self, QPointer<ssh::SftpClient> session,
                                                  std::shared_ptr<Publishing> publishing,
                                                  QString dayFolder, Pending<QSet<QString>> taken,
                                                  QStringList localPaths, QString trimmedNote)
{
    UploadBatch &b = *self;
    b._sessionPointer = session;
    b._publishing = std::move(publishing);
    b._dayFolder = dayFolder;
    b._note = trimmedNote.toUtf8();
    b._total = b._note.size();
    for (const QString &path : std::as_const(localPaths)) {
        Item item;
        item.localPath = path;
        item.baseName = naming::sanitizeName(localFileName(path));
        b._items.push_back(std::move(item));
        b._total += checkLocalFile(path).size;
    }
    if (!trimmedNote.isEmpty()) {
        Item note;
        note.isNote = true;
        b._items.push_back(std::move(note));
    }

    _awaitNames(self, taken);
    const qsizetype count = qsizetype(b._items.size());
    const qsizetype inFlight = std::max(b._options.filesInFlight, 1);
    qsizetype next = 0;
    for (;;) {
        while (next < count && !b._stopped(next) && qsizetype(b._running.size()) < inFlight) {
            b._running.insert(next);
            _runItem(self, next);
            ++next;
        }
        const bool allStarted = next == count || b._stopped(next);
        if (b._running.empty() && b._removing == 0 && allStarted && b._namesSettled)
            break;
        if (b._deadlinePassed)
            break;
        b._runnerWake = Pending<>();
        co_await b._runnerWake;
    }
    b._reportLanded(true);
    b._finished = true;
    b._deadline.stop();

    const bool allLanded = std::all_of(b._items.begin(), b._items.end(), [](const Item &i) { return i.landed; });
    if (b._cancelled && !allLanded)
        throw UploadCancelled();
    if (b._failure && !allLanded)
        std::rethrow_exception(b._failure);
    QList<UploadedFile> result;
    for (const Item &item : b._items)
        result.append(UploadedFile{item.finalName});
    co_return result;
}

QCoro::Task<void> UploadBatch::_awaitNames(std::shared_ptr<UploadBatch> self, Pending<QSet<QString>> taken)
{
    UploadBatch &b = *self;
    try {
        b._names.emplace(co_await taken);
    } catch (...) {
        // Before every file: none of them lands.
        b._fail(-1, std::current_exception());
    }
    b._namesSettled = true;
    b._notify();
    b._wakeRunner();
}

QCoro::Task<void> UploadBatch::_runItem(std::shared_ptr<UploadBatch> self, qsizetype index)
{
    UploadBatch &b = *self;
    std::optional<SftpStatusError> refused;
    try {
        co_await b._send(index);
    } catch (const Stopped &) {
    } catch (const SftpStatusError &e) {
        refused = e;
    } catch (...) {
        b._fail(index, std::current_exception());
    }
    if (refused) {
        // Told by the final name: the temporary one means nothing to the user.
        const Item &item = b._items[index];
        const QString path = b._dayFolder + u'/' + (item.finalName.isEmpty() ? item.baseName : item.finalName);
        if (co_await b._diskFull(index))
            b._fail(index, std::make_exception_ptr(RemoteDiskFull(refused->code, refused->serverMessage, path)));
        else
            b._fail(index, std::make_exception_ptr(SftpStatusError(refused->code, refused->serverMessage, path)));
    }
    b._startDeadlineIfOnlyStoppedRun();
    co_await b._cleanUp(index);
    b._running.erase(index);
    b._startDeadlineIfOnlyStoppedRun();
    b._wakeRunner();
}

QCoro::Task<void> UploadBatch::_send(qsizetype index)
{
    Item &item = _items[index];
    if (item.isNote) {
        // Named at the time of day it is written, once every picked file has started.
        const QString noteName = QStringLiteral("nota_") + _options.clock().time().toString(QStringLiteral("HHmmss"))
            + QStringLiteral(".txt");
        item.baseName = naming::sanitizeName(noteName);
    }
    // Opened before anything of it is sent: a file that cannot be read leaves nothing.
    if (!item.isNote) {
        item.source = openLocalFile(item.localPath);
    }
    item.tag = tagText(_tagBase + quint32(index));
    co_await _openTemporary(item);
    _checkStopped(index);
    co_await _write(index);
    _checkStopped(index);
    co_await _publish(index);
}

// A plain failure while writing is often a full disk; where the server can
// tell, it is asked.
QCoro::Task<bool> UploadBatch::_diskFull(qsizetype index)
{
    const Item &item = _items[index];
    if (!item.created || !_sessionPointer || !_sessionPointer->hasExtension("statvfs@openssh.com"))
        co_return false;
    try {
        // A server that reports no size at all says nothing of a full disk.
        const ssh::SftpDiskSpace space = co_await _session().diskSpace(_dayFolder);
        co_return space.bytesTotal() > 0 && space.bytesAvailable() < quint64(item.size);
    } catch (const Error &) {
        co_return false;
    }
}

QCoro::Task<void> UploadBatch::_openTemporary(Item &item)
{
    for (int attempt = 1;; ++attempt) {
        item.temporaryPath = _dayFolder + u'/' + naming::temporaryName(item.baseName, item.tag);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point sentAt = Clock::now();
        std::exception_ptr refused;
        try {
            item.handle = co_await _session().open(item.temporaryPath, _writeCreate);
        } catch (const SftpStatusError &) {
            refused = std::current_exception();
        }
        if (refused) {
            // Someone else's file under that name: another tag. Anything else is a real failure.
            const bool taken = co_await remoteNameExists(_sessionPointer, item.temporaryPath);
            if (!taken || attempt == maxNameAttempts)
                std::rethrow_exception(refused);
            item.tag = tagText(QRandomGenerator::system()->bounded(tagSpace));
            continue;
        }
        item.created = true;
        if (!_window)
            _window.emplace(_options.minWriteWindow, std::max<qint64>(_options.writeWindow, writePiece),
                            Clock::now() - sentAt);
        co_return;
    }
}

// Pieces of 16384 bytes at ascending offsets, read as the window allows, so
// that all files in flight together hold at most the window's bytes; then
// CLOSE right behind the last WRITE.
QCoro::Task<void> UploadBatch::_write(qsizetype index)
{
    Item &item = _items[index];
    const std::shared_ptr<QFile> file = std::exchange(item.source, {});
    const qint64 expected = file ? file->size() : _note.size();
    item.size = expected;
    const auto changed = [&item] { return LocalFileError(LocalFileError::Changed, item.localPath); };

    using Clock = std::chrono::steady_clock;
    struct InFlight {
        Pending<ssh::SftpReply> reply;
        qsizetype size;
        Clock::time_point sentAt;
        qint64 heldAtSend; // the batch's bytes unacknowledged when it was sent, its own included
    };
    std::deque<InFlight> inFlight;
    // Whatever leaves unanswered stops counting against the others' window.
    struct Release {
        UploadBatch &batch;
        std::deque<InFlight> &pieces;
        ~Release()
        {
            for (const InFlight &p : pieces)
                batch._held -= p.size;
            if (!pieces.empty())
                batch._notify();
        }
    } release{*this, inFlight};

    qint64 offset = 0;
    bool atEnd = false;
    for (;;) {
        _checkStopped(index);
        while (!atEnd && _held < _window->size()) {
            const qint64 n = std::min<qint64>(writePiece, expected - offset + 1);
            QByteArray piece;
            if (file) {
                piece = QByteArray(n, Qt::Uninitialized);
                const qint64 read = file->read(piece.data(), n);
                if (read < 0)
                    throw LocalFileError(LocalFileError::Unreadable, item.localPath, file->errorString());
                piece.resize(read);
            } else {
                piece = _note.sliced(offset, std::min<qint64>(n, _note.size() - offset));
            }
            // One byte more than the size at opening is asked for at the end, so growth shows.
            if (offset + piece.size() > expected)
                throw changed();
            if (piece.isEmpty()) {
                atEnd = true;
                break;
            }
            const qsizetype size = piece.size();
            _held += size;
            inFlight.push_back({_session().write(item.handle, quint64(offset), std::move(piece)), size, Clock::now(), _held});
            offset += size;
        }
        if (atEnd && !item.closing) {
            if (offset != expected || (file && checkLocalFile(item.localPath).size != expected))
                throw changed();
            item.closing = Pending<>();
            closeInto(_sessionPointer, item.handle, *item.closing);
        }
        if (inFlight.empty()) {
            if (atEnd)
                break;
            // The window is held by other files.
            co_await _changed();
            continue;
        }
        const InFlight oldest = inFlight.front();
        const ssh::SftpReply reply = co_await oldest.reply;
        inFlight.pop_front();
        _held -= oldest.size;
        _notify();
        ssh::SftpClient::expectStatus(reply);
        _window->acknowledged(Clock::now() - oldest.sentAt, oldest.heldAtSend);
        _sent += oldest.size;
        if (_progress && !_stopped(index))
            _progress(_sent, _total, item.baseName);
    }
    co_await *item.closing;
}

QCoro::Task<void> UploadBatch::_publish(qsizetype index)
{
    Item &item = _items[index];
    while (_publishTurn < index || !_names) {
        co_await _changed();
        _checkStopped(index);
    }
    item.finalName = _names->take(item.baseName);
    Published published{Published::Taken, {}};
    for (int attempt = 1;; ++attempt) {
        QCoro::Task<Published> publishing = Publishing::publish(_publishing, _sessionPointer, item.temporaryPath,
                                                                _dayFolder + u'/' + item.finalName);
        if (_publishTurn == index) {
            // The next file may send its publish now: the server takes them in this order.
            _publishTurn = index + 1;
            _notify();
        }
        published = co_await publishing;
        if (published.outcome != Published::Taken)
            break;
        if (attempt == maxNameAttempts)
            std::rethrow_exception(published.refusal);
        item.finalName = _names->take(item.baseName);
    }
    item.landed = true;
    if (_failedAt && *_failedAt < index)
        _unland(shared_from_this(), index);
    _reportLanded(false);
    // Landed already: the second name goes without holding a place in flight.
    if (published.outcome == Published::LinkedKeepingTemp)
        _removeTemporaryName(shared_from_this(), index);
}

QCoro::Task<void> UploadBatch::_removeTemporaryName(std::shared_ptr<UploadBatch> self, qsizetype index)
{
    UploadBatch &b = *self;
    ++b._removing;
    co_await removeIgnoringFailure(b._sessionPointer, b._items[index].temporaryPath);
    b._items[index].created = false;
    --b._removing;
    b._wakeRunner();
}

QCoro::Task<void> UploadBatch::_unland(std::shared_ptr<UploadBatch> self, qsizetype index)
{
    UploadBatch &b = *self;
    Item &item = b._items[index];
    item.landed = false;
    ++b._removing;
    co_await removeIgnoringFailure(b._sessionPointer, b._dayFolder + u'/' + item.finalName);
    --b._removing;
    b._wakeRunner();
}

// What did not land leaves nothing while the server still answers.
QCoro::Task<void> UploadBatch::_cleanUp(qsizetype index)
{
    Item &item = _items[index];
    if (item.landed || !item.created)
        co_return;
    if (!item.closing) {
        item.closing = Pending<>();
        closeInto(_sessionPointer, item.handle, *item.closing);
    }
    try {
        co_await *item.closing;
    } catch (...) {
    }
    try {
        co_await _session().remove(item.temporaryPath);
        item.created = false;
    } catch (...) {
    }
}
