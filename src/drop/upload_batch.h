#pragma once

#include "base/pending.h"
#include "drop/batch_changes.h"
#include "drop/drop_service.h"
#include "drop/pick_order_publishing.h"
#include "drop/publishing.h"
#include "drop/temporary_file.h"
#include "drop/upload_limits.h"
#include "sftp/sftp_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

// A new session for a batch whose connection was lost, and, when the batch
// had not yet read the day folder's names, its listing again.
struct BatchSession {
    QPointer<sftp::SftpClient> session;
    std::shared_ptr<Publishing> publishing;
    std::optional<Pending<QSet<QString>>> taken;
};
// Opens a new session: try `attempt` of the batch's. Its failure ends the
// batch unless isWorthRetrying says otherwise.
using ReconnectBatch = std::function<QCoro::Task<BatchSession>(int attempt, bool needNames)>;

struct UploadBatchOptions {
    std::function<QDateTime()> clock;
    qint64 minWriteWindow = 512 * 1024;
    qint64 writeWindow = 4 * 1024 * 1024;
    // Files opened on the server and not yet under their final names, on a
    // server that gives no limits; one that does sets it from its own
    // (drop/upload_limits.h).
    int filesInFlight = 32;
    // How long a stopped batch waits for the removal of what it left.
    std::chrono::milliseconds cleanUpTimeout = std::chrono::seconds(5);
    // How long a cancelled batch waits for it before it ends all the same.
    std::chrono::milliseconds cancelledWithin = std::chrono::milliseconds(800);
    // A second session on the batch's connection, where its files are then
    // written while the first gives them their final names; none where the
    // server refuses it. Asked once per session, by batches of at least
    // `secondSessionFrom` files: fewer gain nothing from it.
    std::function<QCoro::Task<QPointer<sftp::SftpClient>>()> openSecondSession;
    int secondSessionFrom = 8;
    // Without it a lost connection ends the batch.
    ReconnectBatch reconnect;
    // Whether a failed try is worth another.
    std::function<bool(const std::exception_ptr &)> isWorthRetrying;
    // The waits before each try, each stretched by up to a fifth at random.
    std::vector<std::chrono::milliseconds> reconnectWaits;
    UploadReconnecting reconnecting;
};

// The files of one batch written into a day folder. Each goes to a temporary
// file (drop/temporary_file.h) and is then published under its final name in
// pick order (drop/pick_order_publishing.h). Several files are in flight at
// once, sharing one write window. The batch starts them, stops at the first
// failure in pick order or a cancel, tells what landed in pick order, and
// removes what did not land.
class UploadBatch : public std::enable_shared_from_this<UploadBatch> {
public:
    UploadBatch(UploadBatchOptions options, UploadProgress progress, UploadLanded landed);

    // The final names in pick order, the note's last. On the first failure
    // (in pick order) the files before it still land, nothing after it does,
    // and the temporary files of what did not land are removed.
    // taken: the names in the day folder, once listed; its failure is the batch's.
    // publishing: the session's way of giving files their final names.
    // localBytes: the files' sizes when they were picked, for the progress.
    static QCoro::Task<QList<UploadedFile>> run(std::shared_ptr<UploadBatch> self, QPointer<sftp::SftpClient> session,
                                                std::shared_ptr<Publishing> publishing,
                                                QString dayFolder, Pending<QSet<QString>> taken,
                                                QStringList localPaths, qint64 localBytes, QString trimmedNote);

    void cancel();
    bool isCancelled() const { return _cancelled; }
    // Before run(): names large files' temporary files so that a later run continues them.
    void setInstallationId(QByteArray id) { _writes.installationId = std::move(id); }
    // Once it has ended: the temporary names it could not remove (cancelled
    // while its connection was lost), for the next session to remove.
    std::vector<LeftTemporaryName> leftOnServer();

private:
    struct Item {
        bool isNote = false;
        QString baseName; // sanitized, before it is made unique
        TemporaryFile file;
        bool landed = false;
        // Its publish went out on a session lost before the reply came.
        bool publishUnanswered = false;
    };
    // A file gives up because an earlier one failed or the batch was cancelled.
    struct Stopped {};

