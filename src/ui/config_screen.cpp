#include "ui/config_screen.h"

#include "messages/user_message.h"
#include "base/text.h"
#include "store/remembered_host_key.h"
#include "ssh/agent.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

const QString required = QStringLiteral("Requerido");
const QString badPort = QStringLiteral("Puerto inválido");

int kindOf(const std::optional<VpsConfig> &config)
{
    switch (config ? config->loginKey().kind : LoginKeyChoice::None) {
    case LoginKeyChoice::File:
        return ConfigScreen::KeyFile;
    case LoginKeyChoice::Agent:
        return ConfigScreen::SshAgent;
    case LoginKeyChoice::None:
        break;
    }
    return ConfigScreen::PasswordOnly;
}

} // namespace

ConfigScreen::ConfigScreen(const std::optional<VpsConfig> &config, SecureStore &store,
                           OnSaved onSaved, KeyFilePicker *keyPicker, QObject *parent)
    : ConfigScreen(config, store, std::move(onSaved), nullptr, keyPicker, parent)
{
}

ConfigScreen::ConfigScreen(const std::optional<VpsConfig> &config, SecureStore &store, OnSaved onSaved,
                           OnBack onBack, KeyFilePicker *keyPicker, QObject *parent)
    : QObject(parent)
    , _store(store)
    , _onSaved(std::move(onSaved))
    , _onBack(std::move(onBack))
    , _keyPicker(keyPicker)
    , _previous(config)
    , _host(config ? config->host() : QString())
    , _port(config ? QString::number(config->port()) : QString::number(VpsConfig::defaultPort))
    , _user(config ? config->username() : QString())
    , _pass(config ? config->password() : QString())
    , _dir(config ? config->remoteDir() : VpsConfig::defaultRemoteDir())
    , _loginKind(kindOf(config))
    , _keyPath(config && config->loginKey().kind == LoginKeyChoice::File ? config->loginKey().path : QString())
    , _profileUsesAgent(_loginKind == SshAgent)
{
    _opened = _fields();
    _hostKeyTimer.setSingleShot(true);
    connect(&_hostKeyTimer, &QTimer::timeout, this, [this] { _readHostKey(); });
    _readHostKey();
    _checkAgent();
}

ConfigScreen::~ConfigScreen()
{
    dismiss();
}

void ConfigScreen::dismiss()
{
    if (!_shown)
        return;
    _shown = false;
    // Nothing typed survives a screen that goes without saving.
    _host.clear();
    _port.clear();
    _user.clear();
    _pass.clear();
    _dir.clear();
    _keyPath.clear();
    _opened = {};
    _hostKeyTimer.stop();
}

void ConfigScreen::setHost(const QString &text)
{
    if (_host == text)
        return;
    _host = text;
    Q_EMIT hostChanged();
    _dropFixedErrors();
    _serverEdited();
}

void ConfigScreen::setPort(const QString &text)
{
    if (_port == text)
        return;
    _port = text;
    Q_EMIT portChanged();
    _dropFixedErrors();
    _serverEdited();
}

void ConfigScreen::setUser(const QString &text)
{
    if (_user == text)
        return;
    _user = text;
    Q_EMIT userChanged();
    _dropFixedErrors();
}

void ConfigScreen::setPass(const QString &text)
{
    if (_pass == text)
        return;
    _pass = text;
    Q_EMIT passChanged();
    _dropFixedErrors();
}

void ConfigScreen::setDir(const QString &text)
{
    if (_dir == text)
        return;
    _dir = text;
    Q_EMIT dirChanged();
}

void ConfigScreen::setLoginKind(int kind)
{
    if (kind == _loginKind || kind < PasswordOnly || kind > SshAgent || (kind == SshAgent && !agentOffered()))
        return;
    _loginKind = kind;
    Q_EMIT loginKindChanged();
    _dropFixedErrors();
}

QString ConfigScreen::passLabel() const
{
    return _loginKind == PasswordOnly ? QStringLiteral("Contraseña")
                                      : QStringLiteral("Contraseña (opcional con una clave)");
}

QString ConfigScreen::agentNote() const
{
    if (!_agentChecked || _agentAnswers || !agentOffered())
        return {};
    return QStringLiteral("No responde ningún agente SSH");
}

void ConfigScreen::chooseKeyFile()
{
    _chooseKeyFile();
}

QCoro::Task<void> ConfigScreen::_chooseKeyFile()
{
    if (!_keyPicker || _choosingKey || !_shown)
        co_return;
    _choosingKey = true;
    const QString startDir = _keyPath.isEmpty() ? QDir::home().filePath(QStringLiteral(".ssh"))
                                                : QFileInfo(_keyPath).absolutePath();
    QPointer<ConfigScreen> self(this);
    std::optional<QString> chosen;
    try {
        chosen = co_await _keyPicker->pickKeyFile(startDir);
    } catch (...) {
        // A dialog that failed to open chose nothing.
    }
    if (!self)
        co_return;
    _choosingKey = false;
    if (!_shown || !chosen || chosen->isEmpty() || *chosen == _keyPath)
        co_return;
    _keyPath = *chosen;
    Q_EMIT keyPathChanged();
    _dropFixedErrors();
}

QCoro::Task<void> ConfigScreen::_checkAgent()
{
    QPointer<ConfigScreen> self(this);
    bool answers = false;
    if (ssh::Agent::available()) {
        try {
            const std::unique_ptr<ssh::Agent> agent = co_await ssh::Agent::connect();
            answers = agent && agent->isOpen();
        } catch (...) {
            // Nothing listens where the agent should be: no agent to offer.
        }
    }
    if (!self || !self->_shown)
        co_return;
    _agentAnswers = answers;
    _agentChecked = true;
    Q_EMIT agentChanged();
}

