#pragma once

#include "ui/config_screen.h"
#include "drop/drop_service.h"
#include "messages/user_message.h"
#include "ui/file_picker.h"
#include "ui/home_screen.h"
#include "ui/passphrase_prompt.h"
#include "store/file_secure_store.h"
#include "store/secure_store.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <optional>

// The root of the window: reads the profile once, then shows either the
// settings screen or the drop screen and switches between them when they ask.
// Where the desktop has no keyring the profile may be kept in a file instead,
// without its password, which is then asked for at each start; once a keyring
// answers again, what the file holds moves into it.
class RootSwitch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program, handed to the window.")
    // "busy", "error", "password", "settings" or "drop".
    Q_PROPERTY(QString view READ view NOTIFY screenChanged)
    // The ConfigScreen or HomeScreen shown; none for the busy and error views.
    Q_PROPERTY(QObject *screen READ screen NOTIFY screenChanged)
    // The store's message when reading the profile failed.
    Q_PROPERTY(QString loadError READ loadError NOTIFY screenChanged)
    // Starting over can help: the store answered. A keyring that is locked
    // or missing would refuse the empty profile as it refused the read.
    Q_PROPERTY(bool canStartOver READ canStartOver NOTIFY screenChanged)
    // The desktop has no keyring service, and the profile may go on in a file.
    Q_PROPERTY(bool canGoOnWithoutKeyring READ canGoOnWithoutKeyring NOTIFY screenChanged)
    // The file it would be kept in; empty without one.
    Q_PROPERTY(QString profileFile READ profileFile CONSTANT)
    // The password view's question, "Contraseña de ana@vps.ejemplo.net".
    Q_PROPERTY(QString passwordQuestion READ passwordQuestion NOTIFY screenChanged)
    // A confirmed close waits for the batch it cancelled.
    Q_PROPERTY(bool closing READ closing NOTIFY closingChanged)
    // Asks for key passphrases over whatever screen is shown; none when the
    // program asks nobody.
    Q_PROPERTY(PassphrasePrompt *passphrasePrompt READ passphrasePrompt CONSTANT)
    // The question before closing is open, awaiting its answer.
    Q_PROPERTY(bool closeAsked READ closeAsked NOTIFY closingChanged)
    // "Corvane — user@host" (":port" unless 22) once a profile is loaded,
    // "Corvane" before and without one.
    // During a batch it starts with the batch's share: "42 % — Corvane — …".
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY windowTitleChanged)

public:
    // The store, the service factory and the picker must outlive the root.
    RootSwitch(SecureStore &store, DropServiceFactory makeService, FilePicker &picker,
               QObject *parent = nullptr);
    // Also the settings screen's key file dialog and the passphrase question,
    // which must outlive the root too; either may be null.
    RootSwitch(SecureStore &store, DropServiceFactory makeService, FilePicker &picker, KeyFilePicker *keyPicker,
               PassphrasePrompt *prompt, QObject *parent = nullptr);
    ~RootSwitch() override;

    // First display: starts reading the profile behind the busy view.
    void start();
    // The error view's button: reads the profile again.
    Q_INVOKABLE void retry();
    // The error view's other way out, once confirmed: forgets the stored
    // profile and shows the settings screen, empty. Only from the error view,
    // and only where it can work.
    Q_INVOKABLE void startOver();
    // "Seguir sin llavero": the profile is kept in the file from now on
    // (the settings screen opens empty where it holds none).
    Q_INVOKABLE void goOnWithoutKeyring();
    // The password view's answer, for this session only where the file keeps the profile.
    Q_INVOKABLE void givePassword(const QString &password);

    // The file for a desktop without a keyring; null: none is offered. Set
    // before start; it must outlive the root.
    void setFileStore(FileSecureStore *fileStore) { _fileStore = fileStore; }
    // Where the profile is kept now: the keyring, or the file.
    SecureStore &store() const;
    bool keptInFile() const { return _inFile; }
    // What the settings screen says of the keyring's place.
    void setKeyringPlace(QString text) { _keyringPlace = std::move(text); }
    // The batch's share (0 to 1) for the title while one runs; nothing after it.
    void setBatchShare(std::optional<double> share);

    bool loading() const { return _loading; }
    const std::optional<VpsConfig> &config() const { return _config; }
    bool editing() const { return _editing; }

    QString view() const;
    QObject *screen() const;
    ConfigScreen *configScreen() const { return _configScreen; }
    HomeScreen *homeScreen() const { return _homeScreen; }
    QString loadError() const { return _loadError.value_or(QString()); }
    bool canStartOver() const { return _loadError && _canStartOver; }
    bool canGoOnWithoutKeyring() const { return _loadError && _noKeyring && _fileStore; }
    QString profileFile() const { return _fileStore ? _fileStore->filePath() : QString(); }
    QString passwordQuestion() const;
    bool closing() const { return _closing; }
    PassphrasePrompt *passphrasePrompt() const { return _prompt; }
    bool closeAsked() const { return _closeAsked; }
    QString windowTitle() const;

    // Closing the window now must first ask: a batch is running.
    Q_INVOKABLE bool closeNeedsQuestion() const;
    // The question is open: should the batch end before it is answered, the
    // reason to ask is gone and closeAllowed lets the window go as asked.
    Q_INVOKABLE void askClose();
    // The question's no: the window and the batch stay.
    Q_INVOKABLE void keepOpen();
    // The question's yes: cancels the batch, then closeAllowed once it has
    // ended, or once closeDeadline has passed whatever the server does.
    Q_INVOKABLE void cancelAndClose();
    std::chrono::milliseconds closeDeadline{5000};

    // Files from the command line or another start: the drop screen adds
    // them to its choice; until it shows they wait for it.
    void handFiles(const QStringList &paths);
    const QStringList &handedFiles() const { return _handed; }
    // The clipboard every drop screen pastes from; it must outlive the root.
    void setClipboard(ClipboardSource *clipboard) { _clipboard = clipboard; }

    // The settings screen saved this profile.
    void _onSaved(const VpsConfig &profile);
    // The drop screen closed its service and asks for the settings.
    void _onEdit();
    // The settings screen is left unsaved: the drop screen again, with the profile as it was.
    void _onBack();

