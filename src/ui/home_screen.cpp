#include "ui/home_screen.h"

#include "base/text.h"
#include "drop/local_file.h"
#include "messages/listing_note.h"
#include "messages/user_message.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <algorithm>
#include <functional>
#include <QVariantMap>

namespace {

// Closing never fails; the service stays alive until it is done.
QCoro::Task<void> closeDetached(std::shared_ptr<DropService> service)
{
    co_await service->close();
}

// The key change behind a refused connection, if that is why it was refused.
std::optional<HostKeyMismatch> keyMismatchOf(const std::exception_ptr &failure)
{
    if (const std::optional<SftpConnectionException> e = failureAs<SftpConnectionException>(failure))
        return e->hostKeyMismatch;
    return std::nullopt;
}

// "2 archivos y la nota", "1 archivo", "la nota": how much of a batch, as the status counts it.
QString countPhrase(qsizetype files, bool note)
{
    QString text;
    if (files == 1)
        text = QStringLiteral("1 archivo");
    else if (files > 1)
        text = QString::number(files) + QStringLiteral(" archivos");
    if (note)
        text += text.isEmpty() ? QStringLiteral("la nota") : QStringLiteral(" y la nota");
    return text;
}

// Entries kept before algorithms were have none to show.
QString algorithmShown(const RememberedHostKey &key)
{
    return key.algorithm.isEmpty() ? QStringLiteral("desconocido") : key.algorithm;
}

} // namespace

HomeScreen::HomeScreen(VpsConfig config, const DropServiceFactory &makeService,
                       FilePicker &picker, std::function<void()> onEdit, QObject *parent)
    : QObject(parent)
    , _config(std::move(config))
    , _picker(picker)
    , _onEdit(std::move(onEdit))
{
    _state._service = makeService(_config);
    // Said, not a failure: the session goes on with the key it accepted.
    _state._service->onHostKeyNotRemembered([this, shown = QPointer<HomeScreen>(this)](std::exception_ptr failure) {
        if (shown && _shown)
            _setStatus(userMessage(failure, _context(FailedStep::RememberingHostKey)), true);
    });
    _progressTick.setInterval(1000);
    connect(&_progressTick, &QTimer::timeout, this, &HomeScreen::progressChanged);
    _loadRecent();
}

HomeScreen::~HomeScreen()
{
    dismiss();
}

void HomeScreen::dismiss()
{
    if (!_shown)
        return;
    _shown = false;
    _state.note.clear();
    // Pasted images go with the screen that held them.
    _captures.clear();
    closeDetached(_state._service);
}

bool HomeScreen::_stillShown(const QPointer<HomeScreen> &screen)
{
    return screen && screen->_shown;
}

QString HomeScreen::header() const
{
    return _config.username() + QLatin1Char('@') + _config.host() + QLatin1Char(':')
        + QString::number(_config.port());
}

QStringList HomeScreen::pickedNames() const
{
    QStringList names;
    names.reserve(_state.picked.size());
    for (const QString &path : _state.picked)
        names.append(QFileInfo(path).fileName());
    return names;
}

QString HomeScreen::pickLabel() const
{
    if (_state.picked.isEmpty())
        return QStringLiteral("Tocá para elegir archivos");
    return QString::number(_state.picked.size()) + QStringLiteral(" archivo(s) elegido(s)");
}

QVariantList HomeScreen::landedRows() const
{
    QVariantList rows;
    for (const auto &[picked, final] : _state.landed) {
        const QString text = picked == final ? final : picked + QStringLiteral(" → ") + final;
        rows.append(QVariantMap{{QStringLiteral("name"), picked},
                                {QStringLiteral("finalName"), final},
                                {QStringLiteral("text"), text}});
    }
    return rows;
}

void HomeScreen::removePicked(int row)
{
    if (_state.uploading || row < 0 || row >= _state.picked.size())
        return;
    _state.picked.removeAt(row);
    _files.remove(row);
    Q_EMIT pickedChanged();
    _releaseCaptures();
}

void HomeScreen::clearPicked()
{
    if (!_state.uploading && !_state.picked.isEmpty())
        _choose({});
}

QString HomeScreen::waitingText() const
{
    if (_state.waitingRefusal)
        return *_state.waitingRefusal;
    const qsizetype n = _state.waiting.size();
    if (n == 0)
        return {};
    return n == 1 ? QStringLiteral("1 archivo espera la próxima subida")
                  : QString::number(n) + QStringLiteral(" archivos esperan la próxima subida");
}

void HomeScreen::setNote(const QString &text)
{
    if (_state.note == text)
        return;
    _state.note = text;
    Q_EMIT noteChanged();
}

