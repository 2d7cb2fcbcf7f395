#include "ui/root_switch.h"

#include "messages/user_message.h"
#include "ui/config_screen.h"
#include "ui/home_screen.h"

#include <algorithm>

namespace {

std::optional<SecureStoreError> storeFailure(const std::exception_ptr &failure)
{
    if (const std::optional<ProfileNotSaved> notSaved = failureAs<ProfileNotSaved>(failure))
        return notSaved->cause;
    return failureAs<SecureStoreError>(failure);
}

// Starting over writes to the store: useless where it never answered.
bool startOverCanWork(const std::exception_ptr &failure)
{
    const std::optional<SecureStoreError> e = storeFailure(failure);
    if (!e)
        return true;
    switch (e->kind) {
    case SecureStoreError::Locked:
    case SecureStoreError::Refused:
    case SecureStoreError::NoService:
        return false;
    default:
        return true;
    }
}

bool noKeyringService(const std::exception_ptr &failure)
{
    const std::optional<SecureStoreError> e = storeFailure(failure);
    return e && e->kind == SecureStoreError::NoService;
}

// "ana@vps.ejemplo.net", with ":2222" where the port is not 22.
QString serverName(const VpsConfig &config)
{
    QString host = config.host();
    if (config.port() != VpsConfig::defaultPort) {
        // An IPv6 address keeps its colons apart from the port's.
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        host += QLatin1Char(':') + QString::number(config.port());
    }
    return config.username() + QLatin1Char('@') + host;
}

VpsConfig withPassword(const VpsConfig &c, const QString &password)
{
    return VpsConfig(c.host(), c.port(), c.username(), password, c.remoteDir(), c.loginKey());
}

} // namespace

RootSwitch::RootSwitch(SecureStore &store, DropServiceFactory makeService, FilePicker &picker,
                       QObject *parent)
    : RootSwitch(store, std::move(makeService), picker, nullptr, nullptr, parent)
{
}

RootSwitch::RootSwitch(SecureStore &store, DropServiceFactory makeService, FilePicker &picker,
                       KeyFilePicker *keyPicker, PassphrasePrompt *prompt, QObject *parent)
    : QObject(parent)
    , _store(store)
    , _makeService(std::move(makeService))
    , _picker(picker)
    , _keyPicker(keyPicker)
    , _prompt(prompt)
{
}

RootSwitch::~RootSwitch()
{
    // No one is left to answer: a question still open gets nothing.
    if (_prompt)
        _prompt->giveUp();
    // Screens go before the root, so nothing they start later reaches it.
    delete _configScreen;
    delete _homeScreen;
}

bool RootSwitch::closeNeedsQuestion() const
{
    return !_closing && _homeScreen && _homeScreen->batch()->running();
}

void RootSwitch::askClose()
{
    HomeScreen *home = _homeScreen;
    if (_closing || _closeAsked || !home || !home->batch()->running())
        return;
    _closeAsked = true;
    Q_EMIT closingChanged();
    _closeAskedWatch = connect(home->batch(), &DropBatch::runningChanged, this, [this, home] {
        if (!home->batch()->running()) {
            _endCloseQuestion();
            _allowClose();
        }
    });
}

void RootSwitch::keepOpen()
{
    _endCloseQuestion();
}

void RootSwitch::_endCloseQuestion()
{
    disconnect(_closeAskedWatch);
    if (!_closeAsked)
        return;
    _closeAsked = false;
    Q_EMIT closingChanged();
}

void RootSwitch::cancelAndClose()
{
    if (_closing)
        return;
    _endCloseQuestion();
    _closing = true;
    Q_EMIT closingChanged();
    HomeScreen *home = _homeScreen;
    if (!home || !home->batch()->running()) {
        _allowClose();
        return;
    }
    connect(home->batch(), &DropBatch::runningChanged, this, [this, home] {
        if (!home->batch()->running())
            _allowClose();
    });
    _closeTimer.setSingleShot(true);
    connect(&_closeTimer, &QTimer::timeout, this, &RootSwitch::_allowClose);
    _closeTimer.start(closeDeadline);
    home->cancelUpload();
}

void RootSwitch::_allowClose()
{
    if (_closeAllowed)
        return;
    _closeAllowed = true;
    _closeTimer.stop();
    Q_EMIT closeAllowed();
}

void RootSwitch::start()
{
    _load();
}

