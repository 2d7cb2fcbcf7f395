#pragma once

#include "drop/drop_service.h"
#include "drop/transfer_progress.h"
#include "messages/user_message.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

class PickedFiles;

// The drop screen's batch: one at a time, its progress as the card shows it,
// the rows of the choice it updates and the outcome it ends with.
class DropBatch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the drop screen.")
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    // Asked to stop and not ended yet.
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY runningChanged)
    Q_PROPERTY(bool canCancel READ canCancel NOTIFY runningChanged)
    // Bytes, as double rather than qint64: QML's numbers are doubles anyway,
    // and Qt 6.4's qmllint knows no qint64.
    Q_PROPERTY(double sent READ sent NOTIFY progressChanged)
    Q_PROPERTY(double total READ total NOTIFY progressChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY progressChanged)
    // Of the whole batch, 0 to 1, and as the card says it: "42 %" (empty
    // before the first report).
    Q_PROPERTY(double share READ share NOTIFY progressChanged)
    Q_PROPERTY(QString shareText READ shareText NOTIFY progressChanged)
    // "12,3 MB de 48,0 MB · 9,8 MB/s · quedan 4 s"; empty before the first
    // report and when no batch runs.
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // "Conexión perdida; reintentando (2 de 5)…" while a new connection is
    // tried; empty otherwise.
    Q_PROPERTY(QString reconnectText READ reconnectText NOTIFY reconnectChanged)

public:
    // How a batch ended, for the screen to show.
    struct Outcome {
        QString status;
        bool isError = false;
        // Each file that landed, the note's picked name being "la nota", with the name it got.
        QList<std::pair<QString, QString>> landed;
        // Rows of the choice that landed, highest first; whether the note did.
        QList<qsizetype> landedRows;
        bool noteLanded = false;
        // Null after a success.
        std::exception_ptr failure;
    };

    DropBatch(std::shared_ptr<DropService> service, PickedFiles &files, FailureContext context,
              transfer::Clock clock, QObject *parent = nullptr);

    bool running() const { return _running; }
    bool cancelling() const { return _cancelling; }
    bool canCancel() const { return _running && !_cancelling && _shown; }
    double sent() const { return double(_sent); }
    double total() const { return double(_total); }
    const QString &fileName() const { return _fileName; }
    double share() const;
    QString shareText() const;
    QString progressText() const;
    QString reconnectText() const;

    // Sends the choice's paths and the note. The batch runs until end() is
    // called, so the screen shows the outcome before it is told ended; none
    // when the screen went meanwhile.
    QCoro::Task<std::optional<Outcome>> run(QStringList paths, QString note);
    void end();
    // Asks the running batch to stop; it then ends as cancelled, keeping
    // what had landed.
    void cancel();
    // Every later report and outcome is dropped.
    void dismiss() { _shown = false; }

Q_SIGNALS:
    void runningChanged();
    void progressChanged();
    void reconnectChanged();
    // The batch is over, its status said: "Listo: 2 archivos", or what failed.
    void ended(const QString &status, bool isError);

private:
    bool _reporting() const { return _shown && _running; }
    void _setProgress(qint64 sent, qint64 total, QString fileName);
    // Try attempt (from 1) for a new connection, or 0 once there is one.
    void _setReconnect(int attempt, int tries);
    Outcome _outcome(const QStringList &paths, const QString &note, const QList<qsizetype> &indexes,
                     const QStringList &names, const std::exception_ptr &failure);

    const std::shared_ptr<DropService> _service;
    PickedFiles &_files;
    const FailureContext _context;
    bool _shown = true;
    bool _running = false;
    bool _cancelling = false;
    qint64 _sent = 0;
    qint64 _total = 0;
    QString _fileName;
    int _reconnectAttempt = 0;
    int _reconnectTries = 0;
    transfer::Clock _clock;
    transfer::TransferProgress _transfer;
    // Redraws the progress while no report comes, so a stall shows.
    QTimer _tick;
    // The status and whether it is a failure, told once the batch ends.
    std::optional<std::pair<QString, bool>> _ending;
};
