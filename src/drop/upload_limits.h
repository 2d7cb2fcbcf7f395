#pragma once

#include "sftp/sftp_client.h"

#include <QtGlobal>
#include <optional>

// How a batch writes on one session: the bytes of each WRITE and how many
// files are open on the server at once, from what the server says of its
// limits (where it says anything) and from this process's own.
struct UploadLimits {
    // What every SFTP version 3 server takes, and all a server that gives no
    // limits gets.
    static constexpr qsizetype defaultWritePiece = 16384;
    // Larger WRITEs than this gained nothing measurable and hold larger
    // pieces in memory; a server that says it takes more gets this.
    static constexpr qsizetype maxWritePiece = 64 * 1024;
    // Each file in flight holds its local file open, with its read buffer,
    // until it is published: this keeps the batch's memory bounded however
    // many handles both sides allow.
    static constexpr int maxFilesInFlight = 256;

    qsizetype writePiece = defaultWritePiece;
    int filesInFlight = 32;
};

// serverLimits: the session's, none without "limits@openssh.com".
// localOpenFiles: how many files this process may hold open, 0 for no limit.
// withoutLimits: the files in flight when the server gives no limits.
UploadLimits uploadLimits(const std::optional<sftp::SftpLimits> &serverLimits, quint64 localOpenFiles,
                          int withoutLimits);

// This process's limit of open files (RLIMIT_NOFILE), 0 where it has none.
quint64 localOpenFileLimit();
