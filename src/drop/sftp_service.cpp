#include "drop/sftp_service.h"

#include "drop/day_folder.h"
#include "drop/local_file.h"
#include "drop/naming.h"
#include "drop/recent_listing.h"
#include "drop/failure_class.h"
#include "base/text.h"
#include "drop/upload_batch.h"

#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// The key this service already accepted, for every later connection of
// its life; else `only` when the user named the one to accept; else the key
// remembered for the server, or on the first connection any.
bool acceptsKey(const std::optional<RememberedHostKey> &pinned, const std::optional<QString> &only,
                const std::optional<RememberedHostKey> &remembered, const RememberedHostKey &presented)
{
    if (pinned)
        return presented.fingerprint == pinned->fingerprint;
    if (only)
        return presented.fingerprint == *only;
    return !remembered || remembered->fingerprint == presented.fingerprint;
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

// After a wait: the service may have been destroyed meanwhile.
void throwIfGone(bool alive)
{
    if (!alive)
        throw NoSessionError();
}

} // namespace

SftpService::SftpService(VpsConfig config, SecureStore &store, SftpServiceOptions options)
    : config(std::move(config))
    , _store(store)
    , _options(std::move(options))
{
}

SftpService::~SftpService()
{
    *_alive = false;
    _drop();
}

sftp::SftpClient &SftpService::_session()
{
    if (!sftp) {
        if (_sessionFailure)
            std::rethrow_exception(_sessionFailure);
        throw NoSessionError();
    }
    return *sftp;
}

void SftpService::_drop()
{
    if (sftp)
        sftp.release()->deleteLater();
    if (client) {
        ssh::Client *c = client.release();
        c->disconnect();
        c->close();
        c->deleteLater();
    }
}

QCoro::Task<void> SftpService::close()
{
    // An opening under way notices this and closes what it opened; whoever
    // waits for it is told now rather than when its step ends.
    ++_generation;
    _sessionFailure = nullptr;
    if (_opening) {
        std::exchange(_opening, std::nullopt)
            ->fail(SftpConnectionException(std::make_exception_ptr(NoSessionError()), _openingStep, config.host(),
                                           config.port()));
    }
    // Our own requests still out (the removal of abandoned temporary files)
    // get a moment to be answered, so a program that ends after close has
    // them done.
    if (sftp) {
        const std::shared_ptr<bool> alive = _alive;
        const QPointer<sftp::SftpClient> session = sftp.get();
        const quint64 generation = _generation;
        co_await session->settled(_options.closeSettleTimeout);
        if (!*alive || _generation != generation || sftp.get() != session)
            co_return;
    }
    _drop();
}

QCoro::Task<void> SftpService::_connect()
{
    if (sftp)
        co_return;
    // Every caller meanwhile awaits the one opening under way. (One that
    // ends before its first wait has cleared _opening by the time it returns.)
    const SharedPending<> opening = _opening ? *_opening : SharedPending<>();
    if (!_opening) {
        _opening = opening;
        _runOpening(opening, _generation);
    }
    co_await opening;
}

