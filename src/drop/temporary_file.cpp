#include "drop/temporary_file.h"

#include "drop/local_file.h"
#include "drop/naming.h"
#include "drop/publishing.h"

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <deque>

namespace {

constexpr qsizetype writePiece = 16384;
// Tags tried for one file when others' files keep holding its temporary name.
constexpr int maxNameAttempts = 64;
constexpr quint32 tagSpace = 1u << 24;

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

QCoro::Task<void> TemporaryFile::open(SharedWrites &shared, QString baseName, quint32 tag)
{
    // Opened before anything of it is sent: a file that cannot be read leaves nothing.
    if (!_localPath.isEmpty())
        _source = openLocalFile(_localPath);
    QString tagged = tagText(tag);
    for (int attempt = 1;; ++attempt) {
        _path = shared.folder + u'/' + naming::temporaryName(baseName, tagged);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point sentAt = Clock::now();
        std::exception_ptr refused;
        try {
            _handle = co_await sessionOf(shared.session).open(_path, _writeCreate);
        } catch (const SftpStatusError &) {
            refused = std::current_exception();
        }
        if (refused) {
            // Someone else's file under that name: another tag. Anything else is a real failure.
            const bool taken = co_await remoteNameExists(shared.session, _path);
            if (!taken || attempt == maxNameAttempts)
                std::rethrow_exception(refused);
            tagged = tagText(randomTag());
            continue;
        }
        _created = true;
        if (!shared.window)
            shared.window.emplace(shared.minWindow, std::max<qint64>(shared.maxWindow, writePiece),
                                  Clock::now() - sentAt);
        co_return;
    }
}

// Pieces of 16384 bytes at ascending offsets, read as the window allows, so
// that all files in flight together hold at most the window's bytes; then
// CLOSE right behind the last WRITE.
QCoro::Task<bool> TemporaryFile::write(SharedWrites &shared, QString label, std::function<bool()> mayGoOn)
{
    const std::shared_ptr<QFile> file = std::exchange(_source, {});
    const qint64 expected = file ? file->size() : _text.size();
    _size = expected;
    const auto changed = [this] { return LocalFileError(LocalFileError::Changed, _localPath); };

    using Clock = std::chrono::steady_clock;
    struct InFlight {
        Pending<sftp::SftpReply> reply;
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

    qint64 offset = 0;
    bool atEnd = false;
    for (;;) {
        if (!mayGoOn())
            co_return false;
        while (!atEnd && shared.held < shared.window->size()) {
            const qint64 n = std::min<qint64>(writePiece, expected - offset + 1);
            QByteArray piece;
            if (file) {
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
            inFlight.push_back({sessionOf(shared.session).write(_handle, quint64(offset), std::move(piece)), size,
                                Clock::now(), shared.held});
            offset += size;
        }
        if (atEnd && !_closing) {
            if (offset != expected || (file && checkLocalFile(_localPath).size != expected))
                throw changed();
            _closing = Pending<>();
            closeInto(shared.session, _handle, *_closing);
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
        if (shared.progress && mayGoOn())
            shared.progress(shared.sent, shared.total, label);
    }
    co_await *_closing;
    co_return true;
}

QCoro::Task<bool> TemporaryFile::diskFull(const SharedWrites &shared) const
{
    if (!_created || !shared.session || !shared.session->hasExtension("statvfs@openssh.com"))
        co_return false;
    try {
        // A server that reports no size at all says nothing of a full disk.
        const sftp::SftpDiskSpace space = co_await sessionOf(shared.session).diskSpace(shared.folder);
        co_return space.bytesTotal() > 0 && space.bytesAvailable() < quint64(_size);
    } catch (const Error &) {
        co_return false;
    }
}

QCoro::Task<void> TemporaryFile::discard(QPointer<sftp::SftpClient> session)
{
    if (!_created)
        co_return;
    if (!_closing) {
        _closing = Pending<>();
        closeInto(session, _handle, *_closing);
    }
    try {
        co_await *_closing;
    } catch (...) {
    }
    try {
        co_await sessionOf(session).remove(_path);
        _created = false;
    } catch (...) {
    }
}