void RootSwitch::retry()
{
    if (!_loadError)
        return;
    _loadError.reset();
    Q_EMIT screenChanged();
    _load();
}

QString RootSwitch::windowTitle() const
{
    QString title = QStringLiteral("Corvane");
    if (_config)
        title += QStringLiteral(" \u2014 ") + serverName(*_config);
    if (_sharePercent)
        title = QStringLiteral("%1 % \u2014 ").arg(*_sharePercent) + title;
    return title;
}

void RootSwitch::setBatchShare(std::optional<double> share)
{
    std::optional<int> percent;
    // Whole percents, rounded down: 100 % only once everything is sent.
    if (share)
        percent = int(std::clamp(*share, 0.0, 1.0) * 100.0);
    if (percent == _sharePercent)
        return;
    _sharePercent = percent;
    Q_EMIT windowTitleChanged();
}

QString RootSwitch::passwordQuestion() const
{
    return _askingPassword ? QStringLiteral("Contraseña de ") + serverName(*_askingPassword) : QString();
}

void RootSwitch::_keepInFile(bool inFile)
{
    _inFile = inFile;
    // The file keeps no secret past this run: a passphrase could not be remembered.
    if (_prompt)
        _prompt->setCanRemember(!inFile);
}

SecureStore &RootSwitch::store() const
{
    return _inFile ? *_fileStore : _store;
}

QString RootSwitch::view() const
{
    if (_loading) {
        if (_loadError)
            return QStringLiteral("error");
        return _askingPassword ? QStringLiteral("password") : QStringLiteral("busy");
    }
    return _homeScreen ? QStringLiteral("drop") : QStringLiteral("settings");
}

QObject *RootSwitch::screen() const
{
    if (_homeScreen)
        return _homeScreen;
    return _configScreen;
}

QCoro::Task<void> RootSwitch::_load()
{
    QPointer<RootSwitch> self(this);
    std::optional<VpsConfig> profile;
    std::exception_ptr failure;
    try {
        profile = co_await _read();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _showLoadFailure(failure, FailedStep::LoadingProfile);
        co_return;
    }
    _loaded(std::move(profile));
}

QCoro::Task<std::optional<VpsConfig>> RootSwitch::_read()
{
    QPointer<RootSwitch> self(this);
    _moveFromFile = false;
    _profileFromFile = false;
    _keyringProfile.reset();
    if (_inFile) {
        _profileFromFile = true;
        co_return co_await VpsConfig::load(*_fileStore);
    }
    std::optional<VpsConfig> profile;
    std::exception_ptr failure;
    try {
        profile = co_await VpsConfig::load(_store);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    const bool fileThere = _fileStore && _fileStore->exists();
    if (failure) {
        // Still no keyring: the file chosen when there was none before.
        if (!fileThere || !noKeyringService(failure))
            std::rethrow_exception(failure);
        _keepInFile(true);
        _profileFromFile = true;
        co_return co_await VpsConfig::load(*_fileStore);
    }
    if (!fileThere)
        co_return profile;

    // A keyring again. The file's profile is the newer one: it was typed
    // while the keyring was missing, and moves into it.
    std::optional<VpsConfig> fromFile;
    try {
        fromFile = co_await VpsConfig::load(*_fileStore);
    } catch (const SecureStoreError &) {
        // A damaged file is left as it is, for the user to look at.
        co_return profile;
    }
    if (!self)
        co_return std::nullopt;
    _moveFromFile = true;
    _keyringProfile = profile;
    if (!fromFile)
        co_return profile;
    _profileFromFile = true;
    co_return fromFile;
}

void RootSwitch::_loaded(std::optional<VpsConfig> profile)
{
    // The file keeps no password: a profile that logs in with one asks for it.
    if (profile && _profileFromFile && profile->password().isEmpty()
        && profile->loginKey().kind == LoginKeyChoice::None) {
        _askingPassword = std::move(profile);
        Q_EMIT screenChanged();
        return;
    }
    _withPassword(std::move(profile));
}

void RootSwitch::givePassword(const QString &password)
{
    if (!_askingPassword || _loadError)
        return;
    const VpsConfig profile = withPassword(*_askingPassword, password);
    _askingPassword.reset();
    Q_EMIT screenChanged();
    _withPassword(profile);
}

void RootSwitch::_withPassword(std::optional<VpsConfig> profile)
{
    if (_moveFromFile) {
        _moveIntoKeyring(std::move(profile));
        return;
    }
    _show(std::move(profile));
}

QCoro::Task<void> RootSwitch::_moveIntoKeyring(std::optional<VpsConfig> profile)
{
    QPointer<RootSwitch> self(this);
    // Both stores outlive the root.
    SecureStore &keyring = _store;
    FileSecureStore &file = *_fileStore;
    const bool profileFromFile = _profileFromFile;
    const std::optional<VpsConfig> previous = _keyringProfile;
    bool moved = false;
    try {
        const QHash<QString, QString> entries = file.entries();
        const QStringList profileKeys = storeKeys::profile();
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            if (!profileKeys.contains(it.key()))
                co_await keyring.write(it.key(), it.value());
        }
        if (profile && profileFromFile)
            co_await profile->save(keyring, previous);
        moved = true;
    } catch (...) {
    }
    if (!self)
        co_return;
    _moveFromFile = false;
    // Only once the keyring holds it all does the file go; otherwise it
    // keeps the profile, as before.
    if (moved)
        file.remove();
    else if (profileFromFile)
        _keepInFile(true);
    _show(std::move(profile));
}

