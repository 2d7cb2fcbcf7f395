#pragma once

#include "base/pending.h"
#include "drop/batch_changes.h"
#include "drop/drop_service.h"
#include "drop/local_file.h"
#include "drop/upload_limits.h"
#include "drop/write_window.h"
#include "sftp/sftp_client.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFile>
#include <QLockFile>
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
    // The data bytes of each WRITE, from the session's limits.
    qsizetype writePiece = UploadLimits::defaultWritePiece;
    // Where short pieces are read first, so that no file keeps a read buffer
    // of its own while it waits for its publish.
    QByteArray readSpace;
    qint64 held = 0;  // sent and not yet acknowledged, over all files
    qint64 sent = 0;  // acknowledged
    // Bytes acknowledged beyond what each file had had acknowledged before:
    // a session that adds none took nothing new.
    qint64 acknowledgedAnew = 0;
    qint64 total = 0; // the batch's bytes
    UploadProgress progress;
    // Told whenever held bytes go, so that a file waiting for room looks again.
    BatchChanges *changes = nullptr;
    // This installation's own id: large files get temporary names derived
    // from it and from the local file, so a later run finds and continues
    // them. Empty: every name is random.
    QByteArray installationId;
};

// A temporary name left on the server with no session to remove it, for a
// later one to; a large file's lock is held until then, so that no later
// batch of this installation takes the same name meanwhile.
struct LeftTemporaryName {
    QString path;
    std::shared_ptr<QLockFile> lock;
};

// One file written to a temporary name in the folder: opened CREAT|EXCL under
// `.NAME.TAG.part`, written in pieces of the session's write size as the
// shared window allows, and closed
// right behind the last WRITE, once the local file showed no change.
//
// When the connection is lost under it, it remembers how far the server
// acknowledged every byte, and on the next session open() continues there:
// the same local file (same size, time and identity), the temporary file
// reopened without truncating it, and the last piece before that offset
// read back and compared. Whatever differs starts the file over under a new
// temporary name.
//
// A large local file's temporary name is derived from the installation and
// the file itself (path, size, time, identity), so a later run of the
// program finds it and continues it too, from a point the server's size
// shows to be safe; another device's, or another file's, never matches. A
// lock file keeps two of this installation's processes off the same one.
class TemporaryFile {
public:
    // A picked file, opened only when it is written.
    static TemporaryFile ofLocalFile(QString localPath);
    // Bytes of the program's own, the note's.
    static TemporaryFile ofText(QByteArray text);
    // A fresh tag, to count a batch's tags from.
    static quint32 randomTag();

    // Opens the local file, then the temporary name; where someone else's
    // file holds that name, another tag. A file that cannot be read leaves
    // nothing. After a lost connection it continues the temporary file
    // already on the server, or starts over where that cannot be trusted.
    // Everything of it until it is closed goes on session `on`: the batch's
    // own, or a second one beside it.
    QCoro::Task<void> open(SharedWrites &shared, QPointer<sftp::SftpClient> on, QString baseName, quint32 tag);
    // The session it was written on is gone; what the server holds stays,
    // to be continued by the next open().
    void interrupted();
    // The bytes, then the CLOSE; progress is told under `label` while
    // mayGoOn() holds. False once mayGoOn() said no: it stopped where it was.
    QCoro::Task<bool> write(SharedWrites &shared, QString label, std::function<bool()> mayGoOn);
    // After write(), right before the publish: the local file is still as
    // it was when it was opened (size, modification time, identity), or what
    // was sent may mix two versions of it; throws LocalFileError otherwise.
    void checkUnchanged();
    // After write(): a file continued from an earlier session is checked
    // whole where the server can hash it ("check-file-name"); false when the
    // server's bytes differ from the local ones.
    QCoro::Task<bool> matchesWhole();
    // After a mismatch: its temporary file goes, and the next open() starts
    // it afresh under a new name.
    QCoro::Task<void> startOver(SharedWrites &shared);
    // A plain failure while writing is often a full disk; where the server
    // can tell, it is asked.
    QCoro::Task<bool> diskFull(const SharedWrites &shared) const;
    // What is left of it on the server goes, while the server still answers:
    // on the session it was written on, else on `session`.
    QCoro::Task<void> discard(QPointer<sftp::SftpClient> session);
    // Its temporary name was removed by someone else.
    void forget() { _created = false; }
    // Its temporary name, if one may be on the server, handed on for a
    // later session to remove; it is no longer this file's.
    std::optional<LeftTemporaryName> leaveOnServer();

    const QString &path() const { return _path; }
    // Its bytes, known once it was opened.
    qint64 size() const { return _size; }
    // Bytes the server acknowledged, every one before this offset.
    qint64 acknowledged() const { return _acked; }

private:
    // Opens the temporary file left by a lost session and checks what it
    // holds; false when it must start over.
    QCoro::Task<bool> _continue(SharedWrites &shared);
    // The local file, checked to be the one first opened.
    void _reopenSource();
    QCoro::Task<void> _create(SharedWrites &shared, QString baseName, quint32 tag);
    // The temporary file under the derived name, left by an earlier run:
    // continued where its size shows every byte before to be written.
    QCoro::Task<bool> _adoptEarlier(SharedWrites &shared);
    // Whether the open file holds the local bytes just before `upTo`, and
    // nothing beyond the local file's size.
    QCoro::Task<bool> _holdsLocalBytes(QByteArray handle, qint64 upTo);
    // The derived tag, held by this process, if this file gets one.
    std::optional<quint32> _derivedTag(const SharedWrites &shared);

    QString _localPath; // empty for text
    QByteArray _text;
    std::shared_ptr<QFile> _source;
    // The local file once all of it was read, until its publish.
    std::shared_ptr<QFile> _read;
    qint64 _size = 0;
    std::optional<LocalFileIdentity> _identity;
    qint64 _acked = 0;
    // The highest _acked ever reached, over every session and start-over.
    qint64 _highestAcked = 0;
    QString _path;
    // The session it is written on, from open() until it is closed.
    QPointer<sftp::SftpClient> _on;
    QByteArray _handle;
    std::optional<Pending<>> _closing;
    bool _created = false;
    bool _derivedTried = false;
    // Continued from bytes an earlier session left on the server.
    bool _resumed = false;
    std::shared_ptr<QLockFile> _lock;
};
