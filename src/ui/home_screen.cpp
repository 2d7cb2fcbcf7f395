#include "ui/home_screen.h"

#include "base/text.h"
#include "drop/local_file.h"

#include <QDir>
#include <QFile>
#include <QTime>
#include <QVariantMap>
#include <utility>

namespace {

// Closing never fails; the service stays alive until it is done.
QCoro::Task<void> closeDetached(std::shared_ptr<DropService> service)
{
    co_await service->close();
}

} // namespace

HomeScreen::HomeScreen(VpsConfig config, const DropServiceFactory &makeService, FilePicker &picker,
                       std::function<void()> onEdit, QObject *parent, transfer::Clock clock)
    : QObject(parent)
    , _config(std::move(config))
    , _picker(picker)
    , _onEdit(std::move(onEdit))
    , _service(makeService(_config))
{
    _batch = new DropBatch(_service, _files, _context(FailedStep::Uploading), std::move(clock), this);
    _keyReview = new KeyReview(
        _service, _context(FailedStep::TrustingHostKey), [this] { _listing->load(); },
        [this](const QString &sentence) { _setStatus(sentence, true); }, this);
    _listing = new RecentFiles(
        _service, _context(FailedStep::Listing),
        [this](const std::exception_ptr &failure) { _keyReview->noteOutcome(failure); }, this);
    connect(_batch, &DropBatch::runningChanged, this, [this] {
        if (std::exchange(_controlsWereEnabled, controlsEnabled()) != _controlsWereEnabled)
            Q_EMIT controlsEnabledChanged();
    });
    // Said, not a failure: the session goes on with the key it accepted.
    _service->onHostKeyNotRemembered([this, shown = QPointer<HomeScreen>(this)](std::exception_ptr failure) {
        if (shown && _shown)
            _setStatus(userMessage(failure, _context(FailedStep::RememberingHostKey)), true);
    });
    _listing->load();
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
    _controlsWereEnabled = false;
    _batch->dismiss();
    _listing->dismiss();
    _keyReview->dismiss();
    _note.clear();
    // Pasted images go with the screen that held them.
    _captures.clear();
    closeDetached(_service);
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

QVariantList HomeScreen::landedRows() const
{
    QVariantList rows;
    for (const auto &[picked, final] : _landed) {
        const QString text = picked == final ? final : picked + QStringLiteral(" → ") + final;
        rows.append(QVariantMap{{QStringLiteral("name"), picked},
                                {QStringLiteral("finalName"), final},
                                {QStringLiteral("text"), text}});
    }
    return rows;
}

void HomeScreen::setNote(const QString &text)
{
    if (_note == text)
        return;
    _note = text;
    Q_EMIT noteChanged();
}

void HomeScreen::pickFiles()
{
    if (controlsEnabled())
        _pickFiles();
}

void HomeScreen::removePicked(int row)
{
    if (!controlsEnabled() || row < 0 || row >= _files.count())
        return;
    _files.remove(row);
    _releaseCaptures();
}

void HomeScreen::clearPicked()
{
    if (!controlsEnabled())
        return;
    _files.clear();
    _releaseCaptures();
}

void HomeScreen::upload()
{
    if (controlsEnabled())
        _upload();
}

void HomeScreen::cancelUpload()
{
    if (!_batch->canCancel())
        return;
    // Said before asking: the batch may end within the call.
    _setStatus(QStringLiteral("Cancelando…"), false);
    _batch->cancel();
}

void HomeScreen::openSettings()
{
    if (controlsEnabled())
        _openSettings();
}

void HomeScreen::dropFiles(const QList<QUrl> &urls)
{
    if (controlsEnabled())
        _setPicked(urls);
}

void HomeScreen::paste()
{
    if (_clipboard && _shown)
        _paste(_clipboard->content());
}

bool HomeScreen::clipboardHoldsFiles() const
{
    return _clipboard && _clipboard->holdsFiles();
}

void HomeScreen::_paste(const ClipboardContent &content)
{
    if (!_shown)
        return;
    QStringList files;
    for (const QUrl &url : content.files) {
        if (url.isLocalFile())
            files.append(localPathFromUrl(url));
    }
    if (!files.isEmpty()) {
        addFiles(files);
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
    if (!content.text.isEmpty() && _note.isEmpty())
        setNote(content.text);
}

void HomeScreen::addFiles(const QStringList &paths)
{
    if (!_shown || paths.isEmpty())
        return;
    if (const std::optional<QString> refusal = _refusal(paths)) {
        if (_batch->running())
            _files.refuseWaiting(*refusal);
        else
            _setStatus(*refusal, true);
        return;
    }
    _add(paths);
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
    if (_batch->running())
        _files.wait(paths);
    else
        _files.add(paths);
}

void HomeScreen::_releaseCaptures()
{
    for (auto it = _captures.begin(); it != _captures.end();) {
        if (_files.paths().contains(it.key()) || _files.waiting().contains(it.key()))
            ++it;
        else
            it = _captures.erase(it);
    }
}

void HomeScreen::_setStatus(const QString &text, bool isError, QList<std::pair<QString, QString>> landed)
{
    _status = text;
    _statusIsError = isError;
    _landed = std::move(landed);
    Q_EMIT statusChanged();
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
    const QString note = _note;
    if (_files.isEmpty() && text::isBlank(note)) {
        _setStatus(userMessage(std::make_exception_ptr(NothingToUpload()), _context(FailedStep::Uploading)), true);
        co_return;
    }
    QPointer<HomeScreen> self(this);
    _setStatus(QStringLiteral("Subiendo…"), false);
    const std::optional<DropBatch::Outcome> outcome = co_await _batch->run(_files.paths(), note);
    if (!outcome || !_stillShown(self))
        co_return;

    if (!isCancel(outcome->failure))
        _keyReview->noteOutcome(outcome->failure);
    // What landed leaves the choice; the rest keep their rows and states.
    if (!outcome->failure) {
        _files.clear();
    } else {
        for (const qsizetype row : outcome->landedRows)
            _files.remove(row);
    }
    _setStatus(outcome->status, outcome->isError, outcome->landed);
    _batch->end();
    // What waited joins the choice once a batch has ended.
    _add(_files.takeWaiting());
    _releaseCaptures();
    // Only the text that went up goes: what was typed meanwhile stays.
    if ((!outcome->failure || outcome->noteLanded) && _note == note)
        setNote(QString());
    // The list shows what went up.
    if (!outcome->landed.isEmpty())
        _listing->load();
}

QCoro::Task<void> HomeScreen::_openSettings()
{
    // The root is called after the wait whether or not this screen is still there.
    const std::function<void()> onEdit = _onEdit;
    const std::shared_ptr<DropService> service = _service;
    co_await service->close();
    onEdit();
}
