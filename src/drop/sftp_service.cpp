#include "drop/sftp_service.h"

#include "base/text.h"
#include "drop/day_folder.h"
#include "drop/failure_class.h"
#include "drop/installation_id.h"
#include "drop/local_file.h"
#include "drop/upload_batch.h"

namespace {

QCoro::Task<QPointer<sftp::SftpClient>> secondSessionOf(SftpSession *session, Lifetime::Watch watch)
{
    if (!watch.alive())
        co_return {};
    co_return co_await session->secondSftp();
}

// The outcome of work, into result; void work resolves a Pending<std::monostate>.
template<typename T, typename R>
QCoro::Task<void> forwardTo(QCoro::Task<T> work, Pending<R> result)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            result.resolve(R{});
        } else {
            result.resolve(co_await std::move(work));
        }
    } catch (...) {
        result.fail(std::current_exception());
    }
}

} // namespace

SftpService::SftpService(VpsConfig config, SecureStore &store, SftpServiceOptions options)
    : _config(std::move(config))
    , _store(store)
    , _options(std::move(options))
    , _session(_config, store, _options)
    , _listing(_session, _config.remoteDir(), _options)
{
}

SftpService::~SftpService() = default;

void SftpService::cancelUpload()
{
    if (const std::shared_ptr<UploadBatch> batch = _batch.lock())
        batch->cancel();
    if (_interruptBatchStart)
        std::exchange(_interruptBatchStart, nullptr)();
}

// The opening (a login, a passphrase asked for) may outlast a cancel by
// far; the batch ends at the cancel and the opening goes on for whoever else
// needs the session.
template<typename T>
QCoro::Task<T> SftpService::_unlessCancelled(QCoro::Task<T> work)
{
    const Lifetime::Watch watch = _session.watch();
    using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    Pending<Result> result;
    _interruptBatchStart = [result]() mutable { result.fail(UploadCancelled()); };
    forwardTo(std::move(work), result);
    std::exception_ptr failure;
    Result value{};
    try {
        value = co_await result;
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.alive())
        _interruptBatchStart = nullptr;
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return value;
}

QCoro::Task<QList<UploadedFile>> SftpService::uploadFiles(QStringList localPaths, QString note,
                                                          UploadProgress progress, UploadLanded landed,
                                                          UploadReconnecting reconnecting)
{
    const Lifetime::Watch watch = _session.watch();
    // Known once the batch starts; a reconnect lists the same folder again.
    const auto dayFolder = std::make_shared<QString>();
    UploadBatchOptions batchOptions;
    batchOptions.clock = _options.clock;
    batchOptions.minWriteWindow = _options.minWriteWindow;
    batchOptions.writeWindow = _options.writeWindow;
    batchOptions.filesInFlight = _options.filesInFlight;
    batchOptions.cleanUpTimeout = _options.cleanUpTimeout;
    batchOptions.openSecondSession = [this, watch] { return secondSessionOf(&_session, watch); };
    batchOptions.reconnect = [this, watch, dayFolder](int, bool needNames) {
        return _reconnectBatch(watch, *dayFolder, needNames);
    };
    // Whatever may pass: the server away, a cut, silence.
    batchOptions.isWorthRetrying = [](const std::exception_ptr &failure) {
        return failureClass(failure) != FailureClass::Final;
    };
    batchOptions.reconnectWaits = _options.reconnectWaits;
    batchOptions.reconnecting = std::move(reconnecting);
    const auto batch = std::make_shared<UploadBatch>(std::move(batchOptions), std::move(progress), std::move(landed));
    auto check = [watch, batch] {
        watch.checkAlive();
        if (batch->isCancelled())
            throw UploadCancelled();
    };

    // A folder, or anything else that is not a plain file (a pipe would block
    // the read for ever): the batch is refused before anything is sent.
    qint64 localBytes = 0;
    for (const QString &path : std::as_const(localPaths)) {
        if (path.isEmpty())
            throw LocalFileError(LocalFileError::NoPath, path);
        const LocalFileCheck checked = checkLocalFile(path);
        if (isRefusedKind(checked.kind))
            throw LocalFileError(LocalFileError::Refused, path, {}, checked.kind);
        localBytes += checked.size;
    }
    const QString trimmedNote = text::trimmed(note);
    if (localPaths.isEmpty() && trimmedNote.isEmpty())
        throw NothingToUpload();
    _batch = batch;
    co_await _unlessCancelled(_session.open());
    check();
    // A cancelled batch leaves this running: it touches only the store.
    batch->setInstallationId(co_await _unlessCancelled(installationId(_store)));
    check();
    // The date is read once, here. The folders and the listing go out with
    // the first files, which only wait for the names before they are published.
    *dayFolder = _config.remoteDir() + u'/' + DayFolder::nameFor(_options.clock().date());
    Pending<QSet<QString>> taken;
    _prepareDayFolder(*dayFolder, taken);
    std::exception_ptr failure;
    QList<UploadedFile> uploaded;
    try {
        uploaded = co_await UploadBatch::run(batch, &_session.sftp(), _session.publishing(), *dayFolder, taken,
                                             std::move(localPaths), localBytes, trimmedNote);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled with no session to clean up on: the next one does. (After a
    // failure they stay, so that pressing again continues the large ones.)
    if (watch.alive() && batch->isCancelled())
        _session.removeLeft(batch->leftOnServer());
    if (failure)
        std::rethrow_exception(failure);
    co_return uploaded;
}

void SftpService::_prepareDayFolder(const QString &dayFolder, Pending<QSet<QString>> taken)
{
    const Lifetime::Watch watch = _session.watch();
    DayFolder::prepare(DayFolder([this, watch]() -> sftp::SftpClient & {
                           watch.checkAlive();
                           return _session.sftp();
                       }, _options.clock, _options.abandonedAfter),
                       _config.remoteDir(), dayFolder, taken);
}

QCoro::Task<BatchSession> SftpService::_reconnectBatch(Lifetime::Watch watch, QString dayFolder, bool needNames)
{
    watch.checkCurrent();
    co_await _session.open();
    watch.checkCurrent();
    BatchSession next{&_session.sftp(), _session.publishing(), std::nullopt};
    if (needNames) {
        Pending<QSet<QString>> taken;
        _prepareDayFolder(dayFolder, taken);
        next.taken = taken;
    }
    co_return next;
}
