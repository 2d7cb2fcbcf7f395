#include "drop/temporary_file.h"

#include "drop/local_file.h"
#include "drop/naming.h"
#include "drop/publishing.h"

#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QCoroTimer>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace {

// Tags tried for one file when others' files keep holding its temporary name.
constexpr int maxNameAttempts = 64;
constexpr quint32 tagSpace = 1u << 24;
// Bytes read back and compared before a temporary file is continued: at
// least the largest WRITE, which may have landed in part.
constexpr qint64 resumeCheckBytes = std::max<qint64>(64 * 1024, UploadLimits::maxWritePiece);
// Reads of at least this many bytes go straight into the piece, past the
// local file's own buffer (QIODevice's chunk).
constexpr qsizetype directRead = 16384;
// Files from this size on get names a later run can find.
constexpr qint64 resumableAcrossRuns = 1024 * 1024;

// The first 24 bits of SHA-256 over the installation and the file's identity.
quint32 tagOf(const QByteArray &installationId, const QString &localPath, const LocalFileIdentity &identity)
{
    QByteArray input = installationId + '\0' + localPathBytes(localPath) + '\0';
    for (const quint64 v : {quint64(identity.size), quint64(identity.modifiedNs), identity.device, identity.inode})
        input += QByteArray::number(v) + '\0';
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.constData(), size_t(input.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return TemporaryFile::randomTag();
    return (quint32(digest[0]) << 16) | (quint32(digest[1]) << 8) | digest[2];
}

QString tagText(quint32 tag)
{
    return QStringLiteral("%1").arg(tag % tagSpace, 6, 16, QLatin1Char('0'));
}

// Closes a handle once; the outcome waits in `done` for whoever needs it.
QCoro::Task<void> closeInto(QPointer<sftp::SftpClient> session, QByteArray handle, Pending<> done)
{
    try {
        co_await sessionOf(session).close(handle);
        done.resolve();
    } catch (...) {
        done.fail(std::current_exception());
    }
}

} // namespace

QString remoteBaseName(const QString &localPath)
{
    return naming::sanitizeName(localFileName(localPath));
}

TemporaryFile TemporaryFile::ofLocalFile(QString localPath)
{
    TemporaryFile file;
    file._localPath = std::move(localPath);
    return file;
}

TemporaryFile TemporaryFile::ofText(QByteArray text)
{
    TemporaryFile file;
    file._text = std::move(text);
    return file;
}

quint32 TemporaryFile::randomTag()
{
    return QRandomGenerator::system()->bounded(tagSpace);
}

QCoro::Task<void> TemporaryFile::open(SharedWrites &shared, QPointer<sftp::SftpClient> on, QString baseName,
                                      quint32 tag)
{
    _on = std::move(on);
    bool continued = false;
    if (_created) {
        continued = co_await _continue(shared);
        // Otherwise another name: the old one may be held by whatever altered it.
        if (!continued)
            tag = randomTag();
    }
    if (!continued)
        co_await _create(shared, baseName, tag);
}

void TemporaryFile::interrupted()
{
    _handle.clear();
    _closing.reset();
    _source.reset();
    _read.reset();
}

void TemporaryFile::checkUnchanged()
{
    const std::shared_ptr<QFile> file = std::exchange(_read, {});
    // Written in place keeps the size; the time tells.
    if (file && localFileIdentity(*file) != _identity)
        throw LocalFileError(LocalFileError::ChangedWhileSent, _localPath);
}

void TemporaryFile::_reopenSource()
{
    if (_localPath.isEmpty())
        return;
    std::optional<LocalFileIdentity> opened;
    _source = openLocalFile(_localPath, opened);
    if (opened != _identity)
        throw LocalFileError(LocalFileError::Changed, _localPath);
}

