#include "drop/local_file.h"

#include "base/errors.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Bytes 0x80 to 0xFF that are not part of valid UTF-8 are U+DC80 to U+DCFF.
constexpr char16_t escapeBase = 0xDC00;

// A lone surrogate holding a byte; the low half of a pair is a character's.
bool isEscape(const QString &path, qsizetype i)
{
    const char16_t c = path[i].unicode();
    return c >= 0xDC80 && c <= 0xDCFF && !(i > 0 && path[i - 1].isHighSurrogate());
}

// The length of the valid UTF-8 sequence starting at bytes[i], or 0: no
// overlong forms, no surrogates, nothing past U+10FFFF (RFC 3629, section 4).
qsizetype validSequence(const QByteArray &bytes, qsizetype i)
{
    const auto at = [&bytes](qsizetype k) { return quint8(bytes[k]); };
    const quint8 lead = at(i);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    quint8 low = 0x80;  // the range of the second byte
    quint8 high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > bytes.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

#ifdef Q_OS_UNIX
// A NUL would cut the name short, so such a path names nothing.
QByteArray nativePath(const QString &path)
{
    const QByteArray bytes = localPathBytes(path);
    return bytes.contains('\0') ? QByteArray() : bytes;
}

LocalFileKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return LocalFileKind::Regular;
    if (S_ISDIR(mode))
        return LocalFileKind::Folder;
    if (S_ISFIFO(mode))
        return LocalFileKind::Pipe;
    if (S_ISSOCK(mode))
        return LocalFileKind::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return LocalFileKind::Device;
    return LocalFileKind::Other;
}

LocalFileIdentity identityOf(const struct stat &st)
{
    return LocalFileIdentity{qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             quint64(st.st_dev), quint64(st.st_ino)};
}
#endif

} // namespace

QString localPathFromBytes(const QByteArray &bytes)
{
    QString path;
    path.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        qsizetype end = i;
        while (end < bytes.size()) {
            const qsizetype n = validSequence(bytes, end);
            if (n == 0)
                break;
            end += n;
        }
        path.append(QString::fromUtf8(bytes.constData() + i, end - i));
        if (end < bytes.size())
            path.append(QChar(char16_t(escapeBase + quint8(bytes[end++]))));
        i = end;
    }
    return path;
}

QByteArray localPathBytes(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!isEscape(path, i))
            continue;
        bytes.append(QStringView(path).sliced(start, i - start).toUtf8());
        bytes.append(char(path[i].unicode() - escapeBase));
        start = i + 1;
    }
    bytes.append(QStringView(path).sliced(start).toUtf8());
    return bytes;
}

QString localPathFromUrl(const QUrl &url)
{
#ifdef Q_OS_UNIX
    // A URL with a host names a network share, which keeps Qt's reading.
    if (url.isLocalFile() && url.host().isEmpty())
        return localPathFromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
#endif
    return url.toLocalFile();
}