QVariantList HomeScreen::recentRows() const
{
    QVariantList rows;
    for (const RemoteFile &file : _state.recent.mid(0, shownRecent))
        rows.append(QVariantMap{{QStringLiteral("name"), file.name},
                                {QStringLiteral("date"), _formatDate(file.modified)}});
    return rows;
}

QString HomeScreen::recentNote() const
{
    if (!_state.recentFailure)
        return {};
    // An earlier list stays, said to be old: the reason goes over it, short.
    if (!_state.recent.isEmpty())
        return _state.recentHeadline;
    return *_state.recentFailure;
}

QString HomeScreen::recentPartialNote() const
{
    return _state.recentPartial ? partialListingNote() : QString();
}

QString HomeScreen::_formatDate(const QDateTime &when)
{
    const QDate date = when.date();
    const QTime time = when.time();
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    return QString::number(date.year()) + QLatin1Char('-') + two(date.month()) + QLatin1Char('-')
        + two(date.day()) + QLatin1Char(' ') + two(time.hour()) + QLatin1Char(':')
        + two(time.minute());
}

void HomeScreen::pickFiles()
{
    if (!_state.uploading)
        _pickFiles();
}

void HomeScreen::upload()
{
    _upload();
}

void HomeScreen::cancelUpload()
{
    if (!_state.uploading || _state.cancelling || !_shown)
        return;
    // Said before asking: the batch may end within the call.
    _state.cancelling = true;
    Q_EMIT uploadingChanged();
    _setStatus(QStringLiteral("Cancelando…"), false);
    // No more tries are waited for: the cancel is what is under way now.
    _setReconnect(0, 0);
    const std::shared_ptr<DropService> service = _state._service;
    service->cancelUpload();
}

QString HomeScreen::progressText() const
{
    return _state.uploading ? _transfer.text() : QString();
}

QString HomeScreen::reconnectText() const
{
    if (_state.reconnectAttempt <= 0)
        return {};
    return transfer::reconnectLine(_state.reconnectAttempt, _state.reconnectTries);
}

void HomeScreen::refresh()
{
    _pullToRefresh();
}

void HomeScreen::openSettings()
{
    if (!_state.uploading)
        _openSettings();
}

void HomeScreen::dropFiles(const QList<QUrl> &urls)
{
    if (!_state.uploading)
        _setPicked(urls);
}

void HomeScreen::paste()
{
    if (_clipboard && _shown)
        pasteContent(_clipboard->content());
}

bool HomeScreen::clipboardHoldsFiles() const
{
    return _clipboard && _clipboard->holdsFiles();
}

void HomeScreen::pasteContent(const ClipboardContent &content)
{
    if (!_shown)
        return;
    QList<QUrl> files;
    for (const QUrl &url : content.files) {
        if (url.isLocalFile())
            files.append(url);
    }
    if (!files.isEmpty()) {
        QStringList paths;
        for (const QUrl &url : files)
            paths.append(localPathFromUrl(url));
        addFiles(paths);
        return;
    }
    if (!content.png.isEmpty()) {
        // A folder of its own (mode 0700), so two captures of one second keep their names.
        auto folder = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-captura-XXXXXX"));
        const QString path = folder->isValid()
            ? folder->filePath(QStringLiteral("captura_") + QTime::currentTime().toString(QStringLiteral("HHmmss"))
                               + QStringLiteral(".png"))
            : QDir::tempPath() + QStringLiteral("/captura.png");
        QFile file(path);
        if (!folder->isValid() || !file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
            || file.write(content.png) != content.png.size() || !file.flush()) {
            const auto failure = std::make_exception_ptr(
                LocalFileError(LocalFileError::Unreadable, path, folder->isValid() ? file.errorString() : folder->errorString()));
            _setStatus(userMessage(failure, _context(FailedStep::Picking)), true);
            return;
        }
        file.close();
        _captures.insert(path, std::move(folder));
        addFiles({path});
        _releaseCaptures();
        return;
    }
    // Text only where nothing typed would be lost; the note's own paste types it anywhere.
    if (!content.text.isEmpty() && _state.note.isEmpty())
        setNote(content.text);
}

void HomeScreen::addFiles(const QStringList &paths)
{
    if (!_shown || paths.isEmpty())
        return;
    if (const std::optional<QString> refusal = _refusal(paths)) {
        if (_state.uploading) {
            _state.waitingRefusal = refusal;
            Q_EMIT waitingChanged();
        } else {
            _setStatus(*refusal, true);
        }
        return;
    }
    _add(paths);
}