QCoro::Task<void> TemporaryFile::_create(SharedWrites &shared, QString baseName, quint32 tag)
{
    // Opened before anything of it is sent: a file that cannot be read leaves nothing.
    if (!_localPath.isEmpty()) {
        if (_identity) {
            _reopenSource();
        } else {
            _source = openLocalFile(_localPath, _identity);
        }
        _size = _identity ? _identity->size : _source->size();
    } else {
        _size = _text.size();
    }
    const std::optional<quint32> derived = _derivedTag(shared);
    QString tagged = tagText(derived.value_or(tag));
    for (int attempt = 1;; ++attempt) {
        _path = shared.folder + u'/' + naming::temporaryName(baseName, tagged);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point sentAt = Clock::now();
        std::exception_ptr refused;
        try {
            _handle = co_await sessionOf(_on).open(_path, _writeCreate);
        } catch (const SftpStatusError &) {
            refused = std::current_exception();
        } catch (const ConnectionClosed &) {
            // The file may have been made, its answer lost: the next session
            // looks for it under this name, and takes it as empty and ours.
            _created = true;
            _acked = 0;
            throw;
        }
        // The first answer, a refusal too, sizes the window from its round trip.
        if (!shared.window)
            shared.window.emplace(shared.minWindow, std::max<qint64>(shared.maxWindow, shared.writePiece),
                                  Clock::now() - sentAt);
        if (refused) {
            // Someone else's file under that name: another tag. Anything else is a real failure.
            const bool taken = co_await remoteNameExists(_on, _path);
            if (!taken || attempt == maxNameAttempts)
                std::rethrow_exception(refused);
            // Under the derived name it may be this file's from an earlier run.
            bool adopted = false;
            if (derived && attempt == 1)
                adopted = co_await _adoptEarlier(shared);
            if (adopted)
                co_return;
            _lock.reset();
            tagged = tagText(randomTag());
            continue;
        }
        _created = true;
        _acked = 0;
        co_return;
    }
}

