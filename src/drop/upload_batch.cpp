#include "drop/upload_batch.h"

#include "drop/failure_class.h"
#include "drop/local_file.h"
#include "drop/naming.h"

#include <QRandomGenerator>

#include <algorithm>

UploadBatch::UploadBatch(UploadBatchOptions options, UploadProgress progress, UploadLanded landed)
    : _options(std::move(options))
    , _landed(std::move(landed))
    , _tagBase(TemporaryFile::randomTag())
{
    _writes.minWindow = _options.minWriteWindow;
    _writes.maxWindow = _options.writeWindow;
    _writes.progress = std::move(progress);
    _writes.changes = &_changes;
    _deadline.setSingleShot(true);
    _deadline.setInterval(_options.cleanUpTimeout);
    QObject::connect(&_deadline, &QTimer::timeout, [this] {
        _deadlinePassed = true;
        _changes.notify();
    });
}

void UploadBatch::cancel()
{
    if (_cancelled || _finished)
        return;
    _cancelled = true;
    // The outcome is told within this; the removal of what the files left
    // goes on behind it.
    const std::chrono::milliseconds within = std::min(_options.cleanUpTimeout, _options.cancelledWithin);
    if (!_deadline.isActive() || _deadline.remainingTimeAsDuration() > within) {
        _deadline.stop();
        _deadline.setInterval(within);
    }
    _changes.notify();
    _startDeadlineIfOnlyStoppedRun();
}

std::function<bool()> UploadBatch::_mayGoOnFor(qsizetype index)
{
    return [this, index] { return _mayGoOn(index); };
}

void UploadBatch::_fail(qsizetype index, std::exception_ptr failure, bool mayReconnect)
{
    // A lost connection stops every file where it is, to go on over a new one.
    if (mayReconnect && _options.reconnect && !_cancelled && isConnectionLost(failure)) {
        if (!_lost) {
            _lost = true;
            _lostBy = failure;
        }
        _changes.notify();
        return;
    }
    // The earliest failure in pick order is the batch's, as one file at a time would meet it.
    if (!_failedAt || index < *_failedAt) {
        _failedAt = index;
        _failure = std::move(failure);
        // A later file whose publish went out right behind this one's may have
        // landed already; it is not told, and goes, so nothing after the failure stays.
        for (qsizetype later = index + 1; later < qsizetype(_items.size()); ++later) {
            if (_items[later].landed)
                _takeBack(later);
        }
    }
    _changes.notify();
}

std::vector<LeftTemporaryName> UploadBatch::leftOnServer()
{
    std::vector<LeftTemporaryName> left;
    for (qsizetype i = 0; i < qsizetype(_items.size()); ++i) {
        // A landed file's temporary name is left only where its removal was cut off.
        const bool leftBehind = !_items[i].landed
            || std::find(_leftTemporaryNames.begin(), _leftTemporaryNames.end(), i) != _leftTemporaryNames.end();
        if (!leftBehind)
            continue;
        if (std::optional<LeftTemporaryName> name = _items[i].file.leaveOnServer())
            left.push_back(std::move(*name));
    }
    return left;
}

void UploadBatch::_takeBack(qsizetype index)
{
    _items[index].landed = false;
    _aside(shared_from_this(), _publisher->takeBack(index));
}

QCoro::Task<void> UploadBatch::_aside(std::shared_ptr<UploadBatch> self, QCoro::Task<void> removal)
{
    UploadBatch &b = *self;
    ++b._removing;
    co_await removal;
    --b._removing;
    b._changes.notify();
}

void UploadBatch::_startDeadlineIfOnlyStoppedRun()
{
    // Files stopped by a lost connection are waited for: they return at once.
    if (_lost && !_cancelled)
        return;
    if (!_deadline.isActive() && (_removing > 0 || !_running.empty())
        && (_running.empty() || !_mayGoOn(*_running.begin())))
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
            _landed(i, UploadedFile{_publisher->finalName(i)});
    }
}

