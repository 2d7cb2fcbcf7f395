#pragma once

#include "store/secure_store.h"
#include "ui/file_picker.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <optional>

// The server settings screen: five fields and the way of logging in, validated
// as one group, saved as the profile, which then goes to the root.
class ConfigScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root switch.")
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
    Q_PROPERTY(QString port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString user READ user WRITE setUser NOTIFY userChanged)
    Q_PROPERTY(QString pass READ pass WRITE setPass NOTIFY passChanged)
    Q_PROPERTY(QString dir READ dir WRITE setDir NOTIFY dirChanged)
    // Empty when the field passed the last validation (or none ran yet).
    Q_PROPERTY(QString hostError READ hostError NOTIFY validated)
    Q_PROPERTY(QString portError READ portError NOTIFY validated)
    Q_PROPERTY(QString userError READ userError NOTIFY validated)
    Q_PROPERTY(QString passError READ passError NOTIFY validated)
    // How to log in besides the password (a LoginKind).
    Q_PROPERTY(int loginKind READ loginKind WRITE setLoginKind NOTIFY loginKindChanged)
    // The password field's caption: optional once a key is chosen.
    Q_PROPERTY(QString passLabel READ passLabel NOTIFY loginKindChanged)
    // The key file chosen; kept while another way is chosen.
    Q_PROPERTY(QString keyPath READ keyPath NOTIFY keyPathChanged)
    Q_PROPERTY(QString keyPathError READ keyPathError NOTIFY validated)
    // The agent is a choice only when one answers, or when the profile names it.
    Q_PROPERTY(bool agentOffered READ agentOffered NOTIFY agentChanged)
    // Under the agent's choice, when it is chosen and no agent answered.
    Q_PROPERTY(QString agentNote READ agentNote NOTIFY agentChanged)
    Q_PROPERTY(bool obscurePassword READ obscurePassword NOTIFY obscurePasswordChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString saveLabel READ saveLabel NOTIFY savingChanged)
    // The store's message after a failed save; empty otherwise.
    Q_PROPERTY(QString saveError READ saveError NOTIFY savingChanged)
    // The host key remembered for the host and port as typed: "Clave del
    // servidor: SHA256:… (ssh-ed25519)", or that none is. Empty while they are
    // being typed, and when they name no server.
    Q_PROPERTY(QString hostKeyLine READ hostKeyLine NOTIFY hostKeyLineChanged)
    // The host and port name a server: the line has its place, even while empty.
    Q_PROPERTY(bool namesServer READ namesServer NOTIFY hostKeyLineChanged)
    // Where a save keeps the profile: "El perfil se guarda en el llavero del escritorio." or the file's path.
    Q_PROPERTY(QString profilePlace READ profilePlace NOTIFY profilePlaceChanged)
    // A saved profile exists, so the screen can be left without saving.
    Q_PROPERTY(bool canGoBack READ canGoBack CONSTANT)