std::optional<quint32> TemporaryFile::_derivedTag(const SharedWrites &shared)
{
    if (std::exchange(_derivedTried, true) || _localPath.isEmpty() || shared.installationId.isEmpty() || !_identity
        || _size < resumableAcrossRuns)
        return std::nullopt;
    const quint32 tag = tagOf(shared.installationId, _localPath, *_identity) % tagSpace;
    // Another process of this installation sending the same file now keeps its name.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/corvane/uploads");
    if (!QDir().mkpath(folder))
        return std::nullopt;
    auto lock = std::make_shared<QLockFile>(folder + u'/' + QString::fromLatin1(shared.installationId.left(16)) + u'-'
                                            + tagText(tag) + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return std::nullopt;
    _lock = std::move(lock);
    return tag;
}

QCoro::Task<bool> TemporaryFile::_holdsLocalBytes(QByteArray handle, qint64 upTo)
{
    const qint64 from = std::max<qint64>(0, upTo - resumeCheckBytes);
    QByteArray local;
    if (_source) {
        if (!_source->seek(from))
            throw LocalFileError(LocalFileError::Unreadable, _localPath, _source->errorString());
        local = _source->read(upTo - from);
        if (local.size() != upTo - from)
            throw LocalFileError(LocalFileError::Changed, _localPath);
    } else {
        local = _text.sliced(from, upTo - from);
    }
    try {
        // Nothing past the file's own size may be there either.
        const sftp::SftpAttributes attributes = co_await sessionOf(_on).fstat(handle);
        if (!attributes.size || *attributes.size > quint64(_size))
            co_return false;
        QByteArray remote;
        while (remote.size() < local.size()) {
            const QByteArray part = co_await sessionOf(_on)
                                        .read(handle, quint64(from + remote.size()),
                                              quint32(local.size() - remote.size()));
            if (part.isEmpty())
                break;
            remote += part;
        }
        co_return remote == local;
    } catch (const SftpStatusError &) {
        co_return false;
    }
}

QCoro::Task<bool> TemporaryFile::_adoptEarlier(SharedWrites &shared)
{
    std::optional<QByteArray> handle;
    try {
        handle = co_await sessionOf(_on).open(_path, sftp::OpenRead | sftp::OpenWrite);
    } catch (const SftpStatusError &) {
        co_return false;
    }
    // The window bounds what was unanswered when that run stopped: every
    // piece ending a window and a piece below the server's size was written.
    // That run's pieces may have been larger than this session's: the largest counts.
    qint64 safe = 0;
    try {
        const sftp::SftpAttributes attributes = co_await sessionOf(_on).fstat(*handle);
        const qint64 size = qint64(attributes.size.value_or(0));
        const qint64 piece = UploadLimits::maxWritePiece;
        safe = std::clamp<qint64>(size - std::max<qint64>(shared.maxWindow, piece) - piece, 0, _size);
    } catch (const SftpStatusError &) {
    }
    if (safe > 0 && co_await _holdsLocalBytes(*handle, safe)) {
        _handle = *handle;
        _created = true;
        _acked = safe;
        _highestAcked = std::max(_highestAcked, safe);
        _resumed = true;
        shared.sent += safe;
        if (_source && !_source->seek(_acked))
            throw LocalFileError(LocalFileError::Unreadable, _localPath, _source->errorString());
        co_return true;
    }
    // Not ours after all, or nothing worth keeping: left to whoever it is, or to the cleaning of old ones.
    try {
        co_await sessionOf(_on).close(*handle);
    } catch (const SftpStatusError &) {
    }
    co_return false;
}

QCoro::Task<bool> TemporaryFile::_continue(SharedWrites &shared)
{
    // The local file first: a changed one fails, whatever the server holds.
    _reopenSource();
    std::optional<QByteArray> handle;
    try {
        handle = co_await sessionOf(_on).open(_path, sftp::OpenRead | sftp::OpenWrite);
    } catch (const SftpStatusError &) {
        // Gone, or no longer ours to write: a new temporary file.
    }
    bool same = false;
    if (handle)
        same = co_await _holdsLocalBytes(*handle, _acked);
    if (!same) {
        if (handle) {
            try {
                co_await sessionOf(_on).close(*handle);
            } catch (const SftpStatusError &) {
            }
            co_await removeIgnoringFailure(_on, _path);
        }
        _created = false;
        _lock.reset();
        // What was counted of it is to be sent again.
        shared.sent -= _acked;
        _acked = 0;
        co_return false;
    }
    _handle = *handle;
    _resumed = true;
    if (_source && !_source->seek(_acked))
        throw LocalFileError(LocalFileError::Unreadable, _localPath, _source->errorString());
    co_return true;
}

// Pieces of the session's write size at ascending offsets, read as the window allows, so
// that all files in flight together hold at most the window's bytes; then
// CLOSE right behind the last WRITE.
QCoro::Task<bool> TemporaryFile::write(SharedWrites &shared, QString label, std::function<bool()> mayGoOn)
{
    const std::shared_ptr<QFile> file = std::exchange(_source, {});
    const qint64 expected = _size;
    const auto changed = [this] { return LocalFileError(LocalFileError::Changed, _localPath); };

    using Clock = std::chrono::steady_clock;
    struct InFlight {
        Pending<sftp::SftpReply> reply;
        qint64 offset;
        qsizetype size;
        Clock::time_point sentAt;
        qint64 heldAtSend; // the batch's bytes unacknowledged when it was sent, its own included
    };
    std::deque<InFlight> inFlight;
    // Whatever leaves unanswered stops counting against the others' window.
    struct Release {
        SharedWrites &shared;
        std::deque<InFlight> &pieces;
        ~Release()
        {
            for (const InFlight &p : pieces)
                shared.held -= p.size;
            if (!pieces.empty())
                shared.changes->notify();
        }
    } release{shared, inFlight};

    qint64 offset = _acked;
    bool atEnd = false;
    for (;;) {
        if (!mayGoOn())
            co_return false;
        while (!atEnd && shared.held < shared.window->size()) {
            const qint64 n = std::min<qint64>(shared.writePiece, expected - offset + 1);
            QByteArray piece;
            if (file && n < directRead) {
                // Asked for less than this, the file would fill (and keep) a buffer of that size itself.
                if (shared.readSpace.size() < directRead)
                    shared.readSpace = QByteArray(directRead, Qt::Uninitialized);
                const qint64 read = file->read(shared.readSpace.data(), directRead);
                if (read < 0)
                    throw LocalFileError(LocalFileError::Unreadable, _localPath, file->errorString());
                piece = shared.readSpace.left(read);
            } else if (file) {
                piece = QByteArray(n, Qt::Uninitialized);
                const qint64 read = file->read(piece.data(), n);
                if (read < 0)
                    throw LocalFileError(LocalFileError::Unreadable, _localPath, file->errorString());
                piece.resize(read);
            } else {
                piece = _text.sliced(offset, std::min<qint64>(n, _text.size() - offset));
            }
            // One byte more than the size at opening is asked for at the end, so growth shows.
            if (offset + piece.size() > expected)
                throw changed();
            if (piece.isEmpty()) {
                atEnd = true;
                break;
            }
            const qsizetype size = piece.size();
            shared.held += size;
            inFlight.push_back({sessionOf(_on).write(_handle, quint64(offset), std::move(piece)), offset,
                                size, Clock::now(), shared.held});
            offset += size;
            // Asked for more than was left, it read only what was: it met the
            // end at the size the file was opened with, and no further read
            // needs to show it.
            if (file && size < n && offset == expected) {
                atEnd = true;
                break;
            }
        }
        if (atEnd && !_closing) {
            if (offset != expected || (file && checkLocalFile(_localPath).size != expected))
                throw changed();
            if (file && localFileIdentity(*file) != _identity)
                throw LocalFileError(LocalFileError::ChangedWhileSent, _localPath);
            _closing = Pending<>();
            closeInto(_on, _handle, *_closing);
        }
        if (inFlight.empty()) {
            if (atEnd)
                break;
            // The window is held by other files.
            co_await shared.changes->next();
            continue;
        }
        const InFlight oldest = inFlight.front();
        const sftp::SftpReply reply = co_await oldest.reply;
        inFlight.pop_front();
        shared.held -= oldest.size;
        shared.changes->notify();
        sftp::SftpClient::expectStatus(reply);
        shared.window->acknowledged(Clock::now() - oldest.sentAt, oldest.heldAtSend);
        shared.sent += oldest.size;
        _acked = oldest.offset + oldest.size;
        if (_acked > _highestAcked) {
            shared.acknowledgedAnew += _acked - _highestAcked;
            _highestAcked = _acked;
        }
        if (shared.progress && mayGoOn())
            shared.progress(shared.sent, shared.total, label, _acked);
    }
    co_await *_closing;
    _read = file;
    co_return true;
}

namespace {

// SHA-256 of a local file, read in slices with the event loop served between
// them, so a large one does not freeze the program.
QCoro::Task<QByteArray> localSha256(QString path, QByteArray text)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        co_return QByteArray();
    if (path.isEmpty()) {
        EVP_DigestUpdate(context.get(), text.constData(), size_t(text.size()));
    } else {
        const std::shared_ptr<QFile> file = openLocalFile(path);
        QByteArray slice(4 * 1024 * 1024, Qt::Uninitialized);
        for (;;) {
            const qint64 read = file->read(slice.data(), slice.size());
            if (read < 0)
                throw LocalFileError(LocalFileError::Unreadable, path, file->errorString());
            if (read == 0)
                break;
            EVP_DigestUpdate(context.get(), slice.constData(), size_t(read));
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
    }
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) != 1)
        co_return QByteArray();
    digest.resize(length);
    co_return digest;
}

} // namespace

