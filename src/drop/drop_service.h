#pragma once

#include "base/errors.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

// One file written by an upload batch: its final name in the day folder.
struct UploadedFile {
    QString name;
    bool operator==(const UploadedFile &) const = default;
};

// One file found in a day folder on the server.
struct RemoteFile {
    QString name;
    QDateTime modified; // local time, whole seconds
    bool operator==(const RemoteFile &) const = default;
};

// A failure to open the session, as one complete Spanish sentence for the user.
class SftpConnectionException : public Error {
public:
    explicit SftpConnectionException(const QString &message) : Error(message), message(message) {}

    const QString message;
};

// Bytes sent of a batch so far, the batch's total and the file being written.
using UploadProgress = std::function<void(qint64 sent, qint64 total, const QString &fileName)>;

// The remote operations the drop screen needs of its server session.
class DropService {
public:
    virtual ~DropService() = default;

    // At most 50 files, newest first.
    virtual QCoro::Task<QList<RemoteFile>> listRecent() = 0;
    // The final names in the order written; fails with the first error met.
    virtual QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                         UploadProgress progress = {}) = 0;
    // Never fails; safe to call at any time and twice.
    virtual QCoro::Task<void> close() = 0;
};

// Makes the service for a profile; the real one opens SSH sessions, tests inject fakes.
using DropServiceFactory = std::function<std::unique_ptr<DropService>(const VpsConfig &)>;