QStringList HomeScreen::captureFolders() const
{
    QStringList folders;
    for (const auto &folder : _captures)
        folders.append(folder->path());
    return folders;
}

QString HomeScreen::rememberedFingerprint() const
{
    return _state.reviewed ? _state.reviewed->remembered.fingerprint : QString();
}

QString HomeScreen::rememberedAlgorithm() const
{
    return _state.reviewed ? algorithmShown(_state.reviewed->remembered) : QString();
}

QString HomeScreen::presentedFingerprint() const
{
    return _state.reviewed ? _state.reviewed->presented.fingerprint : QString();
}

QString HomeScreen::presentedAlgorithm() const
{
    return _state.reviewed ? algorithmShown(_state.reviewed->presented) : QString();
}

void HomeScreen::reviewHostKey()
{
    if (!_state.hostKeyMismatch || _state.reviewed || _trusting || !_shown)
        return;
    _state.reviewed = _state.hostKeyMismatch;
    Q_EMIT hostKeyChanged();
}

void HomeScreen::cancelHostKeyReview()
{
    if (!_state.reviewed)
        return;
    _state.reviewed.reset();
    Q_EMIT hostKeyChanged();
}

void HomeScreen::trustPresentedKey()
{
    _trustPresentedKey();
}

QCoro::Task<void> HomeScreen::_trustPresentedKey()
{
    if (!_state.reviewed || _trusting || !_shown)
        co_return;
    const RememberedHostKey presented = _state.reviewed->presented;
    _state.reviewed.reset();
    _trusting = true;
    Q_EMIT hostKeyChanged();

    QPointer<HomeScreen> self(this);
    const std::shared_ptr<DropService> service = _state._service;
    std::exception_ptr failure;
    try {
        co_await service->trustHostKey(presented);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!_stillShown(self))
        co_return;
    _trusting = false;
    if (failure) {
        // The offer stays: the key was not remembered.
        _setStatus(userMessage(failure, _context(FailedStep::TrustingHostKey)), true);
        Q_EMIT hostKeyChanged();
        co_return;
    }
    // A newer refusal, for yet another key, is still to be reviewed.
    if (_state.hostKeyMismatch && _state.hostKeyMismatch->presented == presented)
        _state.hostKeyMismatch.reset();
    Q_EMIT hostKeyChanged();
    _loadRecent();
}

void HomeScreen::_noteOutcome(const std::exception_ptr &failure)
{
    if (!failure) {
        if (!_state.hostKeyMismatch)
            return;
        _state.hostKeyMismatch.reset();
    } else {
        std::optional<HostKeyMismatch> mismatch = keyMismatchOf(failure);
        // Other failures say nothing of the key: what was met before stays.
        if (!mismatch)
            return;
        _state.hostKeyMismatch = std::move(mismatch);
    }
    Q_EMIT hostKeyChanged();
}

FailureContext HomeScreen::_context(FailedStep step) const
{
    return FailureContext(step, _config.host(), _config.port());
}

void HomeScreen::_setPicked(const QList<QUrl> &urls)
{
    QStringList paths;
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            paths.append(localPathFromUrl(url));
    }
    // Refused whole, before anything is sent; what was picked before stays.
    if (const std::optional<QString> refusal = _refusal(paths)) {
        _setStatus(*refusal, true);
        return;
    }
    _add(paths);
}

std::optional<QString> HomeScreen::_refusal(const QStringList &paths) const
{
    for (const QString &path : paths) {
        if (const LocalFileKind kind = checkLocalFile(path).kind; isRefusedKind(kind)) {
            const auto refused = std::make_exception_ptr(LocalFileError(LocalFileError::Refused, path, {}, kind));
            return userMessage(refused, _context(FailedStep::Picking));
        }
    }
    return std::nullopt;
}

void HomeScreen::_add(const QStringList &paths)
{
    QStringList &into = _state.uploading ? _state.waiting : _state.picked;
    QStringList added;
    for (const QString &path : paths) {
        if (!into.contains(path) && !added.contains(path))
            added.append(path);
    }
    if (_state.uploading) {
        const bool wasRefused = _state.waitingRefusal.has_value();
        _state.waitingRefusal.reset();
        _state.waiting += added;
        if (!added.isEmpty() || wasRefused)
            Q_EMIT waitingChanged();
        return;
    }
    if (added.isEmpty())
        return;
    _state.picked += added;
    _files.append(added);
    Q_EMIT pickedChanged();
}

void HomeScreen::_choose(const QStringList &paths)
{
    _state.picked = paths;
    _files.setPaths(paths);
    Q_EMIT pickedChanged();
    _releaseCaptures();
}