void RootSwitch::_show(std::optional<VpsConfig> profile)
{
    _config = std::move(profile);
    _editing = !_config;
    _loading = false;
    _redraw();
}

void RootSwitch::goOnWithoutKeyring()
{
    if (!canGoOnWithoutKeyring())
        return;
    _keepInFile(true);
    _noKeyring = false;
    _loadError.reset();
    Q_EMIT screenChanged();
    _load();
}

void RootSwitch::startOver()
{
    if (!canStartOver())
        return;
    _loadError.reset();
    Q_EMIT screenChanged();
    _startOver();
}

QCoro::Task<void> RootSwitch::_startOver()
{
    QPointer<RootSwitch> self(this);
    std::exception_ptr failure;
    try {
        co_await VpsConfig::forget(store());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _showLoadFailure(failure, FailedStep::ForgettingProfile);
        co_return;
    }
    _config.reset();
    _editing = true;
    _loading = false;
    _redraw();
}

void RootSwitch::_showLoadFailure(const std::exception_ptr &failure, FailedStep step)
{
    // Stays loading: the error view offers to read again, or to start over.
    _loadError = userMessage(failure, {step});
    _canStartOver = startOverCanWork(failure);
    _noKeyring = !_inFile && noKeyringService(failure);
    Q_EMIT screenChanged();
}

void RootSwitch::_onSaved(const VpsConfig &profile)
{
    _config = profile;
    _editing = false;
    _redraw();
}

void RootSwitch::_onEdit()
{
    _editing = true;
    _redraw();
}

void RootSwitch::_onBack()
{
    if (!_config || !_editing)
        return;
    _editing = false;
    _redraw();
}

void RootSwitch::_redraw()
{
    QPointer<ConfigScreen> oldConfig = _configScreen;
    QPointer<HomeScreen> oldHome = _homeScreen;
    _configScreen = nullptr;
    _homeScreen = nullptr;

    if (!_editing && _config) {
        _homeScreen = new HomeScreen(*_config, _makeService, _picker, [this] { _onEdit(); }, this);
        _homeScreen->setClipboard(_clipboard);
    } else {
        _configScreen = new ConfigScreen(
            _config, store(), [this](const VpsConfig &profile) { _onSaved(profile); }, [this] { _onBack(); },
            _keyPicker, this);
        _configScreen->setProfilePlace(_inFile ? QStringLiteral("El perfil se guarda en %1, sin la contraseña: "
                                                                "se pide en cada inicio.")
                                                     .arg(_fileStore->filePath())
                                               : _keyringPlace);
    }

    // The old screen goes at once, but is deleted only after the view has let go of it.
    if (oldConfig) {
        oldConfig->dismiss();
        oldConfig->deleteLater();
    }
    if (oldHome) {
        oldHome->dismiss();
        oldHome->deleteLater();
    }
    Q_EMIT screenChanged();
    Q_EMIT windowTitleChanged();
    if (_homeScreen && !_handed.isEmpty())
        _homeScreen->addFiles(std::exchange(_handed, {}));
}

void RootSwitch::handFiles(const QStringList &paths)
{
    if (_homeScreen) {
        _homeScreen->addFiles(paths);
        return;
    }
    for (const QString &path : paths) {
        if (!_handed.contains(path))
            _handed.append(path);
    }
}