QCoro::Task<bool> TemporaryFile::matchesWhole()
{
    if (!_resumed)
        co_return true;
    QByteArray remote;
    try {
        // Asked first: the server hashes while the local file is read.
        QCoro::Task<QByteArray> asked = sessionOf(_on).fileHash(_path, QByteArrayLiteral("sha256"));
        const QByteArray local = co_await localSha256(_localPath, _text);
        remote = co_await std::move(asked);
        if (local.isEmpty())
            co_return true;
        co_return remote == local;
    } catch (const SftpStatusError &) {
    } catch (const SftpProtocolError &) {
    }
    // Not answered: the piece read back is all that was checked.
    co_return true;
}

QCoro::Task<void> TemporaryFile::startOver(SharedWrites &shared)
{
    co_await removeIgnoringFailure(_on, _path);
    _created = false;
    _resumed = false;
    _lock.reset();
    shared.sent -= _acked;
    _acked = 0;
    interrupted();
}

QCoro::Task<bool> TemporaryFile::diskFull(const SharedWrites &shared) const
{
    if (!_created || !_on || !_on->hasExtension("statvfs@openssh.com"))
        co_return false;
    try {
        // A server that reports no size at all says nothing of a full disk.
        const sftp::SftpDiskSpace space = co_await sessionOf(_on).diskSpace(shared.folder);
        co_return space.bytesTotal() > 0 && space.bytesAvailable() < quint64(_size);
    } catch (const Error &) {
        co_return false;
    }
}

std::optional<LeftTemporaryName> TemporaryFile::leaveOnServer()
{
    if (!std::exchange(_created, false))
        return std::nullopt;
    return LeftTemporaryName{_path, std::move(_lock)};
}

QCoro::Task<void> TemporaryFile::discard(QPointer<sftp::SftpClient> session)
{
    if (!_created)
        co_return;
    if (!_closing) {
        _closing = Pending<>();
        closeInto(_on, _handle, *_closing);
    }
    try {
        co_await *_closing;
    } catch (...) {
    }
    try {
        co_await sessionOf(_on ? _on : session).remove(_path);
        _created = false;
    } catch (...) {
    }
}