public:
    using OnSaved = std::function<void(const VpsConfig &)>;
    using OnBack = std::function<void()>;

    // The choices of loginKind, in the screen's order.
    enum LoginKind { PasswordOnly, KeyFile, SshAgent };
    Q_ENUM(LoginKind)

    // Without a key picker, choosing the file does nothing. The picker must outlive the screen.
    ConfigScreen(const std::optional<VpsConfig> &config, SecureStore &store, OnSaved onSaved,
                 KeyFilePicker *keyPicker = nullptr, QObject *parent = nullptr);
    // onBack leaves the screen with the stored profile as it is; offered
    // only with a profile to go back to.
    ConfigScreen(const std::optional<VpsConfig> &config, SecureStore &store, OnSaved onSaved, OnBack onBack,
                 KeyFilePicker *keyPicker = nullptr, QObject *parent = nullptr);
    ~ConfigScreen() override;

    const QString &host() const { return _host; }
    const QString &port() const { return _port; }
    const QString &user() const { return _user; }
    const QString &pass() const { return _pass; }
    const QString &dir() const { return _dir; }
    void setHost(const QString &text);
    void setPort(const QString &text);
    void setUser(const QString &text);
    void setPass(const QString &text);
    void setDir(const QString &text);

    const QString &hostError() const { return _errors.host; }
    const QString &portError() const { return _errors.port; }
    const QString &userError() const { return _errors.user; }
    const QString &passError() const { return _errors.pass; }
    const QString &keyPathError() const { return _errors.keyPath; }

    int loginKind() const { return _loginKind; }
    void setLoginKind(int kind);
    QString passLabel() const;
    const QString &keyPath() const { return _keyPath; }
    bool agentOffered() const { return _agentAnswers || _profileUsesAgent; }
    QString agentNote() const;
    // The check for an agent has ended (agentOffered tells its outcome).
    bool agentChecked() const { return _agentChecked; }

    bool obscurePassword() const { return _obscurePassword; }
    bool saving() const { return _saving; }
    QString saveLabel() const;
    const QString &saveError() const { return _saveError; }
    const QString &hostKeyLine() const { return _hostKeyLine; }
    bool namesServer() const;
    bool canGoBack() const { return _previous.has_value() && _onBack != nullptr; }
    const QString &profilePlace() const { return _profilePlace; }
    void setProfilePlace(const QString &text);
    // Something differs from what the screen opened with: leaving asks first.
    Q_INVOKABLE bool hasChanges() const;
    // "Volver" (and Esc), once answered: the profile stays as stored. Not while saving.
    Q_INVOKABLE void goBack();

    // The eye button.
    Q_INVOKABLE void toggleObscurePassword();
    // The save button (and Enter in a field): starts _save.
    Q_INVOKABLE void save();
    // "Elegir…": starts _chooseKeyFile.
    Q_INVOKABLE void chooseKeyFile();

    // Asks the picker for the key file, starting where the chosen one is, else in ~/.ssh.
    QCoro::Task<void> _chooseKeyFile();
    // Whether an agent answers now; run once as the screen opens.
    QCoro::Task<void> _checkAgent();

    // Validates, saves, hands the profile to onSaved; completes when that is done or dropped.
    QCoro::Task<void> _save();

    // Reads the key remembered for the host and port as they are now.
    QCoro::Task<void> _readHostKey();
    // How long the host and port must stay as typed before their key is read.
    std::chrono::milliseconds hostKeyDelay{400};

    // The root shows another screen: later completions are dropped.
    void dismiss();

Q_SIGNALS:
    void hostChanged();
    void portChanged();
    void userChanged();
    void passChanged();
    void dirChanged();
    void validated();
    void obscurePasswordChanged();
    void savingChanged();
    void hostKeyLineChanged();
    void loginKindChanged();
    void keyPathChanged();
    void agentChanged();
    void profilePlaceChanged();

private:
    struct Errors {
        QString host, port, user, pass, keyPath;
        bool any() const
        {
            return !host.isEmpty() || !port.isEmpty() || !user.isEmpty() || !pass.isEmpty() || !keyPath.isEmpty();
        }
    };
    Errors _validate() const;
    // A message goes as soon as its field is right; new ones come only on save.
    void _dropFixedErrors();
    VpsConfig _build() const;
    void _serverEdited();
    // The host and port a save would keep, when they name a server.
    std::optional<std::pair<QString, qint64>> _server() const;
    void _setHostKeyLine(const QString &line);

    SecureStore &_store;
    OnSaved _onSaved;
    OnBack _onBack;
    KeyFilePicker *_keyPicker;
    // What the store holds now; a failed save puts it back.
    const std::optional<VpsConfig> _previous;
    bool _shown = true;

    QString _host;
    QString _port;
    QString _user;
    QString _pass;
    QString _dir;
    int _loginKind = PasswordOnly;
    QString _keyPath;
    // What the fields held as the screen opened.
    struct Fields {
        QString host, port, user, pass, dir, keyPath;
        int loginKind = PasswordOnly;
        bool operator==(const Fields &) const = default;
    };
    Fields _fields() const;
    Fields _opened;
    bool _choosingKey = false;
    bool _profileUsesAgent = false;
    bool _agentAnswers = false;
    bool _agentChecked = false;
    bool _obscurePassword = true;
    bool _saving = false;
    Errors _errors;
    QString _saveError;
    QString _hostKeyLine;
    QString _profilePlace;
    QTimer _hostKeyTimer;
    // Only the latest read may set the line.
    int _hostKeyReads = 0;
};
