#pragma once

#include "drop/drop_service.h"
#include "drop/transfer_progress.h"
#include "messages/user_message.h"
#include "ui/clipboard_source.h"
#include "ui/file_picker.h"
#include "ui/picked_files.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

// The drop screen: picks files and a note, uploads them in one batch through
// its service and lists the latest files on the server.
class HomeScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root switch.")
    Q_PROPERTY(QString header READ header CONSTANT)
    Q_PROPERTY(QStringList picked READ picked NOTIFY pickedChanged)
    Q_PROPERTY(QStringList pickedNames READ pickedNames NOTIFY pickedChanged)
    Q_PROPERTY(QString pickLabel READ pickLabel NOTIFY pickedChanged)
    // The rows of the choice: name, sizeText, state, stateText, share (0 to 1).
    Q_PROPERTY(QAbstractItemModel *files READ files CONSTANT)
    // "3 archivos · 12,4 MB"; empty without files.
    Q_PROPERTY(QString choiceSummary READ choiceSummary NOTIFY pickedChanged)
    Q_PROPERTY(QString note READ note WRITE setNote NOTIFY noteChanged)
    // Files handed or pasted during a batch wait to be the next choice:
    // "2 archivos esperan la próxima subida"; or why the last of them were
    // refused. Empty when nothing waits.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY waitingChanged)
    Q_PROPERTY(bool waitingIsError READ waitingIsError NOTIFY waitingChanged)
    Q_PROPERTY(bool uploading READ uploading NOTIFY uploadingChanged)
    // The running batch was asked to stop and has not ended yet.
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY uploadingChanged)
    Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY statusChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY statusChanged)
    // What the last batch put on the server, under the status: {name, finalName,
    // text}, text being "picked → final" where the two differ.
    Q_PROPERTY(QVariantList landedRows READ landedRows NOTIFY statusChanged)
    Q_PROPERTY(bool loadingRecent READ loadingRecent NOTIFY recentChanged)
    // The rows of the latest-files card: {name, date} for the first 12 files.
    Q_PROPERTY(QVariantList recentRows READ recentRows NOTIFY recentChanged)
    // Why the last listing failed: all of it in place of the rows when there
    // are none, else its first line over the rows it could not renew; empty
    // after a listing that succeeded.
    Q_PROPERTY(QString recentNote READ recentNote NOTIFY recentChanged)
    // The rows are those of an earlier listing: the last one failed.
    Q_PROPERTY(bool recentStale READ recentStale NOTIFY recentChanged)
    // Said under rows that are the newest of only part of a folder too large
    // to read whole; empty otherwise.
    Q_PROPERTY(QString recentPartialNote READ recentPartialNote NOTIFY recentChanged)
    // A pull-to-refresh listing is under way: the pull indicator stays.
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    // Bytes, as double rather than qint64: QML's numbers are doubles anyway, and Qt 6.4's qmllint
    // knows no qint64.
    Q_PROPERTY(double progressSent READ progressSent NOTIFY progressChanged)
    Q_PROPERTY(double progressTotal READ progressTotal NOTIFY progressChanged)
    Q_PROPERTY(QString progressFile READ progressFile NOTIFY progressChanged)
    // "12,3 MB de 48,0 MB · 9,8 MB/s · quedan 4 s" for the whole batch; empty
    // before its first report and when no batch runs.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // "Conexión perdida; reintentando (2 de 5)…" while the batch tries a new
    // connection; empty otherwise.
    Q_PROPERTY(QString reconnectText READ reconnectText NOTIFY reconnectChanged)
    // The last listing or batch was refused because the server showed another
    // host key than the remembered one: the user may review it.
    Q_PROPERTY(bool hostKeyRefused READ hostKeyRefused NOTIFY hostKeyChanged)
    // The review is open; what it shows stays as it was when it opened.
    Q_PROPERTY(bool reviewingHostKey READ reviewingHostKey NOTIFY hostKeyChanged)
    Q_PROPERTY(QString rememberedFingerprint READ rememberedFingerprint NOTIFY hostKeyChanged)
    Q_PROPERTY(QString rememberedAlgorithm READ rememberedAlgorithm NOTIFY hostKeyChanged)
    Q_PROPERTY(QString presentedFingerprint READ presentedFingerprint NOTIFY hostKeyChanged)
    Q_PROPERTY(QString presentedAlgorithm READ presentedAlgorithm NOTIFY hostKeyChanged)

