#pragma once

#include "drop/drop_service.h"
#include "drop/transfer_progress.h"
#include "messages/user_message.h"
#include "ui/clipboard_source.h"
#include "ui/drop_batch.h"
#include "ui/file_picker.h"
#include "ui/key_review.h"
#include "ui/picked_files.h"
#include "ui/recent_files.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

// The drop screen: the choice and the note, sent in one batch through its
// service, the list of the latest files on the server and the review of a
// changed host key, each an object of its own the views bind to.
class HomeScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root switch.")
    Q_PROPERTY(QString header READ header CONSTANT)
    Q_PROPERTY(PickedFiles *files READ files CONSTANT)
    Q_PROPERTY(DropBatch *batch READ batch CONSTANT)
    Q_PROPERTY(RecentFiles *listing READ listing CONSTANT)
    Q_PROPERTY(KeyReview *keyReview READ keyReview CONSTANT)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY noteChanged)
    // The choice, the note's sending and the settings take input: no batch runs.
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY controlsEnabledChanged)
    Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY statusChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY statusChanged)
    // What the last batch put on the server, under the status: {name, finalName,
    // text}, text being "picked → final" where the two differ.
    Q_PROPERTY(QVariantList landedRows READ landedRows NOTIFY statusChanged)

public:
    // First display: makes the service with makeService and starts the first
    // listing. The batch's speed is measured on clock.
    HomeScreen(VpsConfig config, const DropServiceFactory &makeService, FilePicker &picker,
               std::function<void()> onEdit, QObject *parent = nullptr, transfer::Clock clock = transfer::steadyNow);
    ~HomeScreen() override;

    QString header() const;
    PickedFiles *files() { return &_files; }
    DropBatch *batch() const { return _batch; }
    RecentFiles *listing() const { return _listing; }
    KeyReview *keyReview() const { return _keyReview; }
    const QString &note() const { return _note; }
    void setNote(const QString &text);
    bool controlsEnabled() const { return _shown && !_batch->running(); }
    bool hasStatus() const { return _status.has_value(); }
    QString statusText() const { return _status.value_or(QString()); }
    bool statusIsError() const { return _statusIsError; }
    QVariantList landedRows() const;

    // The clipboard Ctrl+V reads; none, and pasting does nothing. It must
    // outlive the screen.
    void setClipboard(ClipboardSource *clipboard) { _clipboard = clipboard; }

    // What the view's buttons, keys and gestures start. Each one that
    // changes the choice, uploads or leaves is ignored without
    // controlsEnabled, as its disabled control is.
    Q_INVOKABLE void pickFiles();
    Q_INVOKABLE void removePicked(int row);
    Q_INVOKABLE void clearPicked();
    Q_INVOKABLE void upload();
    // Asks the running batch to stop; it then ends as cancelled, keeping
    // what had landed. Nothing happens when no batch runs.
    Q_INVOKABLE void cancelUpload();
    Q_INVOKABLE void openSettings();
    // Files dropped from a file manager join the choice as a dialog's do.
    Q_INVOKABLE void dropFiles(const QList<QUrl> &urls);
    // Ctrl+V: the files copied in a file manager join the choice; else an
    // image becomes captura_HHMMSS.png in a private temporary folder and
    // joins it; else text goes into the note when the note is empty.
    Q_INVOKABLE void paste();
    // What a paste into the note picks rather than types.
    Q_INVOKABLE bool clipboardHoldsFiles() const;
    // Absolute paths from the command line or another start: checked as a
    // dialog's choice and added to it; during a batch they wait.
    void addFiles(const QStringList &paths);
    // The root shows another screen: the note goes, the service is closed
    // without waiting and every later completion is dropped.
    void dismiss();

Q_SIGNALS:
    void noteChanged();
    void statusChanged();
    void controlsEnabledChanged();

private:
    // The tests' own look inside.
    friend struct HomeScreenAccess;

    static bool _stillShown(const QPointer<HomeScreen> &screen);
    void _paste(const ClipboardContent &content);
    QCoro::Task<void> _pickFiles();
    QCoro::Task<void> _upload();
    QCoro::Task<void> _openSettings();
    void _setPicked(const QList<QUrl> &urls);
    // The sentence refusing a file that can never be sent, naming it.
    std::optional<QString> _refusal(const QStringList &paths) const;
    // Joins the choice, or waits for the next one during a batch.
    void _add(const QStringList &paths);
    // Pasted images no longer in the choice nor waiting are removed.
    void _releaseCaptures();
    // Any status but a batch's outcome comes without landed rows.
    void _setStatus(const QString &text, bool isError, QList<std::pair<QString, QString>> landed = {});
    // Where a failure of this screen happened, for its message.
    FailureContext _context(FailedStep step) const;

    const VpsConfig _config;
    FilePicker &_picker;
    const std::function<void()> _onEdit;
    bool _shown = true;
    // Told only when it changes: a cancel changes the batch, not this.
    bool _controlsWereEnabled = true;
    std::shared_ptr<DropService> _service;
    PickedFiles _files{this};
    QString _note;
    std::optional<QString> _status;
    bool _statusIsError = false;
    // The files the last batch landed, with the names they got; the note's
    // picked name is "la nota".
    QList<std::pair<QString, QString>> _landed;
    DropBatch *_batch = nullptr;
    RecentFiles *_listing = nullptr;
    KeyReview *_keyReview = nullptr;
    ClipboardSource *_clipboard = nullptr;
    // Each pasted image's path, and the private folder (mode 0700) it is
    // kept in until it lands or leaves the choice.
    QHash<QString, std::shared_ptr<QTemporaryDir>> _captures;
};
