#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

// The files a user picked, read from the local disk.
//
// On Unix a path is bytes, which need not be UTF-8, while the program carries
// paths as QString. A local path is kept losslessly: valid UTF-8 as its text,
// each other byte as the lone surrogate U+DC80 + byte, which decoded text
// never holds. Qt's own conversions would turn such bytes into U+FFFD and the
// file could no longer be opened.

// The text of a path's bytes; valid UTF-8 gives what QString::fromUtf8 gives.
QString localPathFromBytes(const QByteArray &bytes);
// The bytes of a path made by localPathFromBytes, exactly.
QByteArray localPathBytes(const QString &path);
// A file: URL from a dialog or a drop as a local path, from its
// percent-encoded bytes (QUrl::toLocalFile decodes them lossily).
QString localPathFromUrl(const QUrl &url);

// The last segment of a local path, a trailing separator aside.
QString localFileName(const QString &path);

enum class LocalFileKind {
    Regular,
    // Not found, or not reachable: opening it says why.
    Unknown,
    Folder,
    Pipe,
    Socket,
    Device,
    // A symbolic link that leads to nothing.
    BrokenLink,
    // Anything else that is not a regular file.
    Other,
};

struct LocalFileCheck {
    LocalFileKind kind = LocalFileKind::Unknown;
    qint64 size = 0; // 0 when not a regular file
};

// What a path holds, following symbolic links. Never opens it, so it never
// blocks, whatever the path holds.
LocalFileCheck checkLocalFile(const QString &path);

// Whether a file of that kind is refused before anything is sent: all but
// regular files, and those not found, which opening tells about.
bool isRefusedKind(LocalFileKind kind);

// A picked file could not be uploaded. path: the local path as picked.
class LocalFileError : public Error {
public:
    enum Problem {
        Refused,      // not a regular file: kind says what it is
        Missing,      // no such file (any more)
        NoPermission, // not allowed to read it
        HeldOpen,     // another program has it open without sharing it (Windows)
        Unreadable,   // opening or reading failed otherwise: systemText says how
        Changed,      // its size changed while it was read
        ChangedWhileSent, // its time (or size) changed between its first byte read and its publish
        NoPath,       // an empty path
    };
    LocalFileError(Problem problem, const QString &path, const QString &systemText = {},
                   LocalFileKind kind = LocalFileKind::Unknown)
        : Error(systemText.isEmpty() ? QStringLiteral("Local file failure: ") + path : systemText)
        , problem(problem)
        , path(path)
        , systemText(systemText)
        , kind(kind)
    {
    }
    Problem problem;
    QString path;
    QString systemText;
    LocalFileKind kind;
};

// The failure of opening a path, from the system's error number (errno; on
// Windows, GetLastError's).
LocalFileError localFileFailure(const QString &path, int errorNumber);

#ifdef Q_OS_WIN
// The path as Windows' own calls take it: absolute, with backslashes, and
// from MAX_PATH (260) on in the long form ("\\?\C:\…", "\\?\UNC\server\…"),
// which Windows takes as written, so it is cleaned of "." and "..".
QString win32FilePath(const QString &path);
#endif

// Opens a picked file for reading, by its bytes. Anything that is not a
// regular file is refused, also when it became one since it was checked: a
// pipe or a device could block the read, or never end.
// Throws LocalFileError naming the file.
std::shared_ptr<QFile> openLocalFile(const QString &path);

// Which file an open local file is, to tell later that a path still holds
// the same one, unchanged: its size and modification time, and the file
// itself (device and inode; volume and file index on Windows).
struct LocalFileIdentity {
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 device = 0;
    quint64 inode = 0;
    bool operator==(const LocalFileIdentity &) const = default;
};

// Of a file opened by openLocalFile; nullopt where the system cannot say.
std::optional<LocalFileIdentity> localFileIdentity(QFile &file);

// openLocalFile, and which file it opened (as localFileIdentity would say),
// from the look taken on opening.
std::shared_ptr<QFile> openLocalFile(const QString &path, std::optional<LocalFileIdentity> &identity);