QString ConfigScreen::saveLabel() const
{
    return _saving ? QStringLiteral("Guardando…") : QStringLiteral("GUARDAR Y CONECTAR");
}

void ConfigScreen::setProfilePlace(const QString &text)
{
    if (text == _profilePlace)
        return;
    _profilePlace = text;
    Q_EMIT profilePlaceChanged();
}

void ConfigScreen::toggleObscurePassword()
{
    _obscurePassword = !_obscurePassword;
    Q_EMIT obscurePasswordChanged();
}

void ConfigScreen::save()
{
    _save();
}

ConfigScreen::Errors ConfigScreen::_validate() const
{
    Errors errors;
    if (text::isBlank(_host))
        errors.host = required;
    const std::optional<qint64> port = text::readInteger(_port);
    if (!port || !VpsConfig::isValidPort(*port))
        errors.port = badPort;
    if (text::isBlank(_user))
        errors.user = required;
    // A key may log in alone; the password is then whatever the server asks besides.
    if (_loginKind == PasswordOnly && _pass.isEmpty())
        errors.pass = required;
    if (_loginKind == KeyFile && _keyPath.isEmpty())
        errors.keyPath = QStringLiteral("Elegí el archivo de la clave");
    return errors;
}

void ConfigScreen::_dropFixedErrors()
{
    const Errors now = _validate();
    bool dropped = false;
    for (auto field : {&Errors::host, &Errors::port, &Errors::user, &Errors::pass, &Errors::keyPath}) {
        if (!(_errors.*field).isEmpty() && (now.*field).isEmpty()) {
            (_errors.*field).clear();
            dropped = true;
        }
    }
    if (dropped)
        Q_EMIT validated();
}

ConfigScreen::Fields ConfigScreen::_fields() const
{
    // A key file kept aside while another way is chosen would not be saved.
    return {_host, _port, _user, _pass, _dir, _loginKind == KeyFile ? _keyPath : QString(), _loginKind};
}

bool ConfigScreen::hasChanges() const
{
    return _shown && _fields() != _opened;
}

void ConfigScreen::goBack()
{
    if (!canGoBack() || _saving || !_shown)
        return;
    _onBack();
}

VpsConfig ConfigScreen::_build() const
{
    const QString dir = text::trimmed(_dir);
    const LoginKeyChoice key = _loginKind == KeyFile    ? LoginKeyChoice::file(_keyPath)
                             : _loginKind == SshAgent ? LoginKeyChoice::agent()
                                                      : LoginKeyChoice::none();
    return VpsConfig(text::trimmed(_host), text::readInteger(_port).value_or(VpsConfig::defaultPort),
                     text::trimmed(_user), _pass, dir.isEmpty() ? VpsConfig::defaultRemoteDir() : dir, key);
}

QCoro::Task<void> ConfigScreen::_save()
{
    if (_saving || !_shown)
        co_return;
    _errors = _validate();
    Q_EMIT validated();
    if (_errors.any())
        co_return;

    _saving = true;
    _saveError.clear();
    Q_EMIT savingChanged();

    QPointer<ConfigScreen> self(this);
    const VpsConfig profile = _build();
    std::exception_ptr failure;
    try {
        co_await profile.save(_store, _previous);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->_shown)
        co_return;
    if (failure) {
        // Editable again, with what was kept under the button.
        _saving = false;
        _saveError = userMessage(failure, {FailedStep::SavingProfile});
        Q_EMIT savingChanged();
        co_return;
    }
    _onSaved(profile);
}

std::optional<std::pair<QString, qint64>> ConfigScreen::_server() const
{
    const QString host = text::trimmed(_host);
    const std::optional<qint64> port = text::readInteger(_port);
    if (host.isEmpty() || !port || !VpsConfig::isValidPort(*port))
        return std::nullopt;
    return std::pair{host, *port};
}

bool ConfigScreen::namesServer() const
{
    return _server().has_value();
}

void ConfigScreen::_serverEdited()
{
    // The line never names a key for a server other than the one in the fields.
    ++_hostKeyReads;
    _hostKeyLine.clear();
    Q_EMIT hostKeyLineChanged();
    _hostKeyTimer.start(hostKeyDelay);
}

void ConfigScreen::_setHostKeyLine(const QString &line)
{
    if (_hostKeyLine == line)
        return;
    _hostKeyLine = line;
    Q_EMIT hostKeyLineChanged();
}

QCoro::Task<void> ConfigScreen::_readHostKey()
{
    _hostKeyTimer.stop();
    const int read = ++_hostKeyReads;
    const auto server = _server();
    if (!_shown || !server) {
        _setHostKeyLine(QString());
        co_return;
    }
    QPointer<ConfigScreen> self(this);
    std::optional<RememberedHostKey> key;
    bool failed = false;
    try {
        key = co_await RememberedHostKey::read(_store, server->first, server->second);
    } catch (...) {
        failed = true;
    }
    if (!self || !self->_shown || read != _hostKeyReads)
        co_return;
    if (failed)
        _setHostKeyLine(QStringLiteral("No se pudo leer la clave recordada de este servidor"));
    else if (key)
        _setHostKeyLine(QStringLiteral("Clave del servidor: ") + key->shown());
    else
        _setHostKeyLine(QStringLiteral("Todavía no se recuerda ninguna clave de este servidor"));
}