QCoro::Task<void> SftpService::_runOpening(SharedPending<> opening, quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    std::exception_ptr failure;
    try {
        co_await _open(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive && _generation == generation)
        _opening.reset();
    if (failure)
        opening.fail(failure);
    else
        opening.resolve();
}

void SftpService::onHostKeyNotRemembered(HostKeyNotRemembered told)
{
    _hostKeyNotRemembered = std::move(told);
}

QCoro::Task<void> SftpService::_remember(RememberedHostKey key)
{
    const std::shared_ptr<bool> alive = _alive;
    const HostKeyNotRemembered told = _hostKeyNotRemembered;
    try {
        co_await RememberedHostKey::write(_store, config.host(), config.port(), key);
    } catch (const std::exception &) {
        // The session goes on: this service holds the key it accepted for
        // all its connections, and the next start asks the store again.
        if (*alive && told)
            told(std::current_exception());
    }
}

// Every failure to open the session is told with its step.
QCoro::Task<void> SftpService::_open(quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    const VpsConfig profile = config;
    auto abandoned = [alive, generation, this] { return !*alive || _generation != generation; };

    std::optional<RememberedHostKey> remembered;
    std::optional<RememberedHostKey> presented;
    try {
        // Once accepted, the key this service met is the one it takes,
        // whatever the store holds (or failed to keep).
        remembered = _pinnedHostKey;
        _openingStep = OpeningStep::ReadingHostKey;
        if (!remembered) {
            remembered = co_await RememberedHostKey::read(_store, profile.host(), profile.port());
            if (abandoned())
                throw NoSessionError();
        }
        std::unique_ptr<ssh::Client> opened = co_await _login(profile, remembered);
        if (abandoned())
            throw NoSessionError();
        _openingStep = OpeningStep::StartingSftp;
        try {
            co_await _startSession(std::move(opened), generation);
            const ssh::Transport &transport = client->transport();
            presented = RememberedHostKey{QString::fromLatin1(transport.algorithms().hostKey),
                                          transport.hostKeyFingerprint()};
        } catch (...) {
            if (!abandoned())
                _drop();
            throw;
        }
    } catch (const std::exception &) {
        // The step is read before anything else can move it on.
        throw SftpConnectionException(std::current_exception(), *alive ? _openingStep : OpeningStep::LoggingIn,
                                      profile.host(), profile.port());
    }

    const bool firstOfItsLife = !_pinnedHostKey;
    _pinnedHostKey = presented;
    // Remembered as met (or with its algorithm now, for an entry of the older form).
    if (firstOfItsLife && (!remembered || remembered->algorithm.isEmpty() || _options.acceptHostKey)
        && (!remembered || *presented != *remembered))
        co_await _remember(*presented);
}


QCoro::Task<void> SftpService::trustHostKey(RememberedHostKey presented)
{
    // Trusted again by the user: from now on the one key of this service.
    _pinnedHostKey = presented;
    co_await _remember(std::move(presented));
}

QCoro::Task<QByteArray> SftpService::_installationId()
{
    // A cancelled batch leaves this running: nothing of the service is
    // touched after the first wait, which it may not outlive.
    SecureStore &store = _store;
    try {
        if (const std::optional<QString> known = co_await store.read(storeKeys::installationId))
            co_return known->toLatin1();
        QByteArray id(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()), id.size() / 4);
        const QString made = QString::fromLatin1(id.toHex());
        co_await store.write(storeKeys::installationId, made);
        co_return made.toLatin1();
    } catch (const std::exception &) {
        // Without it files are still continued within a run, only not across runs.
        co_return QByteArray();
    }
}

QCoro::Task<LoginKeys> SftpService::_loginKeys(VpsConfig profile)
{
    // The opening goes on by itself and a passphrase may be answered long
    // after the service went: after each wait, only if it is still there.
    const std::shared_ptr<bool> alive = _alive;
    SecureStore &store = _store;
    const LoginKeyChoice &choice = profile.loginKey();
    LoginKeys keys;
    if (choice.kind == LoginKeyChoice::None)
        co_return keys;
    if (choice.kind == LoginKeyChoice::File) {
        if (!_fileKey) {
            const AskPassphrase ask = _options.askPassphrase;
            std::shared_ptr<const ssh::PrivateKey> read = co_await readKeyFile(choice.path, store, ask);
            throwIfGone(*alive);
            _fileKey = std::move(read);
        }
        keys.keys.push_back(std::make_shared<ssh::FileLoginKey>(_fileKey));
    }
    // The agent's keys too, after the file's: with the agent chosen and no
    // password there is nothing else to log in with.
    const bool required = choice.kind == LoginKeyChoice::Agent && profile.password().isEmpty();
    LoginKeys agent = co_await agentKeys(store, profile.host(), profile.port(), required);
    throwIfGone(*alive);
    for (std::shared_ptr<ssh::LoginKey> &key : agent.keys) {
        const bool known = std::any_of(keys.keys.begin(), keys.keys.end(),
                                       [&](const auto &k) { return k->publicBlob() == key->publicBlob(); });
        if (!known) {
            keys.keys.push_back(std::move(key));
            ++keys.agentKeys;
        }
    }
    co_return keys;
}

