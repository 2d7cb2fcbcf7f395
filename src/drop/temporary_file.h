#pragma once

#include "base/pending.h"
#include "drop/batch_changes.h"
#include "drop/drop_service.h"
#include "drop/write_window.h"
#include "sftp/sftp_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Open flags of every remote file written: write, and create a file that must
// not exist yet. Nothing is ever truncated.
inline constexpr quint32 _writeCreate = sftp::OpenWrite | sftp::OpenCreate | sftp::OpenExclusive;

// The name a picked file gets on the server, before it is made unique.
QString remoteBaseName(const QString &localPath);

// What the files of a batch share while they are written: the session, the
// folder, one write window for all files in flight (sized from the round trip
// of the first OPEN) and the batch's progress.
struct SharedWrites {
    QPointer<sftp::SftpClient> session;
    QString folder;
    qint64 minWindow = 0;
    qint64 maxWindow = 0;
    std::optional<WriteWindow> window;
    qint64 held = 0;  // sent and not yet acknowledged, over all files
    qint64 sent = 0;  // acknowledged
    qint64 total = 0; // the batch's bytes
    UploadProgress progress;
    // Told whenever held bytes go, so that a file waiting for room looks again.
    BatchChanges *changes = nullptr;
};

// One file written to a temporary name in the folder: opened CREAT|EXCL under
// `.NAME.TAG.part`, written in pieces as the shared window allows, and closed
// right behind the last WRITE, once the local file showed no change.
class TemporaryFile {
public:
    // A picked file, opened only when it is written.
    static TemporaryFile ofLocalFile(QString localPath);
    // Bytes of the program's own, the note's.
    static TemporaryFile ofText(QByteArray text);
    // A fresh tag, to count a batch's tags from.
    static quint32 randomTag();

    // Opens the local file, then the temporary name; where someone else's
    // file holds that name, another tag. A file that cannot be read leaves nothing.
    QCoro::Task<void> open(SharedWrites &shared, QString baseName, quint32 tag);
    // The bytes, then the CLOSE; progress is told under `label` while
    // mayGoOn() holds. False once mayGoOn() said no: it stopped where it was.
    QCoro::Task<bool> write(SharedWrites &shared, QString label, std::function<bool()> mayGoOn);
    // A plain failure while writing is often a full disk; where the server
    // can tell, it is asked.
    QCoro::Task<bool> diskFull(const SharedWrites &shared) const;
    // What is left of it on the server goes, while the server still answers.
    QCoro::Task<void> discard(QPointer<sftp::SftpClient> session);
    // Its temporary name was removed by someone else.
    void forget() { _created = false; }

    const QString &path() const { return _path; }

private:
    QString _localPath; // empty for text
    QByteArray _text;
    std::shared_ptr<QFile> _source;
    qint64 _size = 0;
    QString _path;
    QByteArray _handle;
    std::optional<Pending<>> _closing;
    bool _created = false;
};
