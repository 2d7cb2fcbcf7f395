#include "ui/root_switch.h"

#include "messages/user_message.h"
#include "ui/config_screen.h"
#include "ui/home_screen.h"

namespace {

// Starting over writes to the store: useless where it never answered.
bool startOverCanWork(const std::exception_ptr &failure)
{
    std::optional<SecureStoreError> e = failureAs<SecureStoreError>(failure);
    if (const std::optional<ProfileNotSaved> notSaved = failureAs<ProfileNotSaved>(failure))
        e = notSaved->cause;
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
    return !_closing && _homeScreen && _homeScreen->uploading();
}

void RootSwitch::askClose()
{
    HomeScreen *home = _homeScreen;
    if (_closing || _closeAsked || !home || !home->uploading())
        return;
    _closeAsked = true;
    Q_EMIT closingChanged();
    _closeAskedWatch = connect(home, &HomeScreen::uploadingChanged, this, [this, home] {
        if (!home->uploading()) {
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
    if (!home || !home->uploading()) {
        _allowClose();
        return;
    }
    connect(home, &HomeScreen::uploadingChanged, this, [this, home] {
        if (!home->uploading())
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
    if (!_config)
        return title;
    QString host = _config->host();
    if (_config->port() != 22) {
        // An IPv6 address keeps its colons apart from the port's.
        if (host.contains(QLatin1Char(':')))
            host = QLatin1Char('[') + host + QLatin1Char(']');
        host += QLatin1Char(':') + QString::number(_config->port());
    }
    return title + QStringLiteral(" \u2014 ") + _config->username() + QLatin1Char('@') + host;
}

QString RootSwitch::view() const
{
    if (_loading)
        return _loadError ? QStringLiteral("error") : QStringLiteral("busy");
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
        profile = co_await VpsConfig::load(_store);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _showLoadFailure(failure, FailedStep::LoadingProfile);
        co_return;
    }
    _config = profile;
    _editing = !profile;
    _loading = false;
    _redraw();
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
        co_await VpsConfig::forget(_store);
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
            _config, _store, [this](const VpsConfig &profile) { _onSaved(profile); }, [this] { _onBack(); },
            _keyPicker, this);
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