QCoro::Task<std::unique_ptr<ssh::Client>> SftpService::_login(VpsConfig profile,
                                                              std::optional<RememberedHostKey> remembered)
{
    const std::shared_ptr<bool> alive = _alive;
    SecureStore &store = _store;
    _openingStep = OpeningStep::ReadingLoginKeys;
    const LoginKeys keys = co_await _loginKeys(profile);
    _openingStep = OpeningStep::LoggingIn;
    // A profile without a key logs in with its password, even an empty one, as always.
    const bool hasPassword = profile.loginKey().kind == LoginKeyChoice::None || !profile.password().isEmpty();
    std::vector<std::shared_ptr<ssh::LoginKey>> left = keys.keys;
    bool passwordLeft = hasPassword;
    std::optional<AuthenticationRejected> rejected;
    for (;;) {
        std::unique_ptr<ssh::Client> opened = co_await _dial(profile, remembered, left, passwordLeft);
        try {
            co_await opened->authenticated();
        } catch (const AuthenticationRejected &e) {
            throwIfGone(*alive);
            if (!rejected)
                rejected = e;
            else {
                rejected->refusedKeys += e.refusedKeys;
                rejected->passwordRefused = rejected->passwordRefused || e.passwordRefused;
            }
            const bool progressed = !e.refusedKeys.isEmpty() || e.passwordRefused;
            if (!progressed || (e.keysLeft == 0 && !e.passwordLeft))
                throw *rejected;
            // The server would give up on the next refusal: the rest goes over
            // a new connection, which must show the same host key.
            left.erase(left.begin(), left.end() - std::min<qsizetype>(e.keysLeft, qsizetype(left.size())));
            passwordLeft = e.passwordLeft;
            const ssh::Transport &t = opened->transport();
            remembered = RememberedHostKey{QString::fromLatin1(t.algorithms().hostKey), t.hostKeyFingerprint()};
            continue;
        }
        if (const std::shared_ptr<ssh::LoginKey> &used = opened->loginKey();
            used && used->source() == ssh::LoginKey::Source::Agent) {
            // Offered first next time. A keyring that fails here costs only that.
            try {
                co_await store.write(storeKeys::agentKey(profile.host(), profile.port()), used->fingerprint());
            } catch (const std::exception &) {
            }
        }
        co_return opened;
    }
}

QCoro::Task<std::unique_ptr<ssh::Client>> SftpService::_dial(VpsConfig profile,
                                                             std::optional<RememberedHostKey> remembered,
                                                             std::vector<std::shared_ptr<ssh::LoginKey>> keys,
                                                             bool withPassword)
{
    ssh::ClientOptions options;
    options.user = profile.username();
    if (withPassword)
        options.password = [password = profile.password()] { return password; };
    options.keys = std::move(keys);
    options.hostKeyCheck = [pinned = _pinnedHostKey, only = _options.acceptHostKey,
                            remembered](const QString &algorithm,
                                        const QString &fingerprint) -> std::optional<HostKeyRefused> {
        const RememberedHostKey presented{algorithm, fingerprint};
        if (acceptsKey(pinned, only, remembered, presented))
            return std::nullopt;
        const RememberedHostKey expected = pinned ? *pinned
            : only                                ? RememberedHostKey{QString(), *only}
                                                  : *remembered;
        return HostKeyRefused(expected.algorithm, expected.fingerprint, algorithm, fingerprint);
    };
    if (remembered && (_pinnedHostKey || !_options.acceptHostKey))
        options.preferredHostKeyAlgorithm = remembered->algorithm.toLatin1();
    options.handshakeTimeout = _options.handshakeTimeout;
    options.keepAliveInterval = _options.keepAliveInterval;
    if (!VpsConfig::isValidPort(profile.port()))
        throw SocketError(QStringLiteral("Invalid port number"), SocketError::InvalidPort);
    co_return co_await ssh::Client::connect(profile.host(), quint16(profile.port()), options);
}

