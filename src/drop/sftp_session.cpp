#include "drop/sftp_session.h"

SftpSession::SftpSession(VpsConfig config, SecureStore &store, const SftpServiceOptions &options)
    : _config(std::move(config))
    , _store(store)
    , _options(options)
    , _login(store, options)
{
}

SftpSession::~SftpSession()
{
    _lifetime.end();
    _drop();
}

sftp::SftpClient &SftpSession::sftp()
{
    if (!_sftp) {
        if (_failure)
            std::rethrow_exception(_failure);
        throw NoSessionError();
    }
    return *_sftp;
}

void SftpSession::_drop()
{
    if (_secondOpening)
        std::exchange(_secondOpening, std::nullopt)->resolve({});
    if (_secondSftp)
        _secondSftp.release()->deleteLater();
    if (_sftp)
        _sftp.release()->deleteLater();
    if (_client) {
        ssh::Client *c = _client.release();
        c->disconnect();
        c->close();
        c->deleteLater();
    }
}

QCoro::Task<void> SftpSession::close()
{
    // An opening under way notices this and closes what it opened; whoever
    // waits for it is told now rather than when its step ends.
    _lifetime.beginPeriod();
    _failure = nullptr;
    if (_opening) {
        std::exchange(_opening, std::nullopt)
            ->fail(SftpConnectionException(std::make_exception_ptr(NoSessionError()), _openingStep, _config.host(),
                                           _config.port()));
    }
    // Our own requests still out (the removal of abandoned temporary files)
    // get a moment to be answered, so a program that ends after close has
    // them done.
    if (_sftp) {
        const Lifetime::Watch watch = _lifetime.watch();
        const QPointer<sftp::SftpClient> session = _sftp.get();
        co_await session->settled(_options.closeSettleTimeout);
        if (!watch.current() || _sftp.get() != session)
            co_return;
    }
    _drop();
}

QCoro::Task<void> SftpSession::open()
{
    if (_sftp)
        co_return;
    // Every caller meanwhile awaits the one opening under way. (One that
    // ends before its first wait has cleared _opening by the time it returns.)
    const SharedPending<> opening = _opening ? *_opening : SharedPending<>();
    if (!_opening) {
        _opening = opening;
        _runOpening(opening);
    }
    co_await opening;
}

QCoro::Task<void> SftpSession::_runOpening(SharedPending<> opening)
{
    const Lifetime::Watch watch = _lifetime.watch();
    std::exception_ptr failure;
    try {
        co_await _open();
    } catch (...) {
        failure = std::current_exception();
    }
    if (watch.current())
        _opening.reset();
    if (failure)
        opening.fail(failure);
    else
        opening.resolve();
}

QCoro::Task<void> SftpSession::_remember(RememberedHostKey key)
{
    const Lifetime::Watch watch = _lifetime.watch();
    const HostKeyNotRemembered told = _hostKeyNotRemembered;
    try {
        co_await RememberedHostKey::write(_store, _config.host(), _config.port(), key);
    } catch (const std::exception &) {
        // The session goes on: it holds the key it accepted for all its
        // connections, and the next start asks the store again.
        if (watch.alive() && told)
            told(std::current_exception());
    }
}

// Every failure to open the session is told with its step.
QCoro::Task<void> SftpSession::_open()
{
    const Lifetime::Watch watch = _lifetime.watch();
    const VpsConfig profile = _config;

    std::optional<RememberedHostKey> remembered;
    std::optional<RememberedHostKey> presented;
    try {
        // Once accepted, the key this session met is the one it takes,
        // whatever the store holds (or failed to keep).
        remembered = _pinnedHostKey;
        _openingStep = OpeningStep::ReadingHostKey;
        if (!remembered) {
            remembered = co_await RememberedHostKey::read(_store, profile.host(), profile.port());
            watch.checkCurrent();
        }
        _openingStep = OpeningStep::ReadingLoginKeys;
        LoginKeys keys = co_await _login.keys(profile);
        watch.checkAlive();
        _openingStep = OpeningStep::LoggingIn;
        std::unique_ptr<ssh::Client> opened =
            co_await _login.connect(profile, std::move(keys), remembered, _pinnedHostKey);
        watch.checkCurrent();
        _openingStep = OpeningStep::StartingSftp;
        try {
            co_await _start(std::move(opened), watch);
            const ssh::Transport &transport = _client->transport();
            presented = RememberedHostKey{QString::fromLatin1(transport.algorithms().hostKey),
                                          transport.hostKeyFingerprint()};
        } catch (...) {
            if (watch.current())
                _drop();
            throw;
        }
    } catch (const std::exception &) {
        // The step is read before anything else can move it on.
        throw SftpConnectionException(std::current_exception(),
                                      watch.alive() ? _openingStep : OpeningStep::LoggingIn, profile.host(),
                                      profile.port());
    }

    const bool firstOfItsLife = !_pinnedHostKey;
    _pinnedHostKey = presented;
    // Remembered as met (or with its algorithm now, for an entry of the older form).
    if (firstOfItsLife && (!remembered || remembered->algorithm.isEmpty() || _options.acceptHostKey)
        && (!remembered || *presented != *remembered))
        co_await _remember(*presented);
}