void HomeScreen::_takeWaiting()
{
    if (_state.waiting.isEmpty() && !_state.waitingRefusal)
        return;
    const QStringList waiting = std::exchange(_state.waiting, {});
    _state.waitingRefusal.reset();
    Q_EMIT waitingChanged();
    _add(waiting);
}

void HomeScreen::_releaseCaptures()
{
    for (auto it = _captures.begin(); it != _captures.end();) {
        if (_state.picked.contains(it.key()) || _state.waiting.contains(it.key()))
            ++it;
        else
            it = _captures.erase(it);
    }
}

void HomeScreen::_setStatus(const QString &text, bool isError, QList<std::pair<QString, QString>> landed)
{
    _state.status = text;
    _state.statusIsError = isError;
    _state.landed = std::move(landed);
    Q_EMIT statusChanged();
}

void HomeScreen::_endBatch(const QString &status, bool isError, QList<std::pair<QString, QString>> landed)
{
    _setStatus(status, isError, std::move(landed));
    _state.uploading = false;
    _state.cancelling = false;
    _progressTick.stop();
    _setReconnect(0, 0);
    _setProgress({});
    Q_EMIT uploadingChanged();
    _takeWaiting();
    _releaseCaptures();
}

void HomeScreen::_endUnfinished(const QStringList &sent, const QString &noteSent,
                                const QList<qsizetype> &landedIndexes, const QStringList &landedNames,
                                const std::exception_ptr &failure)
{
    const bool cancelled = isCancel(failure);
    // The file the failure names, else the first one on its way when it came.
    qsizetype failedRow = -1;
    if (!cancelled) {
        if (const std::optional<LocalFileError> e = failureAs<LocalFileError>(failure))
            failedRow = sent.indexOf(e->path);
        for (qsizetype i = 0; failedRow < 0 && i < sent.size(); ++i) {
            if (_files.state(i) == PickedFiles::State::Sending)
                failedRow = i;
        }
    }
    _files.stop(cancelled, failedRow);

    QList<std::pair<QString, QString>> landed;
    for (qsizetype k = 0; k < landedIndexes.size() && k < landedNames.size(); ++k) {
        const qsizetype i = landedIndexes[k];
        landed.append({i < sent.size() ? localFileName(sent[i]) : QStringLiteral("la nota"), landedNames[k]});
    }
    // The names are listed under the status; the message only counts them.
    const QStringList notSent = notLanded(sent, noteSent, landedIndexes);
    const bool noteLanded = landedIndexes.contains(sent.size());
    const bool noteLeft = !text::isBlank(noteSent) && !noteLanded;
    FailureContext context = _context(FailedStep::Uploading);
    if (!landedIndexes.isEmpty())
        context.landed = {countPhrase(landedIndexes.size() - (noteLanded ? 1 : 0), noteLanded)};
    if (!notSent.isEmpty())
        context.notSent = {countPhrase(notSent.size() - (noteLeft ? 1 : 0), noteLeft)};

    // What landed leaves the choice; the rest keep their rows and states.
    QList<qsizetype> gone = landedIndexes;
    std::sort(gone.begin(), gone.end(), std::greater<>());
    bool changed = false;
    for (const qsizetype i : gone) {
        if (i >= sent.size())
            continue;
        _state.picked.removeAt(i);
        _files.remove(i);
        changed = true;
    }
    if (changed)
        Q_EMIT pickedChanged();
    _endBatch(userMessage(failure, context), !cancelled, std::move(landed));
    if (noteLanded && _state.note == noteSent)
        setNote(QString());
    // The list shows what went up.
    if (!landedNames.isEmpty())
        _loadRecent();
}

void HomeScreen::_setProgress(Progress progress)
{
    _progress = std::move(progress);
    Q_EMIT progressChanged();
}

void HomeScreen::_setReconnect(int attempt, int tries)
{
    if (attempt <= 0)
        tries = 0;
    if (attempt == _state.reconnectAttempt && tries == _state.reconnectTries)
        return;
    _state.reconnectAttempt = attempt;
    _state.reconnectTries = tries;
    // The speed before the cut says nothing of the connection after it; none
    // is shown until the new one has reported for a while.
    _transfer.restart();
    Q_EMIT reconnectChanged();
    Q_EMIT progressChanged();
}

QCoro::Task<void> HomeScreen::_pickFiles()
{
    QPointer<HomeScreen> self(this);
    std::optional<QList<QUrl>> choice;
    try {
        choice = co_await _picker.pickFiles();
    } catch (...) {
        // A dialog that fails to open leaves everything as it was.
        co_return;
    }
    if (!choice || !_stillShown(self))
        co_return;
    _setPicked(*choice);
}

