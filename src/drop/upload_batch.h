#pragma once

#include "base/pending.h"
#include "drop/drop_service.h"
#include "drop/naming.h"
#include "drop/publishing.h"
#include "drop/write_window.h"
#include "sftp/sftp_client.h"

#include <QByteArray>
#include <QFile>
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

struct UploadBatchOptions {
    std::function<QDateTime()> clock;
    qint64 minWriteWindow = 512 * 1024;
    qint64 writeWindow = 4 * 1024 * 1024;
    // Files opened on the server and not yet under their final names.
    int filesInFlight = 32;
    // How long a stopped batch waits for the removal of what it left.
    std::chrono::milliseconds cleanUpTimeout = std::chrono::seconds(5);
};

// The files of one batch written into a day folder. Each goes to a temporary
// name opened exclusively, and once closed is published under its final name
// in a way that never replaces an existing file (drop/publishing.h); a name
// someone else took meanwhile is skipped. Several files are in flight at
// once, sharing one write window; the publishes go out in pick order, each
// after the earlier files' own, so names and order are those of one file at a
// time. Final names are chosen only at the publish, so the files need not
// wait for the day folder's listing to start.
class UploadBatch : public std::enable_shared_from_this<UploadBatch> {
public:
    UploadBatch(UploadBatchOptions options, UploadProgress progress, UploadLanded landed);

    // The final names in pick order, the note's last. On the first failure
    // (in pick order) the files before it still land, nothing after it does,
    // and the temporary files of what did not land are removed.
    // taken: the names in the day folder, once listed; its failure is the batch's.
    // publishing: the session's way of giving files their final names.
    static QCoro::Task<QList<UploadedFile>> run(std::shared_ptr<UploadBatch> self, QPointer<ssh::SftpClient> session,
                                                std::shared_ptr<Publishing> publishing,
                                                QString dayFolder, Pending<QSet<QString>> taken,
                                                QStringList localPaths, QString trimmedNote);

    void cancel();
    bool isCancelled() const { return _cancelled; }

private:
    struct Item {
        bool isNote = false;
        QString localPath;
        QString baseName;  // sanitized, before it is made unique
        std::shared_ptr<QFile> source;
        qint64 size = 0;
        QString finalName;
        QString temporaryPath;
        QString tag;
        QByteArray handle;
        std::optional<Pending<>> closing;
        bool created = false;
        bool landed = false;
    };
    // An item gives up because an earlier one failed or the batch was cancelled.
    struct Stopped {};

    static QCoro::Task<void> _runItem(std::shared_ptr<UploadBatch> self, qsizetype index);
    static QCoro::Task<void> _awaitNames(std::shared_ptr<UploadBatch> self, Pending<QSet<QString>> taken);
    QCoro::Task<void> _send(qsizetype index);
    QCoro::Task<void> _openTemporary(Item &item);
    QCoro::Task<void> _write(qsizetype index);
    QCoro::Task<void> _publish(qsizetype index);
    QCoro::Task<void> _cleanUp(qsizetype index);
    static QCoro::Task<void> _unland(std::shared_ptr<UploadBatch> self, qsizetype index);
    static QCoro::Task<void> _removeTemporaryName(std::shared_ptr<UploadBatch> self, qsizetype index);
    QCoro::Task<bool> _diskFull(qsizetype index);
    ssh::SftpClient &_session();

    bool _stopped(qsizetype index) const { return _cancelled || (_failedAt && *_failedAt < index); }
    // Stopped, or the failing file itself: all that is left of it is cleaning up.
    bool _ending(qsizetype index) const { return _cancelled || (_failedAt && *_failedAt <= index); }
    void _fail(qsizetype index, std::exception_ptr failure);
    void _checkStopped(qsizetype index) const;
    void _reportLanded(bool all);
    // Items wait here for window space or their turn to publish.
    Pending<> _changed();
    void _notify();
    void _wakeRunner();
    void _startDeadlineIfOnlyStoppedRun();

    const UploadBatchOptions _options;
    const UploadProgress _progress;
    const UploadLanded _landed;
    QPointer<ssh::SftpClient> _sessionPointer;
    std::shared_ptr<Publishing> _publishing;
    QString _dayFolder;
    quint32 _tagBase;
    bool _namesSettled = false;
    std::optional<naming::UniqueNames> _names;
    QByteArray _note;
    std::vector<Item> _items;

    std::set<qsizetype> _running;
    // REMOVEs still out: of files taken back after an earlier one failed, of
    // temporary names that a hard link left.
    int _removing = 0;
    qsizetype _publishTurn = 0;
    qsizetype _reported = 0;
    std::optional<qsizetype> _failedAt;
    std::exception_ptr _failure;
    bool _cancelled = false;
    bool _finished = false;
    bool _deadlinePassed = false;
    QTimer _deadline;

    std::optional<WriteWindow> _window;
    qint64 _held = 0;
    qint64 _sent = 0;
    qint64 _total = 0;

    QList<Pending<>> _waiters;
    Pending<> _runnerWake;
};