QCoro::Task<void> SftpSession::trustHostKey(RememberedHostKey presented)
{
    // Trusted again by the user: from now on the one key of this session.
    _pinnedHostKey = presented;
    co_await _remember(std::move(presented));
}

QCoro::Task<void> SftpSession::_start(std::unique_ptr<ssh::Client> opened, Lifetime::Watch watch)
{
    _client = std::move(opened);
    // A connection that ends is dropped, so the next operation opens a new one.
    QObject::connect(_client.get(), &ssh::Client::closed, _client.get(), [this, watch] {
        if (watch.alive())
            _drop();
    });
    ssh::Client *current = _client.get();
    ssh::Channel *channel = co_await current->openSession();
    if (!watch.current() || _client.get() != current)
        throw NoSessionError();
    std::unique_ptr<sftp::SftpClient> session = _sftpOn(channel);
    _connectFailure(*session, watch);
    session->start();
    _failure = nullptr;
    _sftp = std::move(session);
    _publishing = std::make_shared<Publishing>();
    _removeLeft();
}

std::unique_ptr<sftp::SftpClient> SftpSession::_sftpOn(ssh::Channel *channel) const
{
    auto session = std::make_unique<sftp::SftpClient>(channel, _options.sftpStartTimeout);
    session->setStallTimeout(_options.stallTimeout);
    return session;
}

// A session that fails (the server stops answering, breaks the protocol)
// takes the connection with it, so the next operation starts afresh.
void SftpSession::_connectFailure(sftp::SftpClient &session, Lifetime::Watch watch)
{
    QObject::connect(&session, &sftp::SftpClient::failed, _client.get(), [this, watch, failing = &session] {
        if (!watch.alive())
            return;
        _failure = failing->failure();
        _drop();
    });
}

QCoro::Task<QPointer<sftp::SftpClient>> SftpSession::secondSftp()
{
    if (!_client || !_sftp)
        co_return {};
    if (!_secondOpening) {
        _secondOpening = SharedPending<QPointer<sftp::SftpClient>>();
        _openSecond(*_secondOpening, _lifetime.watch());
    }
    const SharedPending<QPointer<sftp::SftpClient>> opening = *_secondOpening;
    co_return co_await opening;
}

QCoro::Task<void> SftpSession::_openSecond(SharedPending<QPointer<sftp::SftpClient>> opening, Lifetime::Watch watch)
{
    const QPointer<ssh::Client> on = _client.get();
    // Dropped meanwhile with its connection, that one resolved the opening already.
    const auto connectionStays = [&] { return watch.alive() && on && _client.get() == on; };
    std::unique_ptr<sftp::SftpClient> second;
    try {
        ssh::Channel *channel = co_await on->openSession();
        if (connectionStays()) {
            second = _sftpOn(channel);
            second->start();
            // Its VERSION, or the failure to start it.
            co_await second->limits();
        }
    } catch (...) {
        // Refused (a server that allows one session, one subsystem): the first goes on alone.
        second.reset();
    }
    if (!second || !connectionStays() || second->failure()) {
        opening.resolve({});
        co_return;
    }
    _connectFailure(*second, watch);
    _secondSftp = std::move(second);
    opening.resolve(_secondSftp.get());
}

void SftpSession::removeLeft(std::vector<LeftTemporaryName> names)
{
    for (LeftTemporaryName &name : names)
        _leftTemporaryNames.push_back(std::move(name));
    _removeLeft();
}

void SftpSession::_removeLeft()
{
    if (!_sftp)
        return;
    for (LeftTemporaryName &name : std::exchange(_leftTemporaryNames, {}))
        _removeLeftName(_lifetime.watch(), _sftp.get(), std::move(name));
}

QCoro::Task<void> SftpSession::_removeLeftName(Lifetime::Watch watch, QPointer<sftp::SftpClient> session,
                                               LeftTemporaryName name)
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
    if (cut && watch.alive())
        _leftTemporaryNames.push_back(std::move(name));
}