QCoro::Task<void> HomeScreen::_upload()
{
    // One batch at a time: the button is disabled meanwhile, and so is this.
    if (_state.uploading || !_shown)
        co_return;
    const QString noteText = _state.note;
    if (_state.picked.isEmpty() && text::isBlank(noteText)) {
        _setStatus(userMessage(std::make_exception_ptr(NothingToUpload()), _context(FailedStep::Uploading)), true);
        co_return;
    }
    _state.uploading = true;
    Q_EMIT uploadingChanged();
    _setStatus(QStringLiteral("Subiendo…"), false);
    _transfer = transfer::TransferProgress(_clock);
    _setProgress({});
    _progressTick.start();
    _files.startBatch();

    QPointer<HomeScreen> self(this);
    const std::shared_ptr<DropService> service = _state._service;
    const QStringList sent = _state.picked;
    const auto onProgress = [self](qint64 sentBytes, qint64 total, const QString &fileName) {
        if (!_stillShown(self) || !self->_state.uploading)
            return;
        self->_transfer.report(sentBytes, total);
        self->_files.report(sentBytes, fileName);
        self->_setProgress({sentBytes, total, fileName});
    };
    const auto onReconnecting = [self](int attempt, int tries) {
        if (!_stillShown(self) || !self->_state.uploading || self->_state.cancelling)
            return;
        self->_setReconnect(attempt, tries);
    };
    // Kept apart from the screen: the service may tell of a file after the screen went.
    struct Landed {
        QList<qsizetype> indexes;
        QStringList names;
    };
    const auto landed = std::make_shared<Landed>();
    const auto onLanded = [landed, self](qsizetype index, const UploadedFile &file) {
        landed->indexes.append(index);
        landed->names.append(file.name);
        if (_stillShown(self) && self->_state.uploading)
            self->_files.landed(index);
    };
    QList<UploadedFile> written;
    std::exception_ptr failure;
    try {
        written = co_await service->uploadFiles(sent, noteText, onProgress, onLanded, onReconnecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!_stillShown(self))
        co_return;

    if (failure) {
        if (!isCancel(failure))
            _noteOutcome(failure);
        _endUnfinished(sent, noteText, landed->indexes, landed->names, failure);
        co_return;
    }
    _noteOutcome(nullptr);
    QList<std::pair<QString, QString>> landedRows;
    for (qsizetype i = 0; i < written.size(); ++i)
        landedRows.append({i < sent.size() ? localFileName(sent[i]) : QStringLiteral("la nota"), written[i].name});
    const bool noteWent = written.size() > sent.size();
    _choose({});
    _endBatch(QStringLiteral("Listo: ") + countPhrase(written.size() - (noteWent ? 1 : 0), noteWent), false,
              std::move(landedRows));
    // Only the text that went up goes: what was typed meanwhile stays.
    if (_state.note == noteText)
        setNote(QString());
    _loadRecent();
}

QCoro::Task<void> HomeScreen::_loadRecent()
{
    if (!_shown)
        co_return;
    _state.loadingRecent = true;
    Q_EMIT recentChanged();

    QPointer<HomeScreen> self(this);
    const std::shared_ptr<DropService> service = _state._service;
    std::optional<QList<RemoteFile>> listed;
    std::exception_ptr failure;
    try {
        listed = co_await service->listRecent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!_stillShown(self))
        co_return;
    // A failed listing keeps the previous list and says why; it is never shown as an empty server.
    if (listed) {
        _state.recent = *listed;
        _state.recentPartial = service->lastListingPartial();
    }
    _state.recentFailure.reset();
    if (failure) {
        _state.recentFailure = userMessage(failure, _context(FailedStep::Listing));
        _state.recentHeadline = userHeadline(failure, _context(FailedStep::Listing));
    }
    _state.loadingRecent = false;
    Q_EMIT recentChanged();
    _noteOutcome(failure);
}

QCoro::Task<void> HomeScreen::_pullToRefresh()
{
    QPointer<HomeScreen> self(this);
    ++_pullsRunning;
    Q_EMIT refreshingChanged();
    co_await _loadRecent();
    if (!self)
        co_return;
    --_pullsRunning;
    Q_EMIT refreshingChanged();
}

QCoro::Task<void> HomeScreen::_openSettings()
{
    // The root is called after the wait whether or not this screen is still there.
    const std::function<void()> onEdit = _onEdit;
    const std::shared_ptr<DropService> service = _state._service;
    co_await service->close();
    onEdit();
}