Q_SIGNALS:
    void screenChanged();
    void windowTitleChanged();
    void closingChanged();
    // The window may close now.
    void closeAllowed();

private:
    QCoro::Task<void> _load();
    QCoro::Task<void> _startOver();
    // Reads the profile from the store in use; from the keyring, also what a file left.
    QCoro::Task<std::optional<VpsConfig>> _read();
    // The profile is known: asks for its password where the file kept none, else shows it.
    void _loaded(std::optional<VpsConfig> profile);
    // Moves what the file holds into the keyring, then removes the file; on
    // failure the file stays and keeps the profile for this session.
    QCoro::Task<void> _moveIntoKeyring(std::optional<VpsConfig> profile);
    void _withPassword(std::optional<VpsConfig> profile);
    // The store in use becomes the file, or the keyring again.
    void _keepInFile(bool inFile);
    void _show(std::optional<VpsConfig> profile);
    // Reading or forgetting the profile failed: the error view, with the store's words.
    void _showLoadFailure(const std::exception_ptr &failure, FailedStep step);
    // Chooses the view anew; the screen shown before goes, a new one comes.
    void _redraw();
    void _allowClose();
    void _endCloseQuestion();

    SecureStore &_store;
    DropServiceFactory _makeService;
    FilePicker &_picker;
    KeyFilePicker *_keyPicker = nullptr;
    PassphrasePrompt *_prompt = nullptr;
    ClipboardSource *_clipboard = nullptr;
    // Handed before a drop screen showed.
    QStringList _handed;

    bool _loading = true;
    std::optional<VpsConfig> _config;
    bool _editing = false;
    std::optional<QString> _loadError;
    bool _canStartOver = true;
    bool _noKeyring = false;

    FileSecureStore *_fileStore = nullptr;
    bool _inFile = false;
    // The file's content goes into the keyring once the profile's password is known.
    bool _moveFromFile = false;
    // The profile read came from the file, and what the keyring held beside it.
    bool _profileFromFile = false;
    std::optional<VpsConfig> _keyringProfile;
    QString _keyringPlace = QStringLiteral("El perfil se guarda en el llavero del escritorio.");
    // The profile whose password the password view asks for.
    std::optional<VpsConfig> _askingPassword;
    std::optional<int> _sharePercent;

    QPointer<ConfigScreen> _configScreen;
    QPointer<HomeScreen> _homeScreen;

    bool _closing = false;
    bool _closeAsked = false;
    QMetaObject::Connection _closeAskedWatch;
    bool _closeAllowed = false;
    QTimer _closeTimer;
};