public:
    // Everything the screen changes, made on first display and dropped when it goes.
    struct _HomeScreenState {
        std::shared_ptr<DropService> _service;
        QString note;
        QStringList picked;
        // What came during the batch, for the choice after it.
        QStringList waiting;
        std::optional<QString> waitingRefusal;
        bool uploading = false;
        bool cancelling = false;
        // The try for a new connection under way, of how many; 0 while the
        // batch's connection holds.
        int reconnectAttempt = 0;
        int reconnectTries = 0;
        std::optional<QString> status;
        bool statusIsError = false;
        // The files the last batch landed, with the names they got; the note's
        // picked name is "la nota".
        QList<std::pair<QString, QString>> landed;
        QList<RemoteFile> recent;
        // Those rows are the newest of part of the folder only.
        bool recentPartial = false;
        bool loadingRecent = true;
        // The user's sentence for the last listing's failure, if it failed.
        std::optional<QString> recentFailure;
        // Its one line, said over the rows of an earlier list.
        QString recentHeadline;
        // The key change the last refused operation met; gone once one succeeds.
        std::optional<HostKeyMismatch> hostKeyMismatch;
        // The one the open review shows, and the only one its confirmation trusts.
        std::optional<HostKeyMismatch> reviewed;
    };

    // First display: makes the service with makeService and starts the first listing.
    HomeScreen(VpsConfig config, const DropServiceFactory &makeService, FilePicker &picker,
               std::function<void()> onEdit, QObject *parent = nullptr);
    ~HomeScreen() override;

    const VpsConfig &config() const { return _config; }
    const _HomeScreenState &state() const { return _state; }

    QString header() const;
    const QStringList &picked() const { return _state.picked; }
    QStringList pickedNames() const;
    QString pickLabel() const;
    PickedFiles *files() { return &_files; }
    const PickedFiles &pickedFiles() const { return _files; }
    QString choiceSummary() const { return _files.summary(); }
    QVariantList landedRows() const;
    const QString &note() const { return _state.note; }
    void setNote(const QString &text);
    QString waitingText() const;
    bool waitingIsError() const { return _state.waitingRefusal.has_value(); }
    // The clipboard Ctrl+V reads; none, and pasting does nothing. It must
    // outlive the screen.
    void setClipboard(ClipboardSource *clipboard) { _clipboard = clipboard; }
    bool uploading() const { return _state.uploading; }
    bool cancelling() const { return _state.cancelling; }
    bool hasStatus() const { return _state.status.has_value(); }
    QString statusText() const { return _state.status.value_or(QString()); }
    bool statusIsError() const { return _state.statusIsError; }
    bool loadingRecent() const { return _state.loadingRecent; }
    QVariantList recentRows() const;
    QString recentNote() const;
    bool recentStale() const { return _state.recentFailure && !_state.recent.isEmpty(); }
    QString recentPartialNote() const;
    bool refreshing() const { return _pullsRunning > 0; }
    qint64 progressSent() const { return _progress.sent; }
    qint64 progressTotal() const { return _progress.total; }
    const QString &progressFile() const { return _progress.fileName; }
    QString progressText() const;
    QString reconnectText() const;
    bool hostKeyRefused() const { return _state.hostKeyMismatch.has_value(); }
    bool reviewingHostKey() const { return _state.reviewed.has_value(); }
    QString rememberedFingerprint() const;
    QString rememberedAlgorithm() const;
    QString presentedFingerprint() const;
    QString presentedAlgorithm() const;

    // What the view's buttons, keys and gestures start. Each one is ignored
    // while its control is disabled (during a batch), as a disabled button is.
    Q_INVOKABLE void pickFiles();
    // Take one file, or all, out of the choice; not during a batch.
    Q_INVOKABLE void removePicked(int row);
    Q_INVOKABLE void clearPicked();
    Q_INVOKABLE void upload();
    // Asks the running batch to stop; it then ends as cancelled, keeping
    // what had landed. Nothing happens when no batch runs.
    Q_INVOKABLE void cancelUpload();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openSettings();
    // Files dropped from a file manager join the choice as a dialog's do.
    Q_INVOKABLE void dropFiles(const QList<QUrl> &urls);
    // Ctrl+V: the files copied in a file manager join the choice; else an
    // image becomes captura_HHMMSS.png in a private temporary folder and
    // joins it; else text goes into the note when the note is empty.
    Q_INVOKABLE void paste();
    // What a paste into the note picks rather than types.
    Q_INVOKABLE bool clipboardHoldsFiles() const;
    void pasteContent(const ClipboardContent &content);
    // Absolute paths from the command line or another start: checked as a
    // dialog's choice and added to it; during a batch they wait.
    void addFiles(const QStringList &paths);
    // Where the pasted images are kept, each in a folder of its own, until
    // they land or leave the choice.
    QStringList captureFolders() const;
    // "Revisar la clave": opens the review of the changed host key.
    Q_INVOKABLE void reviewHostKey();
    // "Confiar en la clave nueva": remembers the key the review shows in
    // place of the old one, then lists again.
    Q_INVOKABLE void trustPresentedKey();
    // "Cancelar", or the review closed otherwise: nothing changes.
    Q_INVOKABLE void cancelHostKeyReview();

    QCoro::Task<void> _pickFiles();
    QCoro::Task<void> _upload();
    QCoro::Task<void> _loadRecent();
    QCoro::Task<void> _openSettings();
    QCoro::Task<void> _trustPresentedKey();
    static QString _formatDate(const QDateTime &when);
    // The clock the batch's speed is measured on.
    void _setClock(transfer::Clock clock) { _clock = std::move(clock); }

    // The root shows another screen: the note goes, the service is closed
    // without waiting and every later completion is dropped.
    void dismiss();

    static constexpr int shownRecent = 12;