    static QCoro::Task<void> _runItem(std::shared_ptr<UploadBatch> self, qsizetype index);
    static QCoro::Task<void> _awaitNames(std::shared_ptr<UploadBatch> self, Pending<QSet<QString>> taken);
    // A removal that goes on without holding a place in flight; the batch waits for it at the end.
    static QCoro::Task<void> _aside(std::shared_ptr<UploadBatch> self, QCoro::Task<void> removal);
    // After a lost connection: a new session, over the tries the options
    // allow; otherwise the batch was cancelled or has its failure recorded.
    static QCoro::Task<void> _reconnect(std::shared_ptr<UploadBatch> self);
    // Waits the time before a try; false when the batch was cancelled meanwhile.
    QCoro::Task<bool> _waitBeforeTry(std::chrono::milliseconds wait);
    // One try, its outcome in `done`, so that a cancel need not wait for it.
    static QCoro::Task<void> _attempt(std::shared_ptr<UploadBatch> self, int attempt, Pending<BatchSession> done);
    // The temporary name a hard link left, removed beside the rest; one the
    // connection took with it goes on the next session.
    static QCoro::Task<void> _removeTemporaryName(std::shared_ptr<UploadBatch> self, qsizetype index);
    // Lands the file at index once its publish is known to be done.
    void _landedAs(qsizetype index, PickOrderPublishing::Outcome outcome);
    // The session's limits size the writes and the files in flight; until
    // they are known, files open but do not write.
    static QCoro::Task<void> _learnLimits(std::shared_ptr<UploadBatch> self, QPointer<sftp::SftpClient> session);
    // Files opened from when it is there are written on the second session.
    static QCoro::Task<void> _openSecondSession(std::shared_ptr<UploadBatch> self, QPointer<sftp::SftpClient> session);
    // What a session's limits (none: it gives none) let this batch do on it.
    UploadLimits _limitsFrom(const std::optional<sftp::SftpLimits> &given) const;
    // The session a file opened now is written on.
    QPointer<sftp::SftpClient> _writingSession() const;
    QCoro::Task<void> _send(qsizetype index);
    QCoro::Task<void> _publish(qsizetype index);
    void _takeBack(qsizetype index);

    // What a file may still do: write and publish, unless the batch was
    // cancelled or a failure came at or before it in pick order; then all
    // that is left of it is cleaning up.
    bool _mayGoOn(qsizetype index) const
    {
        return !_cancelled && !_lost && !(_failedAt && *_failedAt <= index);
    }
    std::function<bool()> _mayGoOnFor(qsizetype index);
    // A lost connection stops the files until a new one is up, unless
    // `mayReconnect` is false or the batch cannot reconnect.
    void _fail(qsizetype index, std::exception_ptr failure, bool mayReconnect = true);
    void _reportLanded(bool all);
    void _startDeadlineIfOnlyStoppedRun();

    const UploadBatchOptions _options;
    const UploadLanded _landed;
    quint32 _tagBase;
    bool _namesSettled = false;
    QByteArray _note;
    std::vector<Item> _items;
    SharedWrites _writes;
    std::optional<PickOrderPublishing> _publisher;

    int _filesInFlight = 1; // on this session
    QPointer<sftp::SftpClient> _secondSession;
    std::optional<UploadLimits> _secondLimits; // what the second one says it takes
    bool _limitsKnown = false;
    std::set<qsizetype> _running;
    // Files not started yet, or to start again on the next session.
    std::set<qsizetype> _waiting;
    // What the server has taken so far: bytes acknowledged anew and files landed.
    qint64 _headway() const { return _writes.acknowledgedAnew + _landedCount; }

    // The connection was lost; the files stop where they are until a new one is up.
    bool _lost = false;
    // Tries made since the last session on which the server took something
    // new: one that logs in and then takes nothing (a hung file system
    // behind a live sshd) does not start the count again.
    int _spentTries = 0;
    qint64 _headwayAtSession = 0;
    qint64 _landedCount = 0;
    std::exception_ptr _lostBy;
    // Files landed whose temporary names are still to be removed.
    std::vector<qsizetype> _leftTemporaryNames;
    // REMOVEs still out: of files taken back after an earlier one failed, of
    // temporary names that a hard link left.
    int _removing = 0;
    qsizetype _reported = 0;
    std::optional<qsizetype> _failedAt;
    std::exception_ptr _failure;
    bool _cancelled = false;
    bool _finished = false;
    bool _deadlinePassed = false;
    QTimer _deadline;

    // The runner and the files wait here for any change.
    BatchChanges _changes;
};