QCoro::Task<QList<UploadedFile>> UploadBatch::run(std::shared_ptr<UploadBatch> self, QPointer<sftp::SftpClient> session,
                                                  std::shared_ptr<Publishing> publishing,
                                                  QString dayFolder, Pending<QSet<QString>> taken,
                                                  QStringList localPaths, qint64 localBytes,
                                                  QString trimmedNote)
{
    UploadBatch &b = *self;
    b._writes.session = session;
    b._writes.folder = dayFolder;
    b._note = trimmedNote.toUtf8();
    b._writes.total = localBytes + b._note.size();
    // Sized once: grown by doubling, a batch of thousands would hold the old
    // and the new array of them at once.
    b._items.reserve(std::size_t(localPaths.size()) + 1);
    for (const QString &path : std::as_const(localPaths))
        b._items.push_back(Item{.baseName = remoteBaseName(path), .file = TemporaryFile::ofLocalFile(path)});
    if (!trimmedNote.isEmpty())
        b._items.push_back(Item{.isNote = true, .baseName = {}, .file = TemporaryFile::ofText(b._note)});
    b._publisher.emplace(session, std::move(publishing), dayFolder, qsizetype(b._items.size()), b._changes);

    _awaitNames(self, taken);
    _learnLimits(self, session);
    _openSecondSession(self, session);
    const qsizetype count = qsizetype(b._items.size());
    for (qsizetype i = 0; i < count; ++i)
        b._waiting.insert(i);
    for (;;) {
        while (!b._waiting.empty() && b._mayGoOn(*b._waiting.begin())
               && qsizetype(b._running.size()) < b._filesInFlight) {
            const qsizetype next = *b._waiting.begin();
            b._waiting.erase(b._waiting.begin());
            b._running.insert(next);
            _runItem(self, next);
        }
        if (b._lost && !b._cancelled && b._running.empty() && b._removing == 0 && b._namesSettled) {
            if (!b._waiting.empty() || !b._leftTemporaryNames.empty()) {
                co_await _reconnect(self);
                continue;
            }
            b._lost = false;
        }
        const bool allStarted = b._waiting.empty() || !b._mayGoOn(*b._waiting.begin());
        if (b._running.empty() && b._removing == 0 && allStarted && b._namesSettled)
            break;
        if (b._deadlinePassed)
            break;
        co_await b._changes.next();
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
    for (qsizetype i = 0; i < count; ++i)
        result.append(UploadedFile{b._publisher->finalName(i)});
    co_return result;
}

QCoro::Task<void> UploadBatch::_awaitNames(std::shared_ptr<UploadBatch> self, Pending<QSet<QString>> taken)
{
    UploadBatch &b = *self;
    try {
        b._publisher->setTaken(co_await taken);
    } catch (...) {
        // Before every file: none of them lands.
        b._fail(-1, std::current_exception());
    }
    b._namesSettled = true;
    b._changes.notify();
}

QCoro::Task<void> UploadBatch::_learnLimits(std::shared_ptr<UploadBatch> self, QPointer<sftp::SftpClient> session)
{
    UploadBatch &b = *self;
    // One file goes at once (no server takes fewer), the rest once the
    // server's handles are known: a server without the limits tells so in
    // VERSION, so only one that has them makes the others wait, a round trip.
    b._limitsKnown = false;
    b._filesInFlight = 1;
    std::optional<sftp::SftpLimits> given;
    try {
        given = co_await sessionOf(session).limits();
    } catch (...) {
        // The session failed: its files meet that themselves.
    }
    // A session lost meanwhile: the next one's limits count.
    if (b._writes.session != session)
        co_return;
    const UploadLimits limits = b._limitsFrom(given);
    b._writes.writePiece = limits.writePiece;
    b._filesInFlight = limits.filesInFlight;
    b._limitsKnown = true;
    b._changes.notify();
}

QCoro::Task<void> UploadBatch::_openSecondSession(std::shared_ptr<UploadBatch> self,
                                                  QPointer<sftp::SftpClient> session)
{
    UploadBatch &b = *self;
    b._secondSession = nullptr;
    b._secondLimits.reset();
    if (!b._options.openSecondSession || qsizetype(b._items.size()) < b._options.secondSessionFrom)
        co_return;
    QPointer<sftp::SftpClient> second;
    std::optional<sftp::SftpLimits> given;
    try {
        second = co_await b._options.openSecondSession();
        // Known by now: asked right after its VERSION.
        if (second)
            given = co_await second->limits();
    } catch (...) {
        // None: the first one does it all.
        second = nullptr;
    }
    // A session lost meanwhile: the next one gets its own.
    if (b._writes.session != session || !second)
        co_return;
    b._secondSession = second;
    b._secondLimits = b._limitsFrom(given);
}

UploadLimits UploadBatch::_limitsFrom(const std::optional<sftp::SftpLimits> &given) const
{
    return uploadLimits(given, localOpenFileLimit(), _options.filesInFlight);
}

QPointer<sftp::SftpClient> UploadBatch::_writingSession() const
{
    // The second takes files only where it allows what the first does: a
    // server whose sessions differ in their limits keeps to the first.
    const bool secondFits = _secondSession && _limitsKnown && _secondLimits
        && _secondLimits->writePiece >= _writes.writePiece && _secondLimits->filesInFlight >= _filesInFlight;
    return secondFits ? _secondSession : _writes.session;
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
    Item &item = b._items[index];
    if (refused) {
        // Told by the final name: the temporary one means nothing to the user.
        const QString &finalName = b._publisher->finalName(index);
        const QString path = b._writes.folder + u'/' + (finalName.isEmpty() ? item.baseName : finalName);
        if (co_await item.file.diskFull(b._writes))
            b._fail(index, std::make_exception_ptr(RemoteDiskFull(refused->code, refused->serverMessage, path)));
        else
            b._fail(index, std::make_exception_ptr(SftpStatusError(refused->code, refused->serverMessage, path)));
    }
    b._startDeadlineIfOnlyStoppedRun();
    if (b._lost && !b._cancelled && !item.landed && !(b._failedAt && *b._failedAt <= index)) {
        // What the server holds of it is continued on the next session.
        item.file.interrupted();
        b._waiting.insert(index);
    } else if (!item.landed) {
        // What did not land leaves nothing while the server still answers.
        co_await item.file.discard(b._writes.session);
    }
    b._running.erase(index);
    b._startDeadlineIfOnlyStoppedRun();
    b._changes.notify();
}

QCoro::Task<void> UploadBatch::_send(qsizetype index)
{
    Item &item = _items[index];
    if (item.isNote && item.baseName.isEmpty()) {
        // Named at the time of day it is written, once every picked file has started.
        const QString noteName = QStringLiteral("nota_") + _options.clock().time().toString(QStringLiteral("HHmmss"))
            + QStringLiteral(".txt");
        item.baseName = naming::sanitizeName(noteName);
    }
    if (std::exchange(item.publishUnanswered, false)) {
        const std::optional<PickOrderPublishing::Outcome> applied =
            co_await _publisher->landedUnseen(index, item.file.path(), item.file.size());
        if (applied) {
            _landedAs(index, *applied);
            co_return;
        }
    }
    for (;;) {
        // The first session gives the names, the second (once there) writes:
        // each of the server's processes answers half of every file's requests.
        co_await item.file.open(_writes, _writingSession(), item.baseName, _tagBase + quint32(index));
        // Known by now as a rule: asked right after VERSION, answered before the OPEN.
        while (!_limitsKnown && _mayGoOn(index))
            co_await _changes.next();
        if (!_mayGoOn(index) || !co_await item.file.write(_writes, item.baseName, _mayGoOnFor(index))
            || !_mayGoOn(index))
            throw Stopped{};
        const bool whole = co_await item.file.matchesWhole();
        if (whole)
            break;
        // The server's bytes differ somewhere before the point it was continued from.
        co_await item.file.startOver(_writes);
    }
    co_await _publish(index);
}

QCoro::Task<void> UploadBatch::_publish(qsizetype index)
{
    Item &item = _items[index];
    PickOrderPublishing::Outcome outcome = PickOrderPublishing::Outcome::Stopped;
    try {
        outcome = co_await _publisher->publish(index, item.baseName, item.file, _mayGoOnFor(index));
    } catch (...) {
        // Sent, perhaps applied: the next session looks before it publishes again.
        if (!_publisher->finalName(index).isEmpty() && isConnectionLost(std::current_exception()))
            item.publishUnanswered = true;
        // A server that says it stored what it did not: what it holds stays, to be looked at.
        if (failureAs<RemoteFileNotStored>(std::current_exception()))
            item.file.forget();
        throw;
    }
    if (outcome == PickOrderPublishing::Outcome::Stopped)
        throw Stopped{};
    _landedAs(index, outcome);
}

void UploadBatch::_landedAs(qsizetype index, PickOrderPublishing::Outcome outcome)
{
    Item &item = _items[index];
    item.landed = true;
    ++_landedCount;
    if (_failedAt && *_failedAt < index)
        _takeBack(index);
    _reportLanded(false);
    // Landed already: the second name goes without holding a place in flight.
    if (outcome == PickOrderPublishing::Outcome::LandedKeepingTemp)
        _aside(shared_from_this(), _removeTemporaryName(shared_from_this(), index));
}

QCoro::Task<void> UploadBatch::_removeTemporaryName(std::shared_ptr<UploadBatch> self, qsizetype index)
{
    UploadBatch &b = *self;
    if (!co_await b._publisher->removeTemporaryName(b._items[size_t(index)].file) && b._options.reconnect)
        b._leftTemporaryNames.push_back(index);
}

QCoro::Task<bool> UploadBatch::_waitBeforeTry(std::chrono::milliseconds wait)
{
    // Up to a fifth longer, so that many clients cut at once do not return at once.
    const auto stretched = wait + wait * QRandomGenerator::global()->bounded(200) / 1000;
    bool passed = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [this, &passed] {
        passed = true;
        _changes.notify();
    });
    timer.start(stretched);
    while (!passed && !_cancelled)
        co_await _changes.next();
    co_return !_cancelled;
}

