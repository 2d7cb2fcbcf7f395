#pragma once

#include "sftp/sftp_client.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

// How a complete temporary file gets its final name without ever replacing
// what is there. Servers differ here more than anywhere: OpenSSH's RENAME is
// a link and an unlink, so it refuses an existing name, but others' RENAME
// replaces it, and on a file system without hard links (FAT, many NAS shares)
// sftp-server checks the name and then renames, which two clients can both
// pass. Every server measured refuses a hard link onto an existing name, and
// an OPEN with CREAT|EXCL is atomic everywhere.
enum class PublishMethod {
    // hardlink@openssh.com temporary → final name, then REMOVE the temporary name.
    HardLink,
    // OPEN the final name CREAT|EXCL, CLOSE it, and move the temporary file
    // onto that empty claim with posix-rename@openssh.com.
    Claim,
    // Version 3's RENAME, where the server offers neither extension.
    Rename,
};

struct Published {
    enum Outcome {
        Taken,             // the name is someone else's: try the next one
        Moved,             // done: the temporary name is gone
        LinkedKeepingTemp, // done, but the temporary name is still there to remove
    } outcome;
    std::exception_ptr refusal; // the server's answer when the name was taken
};

// Chosen once per SFTP session: from the extensions the server named in its
// VERSION, and, where hard links are offered, from what the first one meets.
// A hard link refused onto a free name before any has worked means the file
// system has none; from then on the session claims.
class Publishing {
public:
    // Gives `temporary` the name `target`. The first request is sent before
    // the task is returned, so publishes started in order reach the server in
    // order. A refusal that is not a taken name passes on.
    // An LSTAT of `target` goes right behind the request that publishes: an
    // OK whose name then shows no file of `size` bytes throws
    // RemoteFileNotStored, leaving the temporary file where it is.
    // claimed: told once an empty claim of `target` is known to be ours.
    static QCoro::Task<Published> publish(std::shared_ptr<Publishing> self, QPointer<sftp::SftpClient> session,
                                          QString temporary, QString target, qint64 size,
                                          std::function<void()> claimed = {});
    // Moves `temporary` onto our own empty claim of `target`, checked as
    // publish() checks; a refused move takes the claim away.
    static QCoro::Task<void> moveOntoClaim(QPointer<sftp::SftpClient> session, QString temporary, QString target,
                                           qint64 size);

private:
    static QCoro::Task<Published> _claim(QPointer<sftp::SftpClient> session, QString temporary, QString target,
                                         qint64 size, std::function<void()> claimed);

    // Nothing until the first publish, once the server's VERSION is in.
    std::optional<PublishMethod> _method;
    bool _canClaim = false;
    bool _linksWork = false;
};

// The session, or NoSessionError once it is gone.
sftp::SftpClient &sessionOf(const QPointer<sftp::SftpClient> &session);
// Whether anything (a file, a folder, a link) is there under that path.
QCoro::Task<bool> remoteNameExists(QPointer<sftp::SftpClient> session, QString path);
// Whether two names' attributes show one file (a hard link's two names):
// what SFTP version 3 can tell without inode numbers.
bool showSameFile(const sftp::SftpAttributes &a, const sftp::SftpAttributes &b);
// The attributes of what is there under that path (LSTAT), or nothing.
QCoro::Task<std::optional<sftp::SftpAttributes>> attributesIfThere(QPointer<sftp::SftpClient> session, QString path);
// REMOVE, where a failure changes nothing of what the caller reports.
QCoro::Task<void> removeIgnoringFailure(QPointer<sftp::SftpClient> session, QString path);
