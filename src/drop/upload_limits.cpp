#include "drop/upload_limits.h"

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// A WRITE's bytes besides its data: length, type, id, handle (at most 256
// bytes), offset and the data's length.
constexpr quint64 writeOverhead = 4 + 1 + 4 + 4 + 256 + 8 + 4;
// Handles the batch opens besides its files': the day folder's listing, a
// resumed file's second look.
constexpr quint64 reservedHandles = 4;
// Descriptors the program holds besides the files it sends: the socket,
// the event loop's, the libraries'.
constexpr quint64 reservedLocalFiles = 64;

quint64 filesWithin(quint64 limit, quint64 reserved)
{
    // A small limit still lets one file through: the server refuses what it must.
    return limit > 2 * reserved ? limit - reserved : std::max<quint64>(limit / 2, 1);
}

} // namespace

UploadLimits uploadLimits(const std::optional<sftp::SftpLimits> &serverLimits, quint64 localOpenFiles,
                          int withoutLimits)
{
    UploadLimits limits;
    limits.filesInFlight = std::max(withoutLimits, 1);
    if (!serverLimits)
        return limits;
    quint64 piece = UploadLimits::maxWritePiece;
    if (serverLimits->maxWriteLength)
        piece = std::min(piece, serverLimits->maxWriteLength);
    if (serverLimits->maxPacketLength > writeOverhead)
        piece = std::min(piece, serverLimits->maxPacketLength - writeOverhead);
    // Below what every server takes is no server's real limit.
    limits.writePiece = qsizetype(std::max<quint64>(piece, UploadLimits::defaultWritePiece));

    quint64 files = UploadLimits::maxFilesInFlight;
    if (serverLimits->maxOpenHandles)
        files = std::min(files, filesWithin(serverLimits->maxOpenHandles, reservedHandles));
    if (localOpenFiles)
        files = std::min(files, filesWithin(localOpenFiles, reservedLocalFiles));
    limits.filesInFlight = int(files);
    return limits;
}

quint64 localOpenFileLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return quint64(limit.rlim_cur);
#endif
    return 0;
}