QCoro::Task<void> UploadBatch::_attempt(std::shared_ptr<UploadBatch> self, int attempt, Pending<BatchSession> done)
{
    UploadBatch &b = *self;
    try {
        done.resolve(co_await b._options.reconnect(attempt, !b._publisher->hasNames()));
    } catch (...) {
        done.fail(std::current_exception());
    }
    b._changes.notify();
}

QCoro::Task<void> UploadBatch::_reconnect(std::shared_ptr<UploadBatch> self)
{
    UploadBatch &b = *self;
    const int tries = int(b._options.reconnectWaits.size());
    std::exception_ptr last = b._lostBy;
    if (b._headway() > b._headwayAtSession)
        b._spentTries = 0;
    // After the last try's session took nothing either, the batch fails with how it was lost.
    while (b._spentTries < tries) {
        const int attempt = ++b._spentTries;
        if (b._options.reconnecting)
            b._options.reconnecting(attempt, tries);
        if (!co_await b._waitBeforeTry(b._options.reconnectWaits[size_t(attempt - 1)]))
            co_return;
        Pending<BatchSession> done;
        _attempt(self, attempt, done);
        while (!done.isDone() && !b._cancelled)
            co_await b._changes.next();
        if (b._cancelled)
            co_return;
        std::optional<BatchSession> next;
        try {
            next = co_await done;
        } catch (...) {
            last = std::current_exception();
        }
        if (next) {
            b._writes.session = next->session;
            _learnLimits(self, next->session);
            _openSecondSession(self, next->session);
            b._publisher->setSession(next->session, next->publishing);
            if (next->taken) {
                b._namesSettled = false;
                _awaitNames(self, *next->taken);
            }
            b._lost = false;
            b._lostBy = nullptr;
            b._headwayAtSession = b._headway();
            for (const qsizetype index : std::exchange(b._leftTemporaryNames, {}))
                _aside(self, _removeTemporaryName(self, index));
            if (b._options.reconnecting)
                b._options.reconnecting(0, tries);
            b._changes.notify();
            co_return;
        }
        if (!b._options.isWorthRetrying || !b._options.isWorthRetrying(last))
            break;
    }
    // What is left fails, nothing more lands: told as the cut it was, unless
    // the last try met something the user must see (a changed host key, a
    // refused login).
    const std::exception_ptr failure = b._options.isWorthRetrying && b._options.isWorthRetrying(last) ? b._lostBy : last;
    b._lost = false;
    b._lostBy = nullptr;
    // With every file landed, only temporary names were left: the next
    // listing removes them once they are old.
    b._leftTemporaryNames.clear();
    if (!b._waiting.empty())
        b._fail(*b._waiting.begin(), failure ? failure : last, false);
}