QCoro::Task<void> SftpService::_startSession(std::unique_ptr<ssh::Client> opened, quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    auto abandoned = [alive, generation, this] { return !*alive || _generation != generation; };
    client = std::move(opened);
    // A connection that ends is dropped, so the next operation opens a new one.
    QObject::connect(client.get(), &ssh::Client::closed, client.get(), [this, alive] {
        if (*alive)
            _drop();
    });
    ssh::Client *current = client.get();
    ssh::Channel *channel = co_await current->openSession();
    if (abandoned() || client.get() != current)
        throw NoSessionError();
    auto session = std::make_unique<sftp::SftpClient>(channel, _options.sftpStartTimeout);
    session->setStallTimeout(_options.stallTimeout);
    // A session that fails (the server stops answering, breaks the
    // protocol) takes the connection with it, so the next operation starts afresh.
    QObject::connect(session.get(), &sftp::SftpClient::failed, client.get(),
                     [this, alive, failing = session.get()] {
                         if (!*alive)
                             return;
                         _sessionFailure = failing->failure();
                         _drop();
                     });
    session->start();
    _sessionFailure = nullptr;
    sftp = std::move(session);
    _publishing = std::make_shared<Publishing>();
    _removeLeftTemporaryNames();
}

void SftpService::_removeLeftTemporaryNames()
{
    if (!sftp)
        return;
    for (LeftTemporaryName &name : std::exchange(_leftTemporaryNames, {}))
        _removeLeftTemporaryName(_alive, sftp.get(), std::move(name));
}