Q_SIGNALS:
    void pickedChanged();
    void noteChanged();
    void uploadingChanged();
    void statusChanged();
    void recentChanged();
    void refreshingChanged();
    void progressChanged();
    void reconnectChanged();
    void hostKeyChanged();
    void waitingChanged();

private:
    struct Progress {
        qint64 sent = 0;
        qint64 total = 0;
        QString fileName;
    };

    static bool _stillShown(const QPointer<HomeScreen> &screen);
    QCoro::Task<void> _pullToRefresh();
    void _setPicked(const QList<QUrl> &urls);
    // The local paths of a choice, each checked; the refusal's sentence for a
    // file that can never be sent, naming it.
    std::optional<QString> _refusal(const QStringList &paths) const;
    // Adds to the choice what is not in it yet, or to what waits during a batch.
    void _add(const QStringList &paths);
    void _choose(const QStringList &paths);
    // What waited joins the choice once a batch has ended.
    void _takeWaiting();
    // Pasted images no longer in the choice nor waiting are removed.
    void _releaseCaptures();
    // Any status but a batch's outcome comes without landed rows.
    void _setStatus(const QString &text, bool isError, QList<std::pair<QString, QString>> landed = {});
    // Where a failure of this screen happened, for its message.
    FailureContext _context(FailedStep step) const;
    void _endBatch(const QString &status, bool isError, QList<std::pair<QString, QString>> landed);
    // A batch that failed or was cancelled: what landed leaves the choice.
    void _endUnfinished(const QStringList &sent, const QString &noteSent,
                        const QList<qsizetype> &landedIndexes, const QStringList &landedNames,
                        const std::exception_ptr &failure);
    void _setProgress(Progress progress);
    // The batch tries a new connection (attempt from 1), or has one again (0).
    void _setReconnect(int attempt, int tries);
    // Keeps the key change an operation's failure carries; a success clears it.
    void _noteOutcome(const std::exception_ptr &failure);

    const VpsConfig _config;
    FilePicker &_picker;
    const std::function<void()> _onEdit;
    bool _shown = true;
    _HomeScreenState _state;
    // The rows of _state.picked, kept alongside it.
    PickedFiles _files{this};
    Progress _progress;
    transfer::Clock _clock = transfer::steadyNow;
    transfer::TransferProgress _transfer;
    // Redraws the progress while no report comes, so a stall shows.
    QTimer _progressTick;
    int _pullsRunning = 0;
    bool _trusting = false;
    ClipboardSource *_clipboard = nullptr;
    // Each pasted image's path, and the private folder it is in.
    QHash<QString, std::shared_ptr<QTemporaryDir>> _captures;
};