QString localFileName(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

LocalFileCheck checkLocalFile(const QString &path)
{
#ifdef Q_OS_UNIX
    const QByteArray bytes = nativePath(path);
    struct stat st {};
    if (::stat(bytes.constData(), &st) != 0) {
        const int failure = errno;
        struct stat link {};
        if ((failure == ENOENT || failure == ENOTDIR || failure == ELOOP) && ::lstat(bytes.constData(), &link) == 0
            && S_ISLNK(link.st_mode))
            return {LocalFileKind::BrokenLink};
        return {LocalFileKind::Unknown};
    }
    const LocalFileKind kind = kindOf(st.st_mode);
    return {kind, kind == LocalFileKind::Regular ? qint64(st.st_size) : 0};
#else
    const QFileInfo info(path);
    if (info.isDir())
        return {LocalFileKind::Folder};
    if (info.isFile())
        return {LocalFileKind::Regular, info.size()};
    if (info.isSymLink())
        return {LocalFileKind::BrokenLink};
    return {info.exists() ? LocalFileKind::Other : LocalFileKind::Unknown};
#endif
}

bool isRefusedKind(LocalFileKind kind)
{
    return kind != LocalFileKind::Regular && kind != LocalFileKind::Unknown;
}

LocalFileError localFileFailure(const QString &path, int errorNumber)
{
#ifdef Q_OS_UNIX
    if (errorNumber == ENOENT || errorNumber == ENOTDIR)
        return LocalFileError(LocalFileError::Missing, path, qt_error_string(errorNumber));
    if (errorNumber == EACCES || errorNumber == EPERM)
        return LocalFileError(LocalFileError::NoPermission, path, qt_error_string(errorNumber));
#elif defined(Q_OS_WIN)
    switch (DWORD(errorNumber)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return LocalFileError(LocalFileError::Missing, path, qt_error_string(errorNumber));
    case ERROR_ACCESS_DENIED:
        return LocalFileError(LocalFileError::NoPermission, path, qt_error_string(errorNumber));
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return LocalFileError(LocalFileError::HeldOpen, path, qt_error_string(errorNumber));
    default:
        break;
    }
#endif
    return LocalFileError(LocalFileError::Unreadable, path, qt_error_string(errorNumber));
}

#ifdef Q_OS_WIN
QString win32FilePath(const QString &path)
{
    if (QDir::toNativeSeparators(path).startsWith(QLatin1String(R"(\\?\)")))
        return QDir::toNativeSeparators(path);
    QString native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (native.size() >= MAX_PATH) {
        if (native.startsWith(QLatin1String(R"(\\)")))
            native = QLatin1String(R"(\\?\UNC\)") + native.mid(2);
        else
            native.prepend(QLatin1String(R"(\\?\)"));
    }
    return native;
}
#endif

std::shared_ptr<QFile> openLocalFile(const QString &path)
{
    std::optional<LocalFileIdentity> identity;
    return openLocalFile(path, identity);
}

std::shared_ptr<QFile> openLocalFile(const QString &path, std::optional<LocalFileIdentity> &identity)
{
    identity.reset();
    if (path.isEmpty())
        throw LocalFileError(LocalFileError::NoPath, path);
    // Told before opening: opening a device can act on it.
    const LocalFileKind kind = checkLocalFile(path).kind;
    if (isRefusedKind(kind))
        throw LocalFileError(LocalFileError::Refused, path, {}, kind);
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK the open of a pipe waits for a writer, for ever;
    // what was opened is checked again, as the path may hold another file by now.
    int fd = -1;
    do {
        fd = ::open(nativePath(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw localFileFailure(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int failure = errno;
        ::close(fd);
        throw localFileFailure(path, failure);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw LocalFileError(LocalFileError::Refused, path, {}, kindOf(st.st_mode));
    }
    // Reads of a regular file go on as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw LocalFileError(LocalFileError::Unreadable, path, file->errorString());
    }
    identity = identityOf(st);
    return file;
#elif defined(Q_OS_WIN)
    // Opened here rather than by QFile, to tell a file another program holds
    // without sharing it from one that is not there. Others may go on
    // writing it: a change is found by its size and time.
    const std::wstring native = win32FilePath(path).toStdWString();
    HANDLE handle = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw localFileFailure(path, int(GetLastError()));
    // What was opened is checked again, as the path may hold another file by now.
    if (const DWORD type = GetFileType(handle); type != FILE_TYPE_DISK) {
        CloseHandle(handle);
        throw LocalFileError(LocalFileError::Refused, path, {},
                             type == FILE_TYPE_PIPE ? LocalFileKind::Pipe
                                 : type == FILE_TYPE_CHAR ? LocalFileKind::Device
                                                          : LocalFileKind::Other);
    }
    const int fd = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        throw LocalFileError(LocalFileError::Unreadable, path, QStringLiteral("no file descriptor"));
    }
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        throw LocalFileError(LocalFileError::Unreadable, path, file->errorString());
    }
    identity = localFileIdentity(*file);
    return file;
#else
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        const bool there = QFileInfo::exists(path);
        throw LocalFileError(there ? LocalFileError::Unreadable : LocalFileError::Missing, path, file->errorString());
    }
    identity = localFileIdentity(*file);
    return file;
#endif
}

std::optional<LocalFileIdentity> localFileIdentity(QFile &file)
{
    const int fd = file.handle();
    if (fd < 0)
        return std::nullopt;
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return identityOf(st);
#elif defined(Q_OS_WIN)
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(HANDLE(_get_osfhandle(fd)), &info))
        return std::nullopt;
    const quint64 written = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return LocalFileIdentity{qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow), qint64(written) * 100,
                             quint64(info.dwVolumeSerialNumber),
                             (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
    return std::nullopt;
#endif
}