QCoro::Task<void> SftpService::_removeLeftTemporaryName(std::shared_ptr<bool> alive,
                                                        QPointer<sftp::SftpClient> session, LeftTemporaryName name)
{
    bool cut = false;
    try {
        co_await sessionOf(session).remove(name.path);
    } catch (const SftpStatusError &) {
        // Gone already: nothing left to do.
    } catch (...) {
        cut = true;
    }
    // Cut off with its session: the next one tries again.
    if (cut && *alive)
        _leftTemporaryNames.push_back(std::move(name));
}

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
    const std::shared_ptr<bool> alive = _alive;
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
    if (*alive)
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
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = _generation;
    // Known once the batch starts; a reconnect lists the same folder again.
    const auto dayFolder = std::make_shared<QString>();
    UploadBatchOptions batchOptions;
    batchOptions.clock = _options.clock;
    batchOptions.minWriteWindow = _options.minWriteWindow;
    batchOptions.writeWindow = _options.writeWindow;
    batchOptions.filesInFlight = _options.filesInFlight;
    batchOptions.cleanUpTimeout = _options.cleanUpTimeout;
    batchOptions.reconnect = [this, alive, generation, dayFolder](int, bool needNames) {
        return _reconnectBatch(alive, generation, *dayFolder, needNames);
    };
    // Whatever may pass: the server away, a cut, silence.
    batchOptions.isWorthRetrying = [](const std::exception_ptr &failure) {
        return failureClass(failure) != FailureClass::Final;
    };
    batchOptions.reconnectWaits = _options.reconnectWaits;
    batchOptions.reconnecting = std::move(reconnecting);
    const auto batch = std::make_shared<UploadBatch>(std::move(batchOptions), std::move(progress), std::move(landed));
    auto check = [alive, batch] {
        throwIfGone(*alive);
        if (batch->isCancelled())
            throw UploadCancelled();
    };

    // A folder, or anything else that is not a plain file (a pipe would block
    // the read for ever): the batch is refused before anything is sent.
    for (const QString &path : std::as_const(localPaths)) {
        if (path.isEmpty())
            throw LocalFileError(LocalFileError::NoPath, path);
        if (const LocalFileKind kind = checkLocalFile(path).kind; isRefusedKind(kind))
            throw LocalFileError(LocalFileError::Refused, path, {}, kind);
    }
    const QString trimmedNote = text::trimmed(note);
    if (localPaths.isEmpty() && trimmedNote.isEmpty())
        throw NothingToUpload();
    _batch = batch;
    co_await _unlessCancelled(_connect());
    check();
    batch->setInstallationId(co_await _unlessCancelled(_installationId()));
    check();
    // The date is read once, here. The folders and the listing go out with
    // the first files, which only wait for the names before they are published.
    *dayFolder = config.remoteDir() + u'/' + DayFolder::nameFor(_options.clock().date());
    Pending<QSet<QString>> taken;
    _prepareDayFolder(*dayFolder, taken);
    std::exception_ptr failure;
    QList<UploadedFile> uploaded;
    try {
        uploaded = co_await UploadBatch::run(batch, &_session(), _publishing, *dayFolder, taken,
                                             std::move(localPaths), trimmedNote);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled with no session to clean up on: the next one does. (After a
    // failure they stay, so that pressing again continues the large ones.)
    if (*alive && batch->isCancelled()) {
        for (LeftTemporaryName &name : batch->leftOnServer())
            _leftTemporaryNames.push_back(std::move(name));
        _removeLeftTemporaryNames();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return uploaded;
}

void SftpService::_prepareDayFolder(const QString &dayFolder, Pending<QSet<QString>> taken)
{
    const std::shared_ptr<bool> alive = _alive;
    DayFolder::prepare(DayFolder([this, alive]() -> sftp::SftpClient & {
                           throwIfGone(*alive);
                           return _session();
                       }, _options.clock, _options.abandonedAfter),
                       config.remoteDir(), dayFolder, taken);
}

QCoro::Task<BatchSession> SftpService::_reconnectBatch(std::shared_ptr<bool> alive, quint64 generation,
                                                       QString dayFolder, bool needNames)
{
    if (!*alive || _generation != generation)
        throw NoSessionError();
    co_await _connect();
    if (!*alive || _generation != generation)
        throw NoSessionError();
    BatchSession next{&_session(), _publishing, std::nullopt};
    if (needNames) {
        Pending<QSet<QString>> taken;
        _prepareDayFolder(dayFolder, taken);
        next.taken = taken;
    }
    co_return next;
}

QCoro::Task<QList<RemoteFile>> SftpService::listRecent()
{
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = _generation;
    std::exception_ptr failure;
    try {
        co_return co_await _listRecentOnce();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cut under the listing (the server went, the network failed) goes
    // once more, on a new connection, unless the service was closed meanwhile.
    // Not silence, which would keep a new connection waiting as long, nor a
    // session that did not open.
    const bool cutUnderUs = failureClass(failure) == FailureClass::Cut && !failureAs<SftpConnectionException>(failure);
    if (!*alive || _generation != generation || !cutUnderUs)
        std::rethrow_exception(failure);
    co_return co_await _listRecentOnce();
}

QCoro::Task<QList<RemoteFile>> SftpService::_listRecentOnce()
{
    const std::shared_ptr<bool> alive = _alive;
    auto check = [alive] { throwIfGone(*alive); };

    co_await _connect();
    check();
    RecentListingLimits limits;
    limits.concurrency = _options.listConcurrency;
    const RecentListingResult listed = co_await RecentListing::read(
        &_session(), config.remoteDir(), abandonedBefore(_options.clock(), _options.abandonedAfter), limits);
    check();
    _lastListingPartial = listed.partial;
    co_return listed.files;
}
