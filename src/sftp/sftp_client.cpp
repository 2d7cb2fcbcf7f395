#include "sftp/sftp_client.h"

#include "ssh/channel.h"
#include "ssh/wire.h"

#include <QtEndian>

#include <algorithm>
#include <deque>

namespace sftp {

using ssh::Reader;
using ssh::Writer;

namespace {

// Larger replies than this are refused rather than buffered.
constexpr quint32 maxSftpPacket = 1024 * 1024;
// What one entry of a listing may hold. No file system names a file in
// more than a few hundred bytes (NAME_MAX is 255 on Linux, NTFS's 255 UTF-16
// units are at most 765 bytes of UTF-8), and no path is longer than
// PATH_MAX, 4096: a name beyond that is no file's, only a server making us
// hold its bytes, entry after entry.
constexpr qsizetype maxNameBytes = 4096;
// The `ls -l` line: the name and its columns, with room for long owner and group names.
constexpr qsizetype maxLongNameBytes = 8192;
// Extended attributes of one entry: servers send none (OpenSSH) or a few;
// these bounds leave room for many while a reply cannot become a block of
// tens of thousands of pairs, each held with its own allocations.
constexpr quint32 maxExtendedPairs = 256;
constexpr qsizetype maxExtendedBytes = 64 * 1024; // the pairs' wire bytes, length fields included
// Version 3 says a handle is at most 256 bytes; a longer one would go out
// again with every request on it (each WRITE of an upload).
constexpr qsizetype maxHandleBytes = 256;
// The least an entry of a NAME reply takes: an empty name, an empty long
// name and attribute flags.
constexpr qsizetype minEntryBytes = 12;

// The packet's header and body; trailing data of dataSize bytes follows it.
QByteArray packet(quint8 type, std::optional<quint32> id, QByteArrayView body, qsizetype dataSize = 0)
{
    const quint32 length = 1 + (id ? 4 : 0) + quint32(body.size() + dataSize);
    Writer w;
    w.uint32(length).byte(type);
    if (id)
        w.uint32(*id);
    w.raw(body);
    return w.take();
}

// Listings do not keep the extended attributes (nothing here uses them), only check their bounds.
SftpAttributes readAttributes(Reader &r, bool keepExtended = true)
{
    enum : quint32 { Size = 0x1, UidGid = 0x2, Permissions = 0x4, AcModTime = 0x8, Extended = 0x80000000 };
    SftpAttributes a;
    const quint32 flags = r.uint32();
    if (flags & Size)
        a.size = r.uint64();
    if (flags & UidGid) {
        a.uid = r.uint32();
        a.gid = r.uint32();
    }
    if (flags & Permissions)
        a.permissions = r.uint32();
    if (flags & AcModTime) {
        a.atime = r.uint32();
        a.mtime = r.uint32();
    }
    if (flags & Extended) {
        // Each pair is read before the next: a huge count cannot allocate ahead.
        const quint32 count = r.uint32();
        if (count > maxExtendedPairs)
            throw SftpProtocolError(QStringLiteral("too many extended attributes"));
        qsizetype bytes = 0;
        for (quint32 i = 0; i < count; ++i) {
            const QByteArrayView type = r.string();
            const QByteArrayView data = r.string();
            bytes += 8 + type.size() + data.size();
            if (bytes > maxExtendedBytes)
                throw SftpProtocolError(QStringLiteral("extended attributes too long"));
            if (keepExtended)
                a.extended.append({type.toByteArray(), data.toByteArray()});
        }
    }
    return a;
}

const QByteArray emptyAttributes(4, '\0');

SftpProtocolError unexpectedReply()
{
    return SftpProtocolError(QStringLiteral("Unexpected reply"));
}

} // namespace

SftpClient::SftpClient(ssh::ByteStream *stream, std::chrono::milliseconds versionTimeout, QObject *parent)
    : QObject(parent)
    , _stream(stream)
{
    stream->setReceiver(this);
    _stallDeadline.setSingleShot(true);
    _stallDeadline.setInterval(std::chrono::seconds(60));
    connect(&_stallDeadline, &QTimer::timeout, this, [this] {
        failAll(std::make_exception_ptr(ConnectionClosed({ConnectionEnd::StoppedAnswering, QStringLiteral("The server stopped answering")})));
    });
    _versionDeadline.setSingleShot(true);
    _versionDeadline.setInterval(versionTimeout);
    connect(&_versionDeadline, &QTimer::timeout, this, [this] {
        failAll(std::make_exception_ptr(
            SftpNotStarted(false, QStringLiteral("the server did not start the sftp subsystem in time"))));
    });
}

SftpClient::~SftpClient()
{
    *_alive = false;
    if (_stream)
        _stream->setReceiver(nullptr);
    failAll(std::make_exception_ptr(ConnectionClosed({ConnectionEnd::ClosedHere, QStringLiteral("Connection closed")})));
}

void SftpClient::start()
{
    _stream->requestService("sftp");
    // INIT goes out with the request; its reply is not awaited here.
    _stream->write(packet(sftp::Init, std::nullopt, Writer().uint32(3).bytes()));
    _versionDeadline.start();
}

// A refused subsystem is this session's failure to start: said as SFTP's own
// error, as every other way the start can fail.
void SftpClient::streamFailed(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ssh::ChannelRequestRefused &refused) {
        error = std::make_exception_ptr(SftpNotStarted(
            true, QStringLiteral("the server refused the %1 subsystem").arg(QLatin1String(refused.subject))));
    } catch (...) {
    }
    failAll(error);
}

void SftpClient::failAll(std::exception_ptr error)
{
    _versionDeadline.stop();
    _stallDeadline.stop();
    const bool first = !_failure;
    if (first)
        _failure = error;
    _beforeVersion.clear();
    const auto outstanding = std::exchange(_outstanding, {});
    for (Pending<SftpReply> reply : outstanding)
        reply.fail(_failure);
    _limits.fail(_failure);
    wakeSettled();
    if (first && *_alive)
        Q_EMIT failed();
}

QCoro::Task<void> SftpClient::settled(std::chrono::milliseconds limit)
{
    if (_outstanding.isEmpty() || _failure)
        co_return;
    Pending<> done;
    _settledWaiters.push_back(done);
    // Without a context: the wait ends in time even once this client is gone.
    QTimer::singleShot(limit, [done]() mutable { done.resolve(); });
    co_await done;
}

void SftpClient::wakeSettled()
{
    for (Pending<> &waiter : std::exchange(_settledWaiters, {}))
        waiter.resolve();
}

void SftpClient::sendPacket(QByteArray header, QByteArray data)
{
    if (_version) {
        _stream->write(std::move(header));
        _stream->write(std::move(data));
    } else {
        _beforeVersion.append(header + data);
    }
}

Pending<SftpReply> SftpClient::request(quint8 type, const QByteArray &body, const QByteArray &data)
{
    Pending<SftpReply> reply;
    if (_failure || !_stream) {
        reply.fail(_failure ? _failure : std::make_exception_ptr(ConnectionClosed({ConnectionEnd::ClosedHere, QStringLiteral("Connection closed")})));
        return reply;
    }
    const quint32 id = _nextId++;
    _outstanding.insert(id, reply);
    if (_version && !_stallDeadline.isActive())
        _stallDeadline.start();
    sendPacket(packet(type, id, body, data.size()), data);
    return reply;
}

QCoro::Task<SftpReply> SftpClient::call(quint8 type, QByteArray body)
{
    co_return co_await answerTo(request(type, body));
}

QCoro::Task<SftpReply> SftpClient::answerTo(Pending<SftpReply> asked)
{
    const std::shared_ptr<bool> alive = _alive;
    SftpReply reply = co_await asked;
    if (!*alive)
        throw ConnectionClosed({ConnectionEnd::ClosedHere, QStringLiteral("Connection closed")});
    co_return reply;
}

void SftpClient::streamData(const QByteArray &data)
{
    _inbox.append(data);
    qsizetype pos = 0;
    try {
        while (_inbox.size() - pos >= 4) {
            const quint32 length = qFromBigEndian<quint32>(_inbox.constData() + pos);
            if (length == 0 || length > maxSftpPacket)
                throw SftpProtocolError(QStringLiteral("bad packet length"));
            if (_inbox.size() - pos - 4 < qsizetype(length))
                break;
            const QByteArray one = _inbox.mid(pos + 4, length);
            pos += 4 + length;
            handlePacket(one);
            if (_failure)
                break;
        }
    } catch (const Error &) {
        failAll(std::current_exception());
    }
    _inbox.remove(0, pos);
    if (_failure)
        _inbox.clear();
}

void SftpClient::handlePacket(const QByteArray &bytes)
{
    Reader r(bytes);
    const quint8 type = r.byte();
    if (!_version) {
        if (type != sftp::Version)
            throw SftpProtocolError(QStringLiteral("Unexpected reply"));
        _versionDeadline.stop();
        const quint32 version = r.uint32();
        _version = version;
        // Name and data pairs; a malformed tail only costs the extensions.
        try {
            while (!r.atEnd()) {
                _extensions.append(r.string().toByteArray());
                r.string();
            }
        } catch (const ProtocolError &) {
        }
        if (version != 3) {
            failAll(std::make_exception_ptr(SftpProtocolError(QStringLiteral("Version mismatch: %1").arg(version))));
            return;
        }
        // Ahead of what waited for VERSION: its answer is in before the first file's.
        if (hasExtension(QByteArrayLiteral("limits@openssh.com")))
            askLimits(request(sftp::Extended, Writer().string(QByteArrayLiteral("limits@openssh.com")).take()),
                      _limits);
        else
            _limits.resolve(std::nullopt);
        const QList<QByteArray> queued = std::exchange(_beforeVersion, {});
        for (const QByteArray &p : queued)
            _stream->write(p);
        if (!_outstanding.isEmpty())
            _stallDeadline.start();
        return;
    }
    const quint32 id = r.uint32();
    auto it = _outstanding.find(id);
    if (it == _outstanding.end())
        throw SftpProtocolError(QStringLiteral("reply to an unknown request"));
    Pending<SftpReply> reply = *it;
    _outstanding.erase(it);
    // Any answer shows the server is alive.
    if (_outstanding.isEmpty()) {
        _stallDeadline.stop();
        wakeSettled();
    } else
        _stallDeadline.start();
    reply.resolve(SftpReply{type, r.rest().toByteArray()});
}

void SftpClient::expectReply(const SftpReply &reply, quint8 type)
{
    if (reply.type == sftp::Status) {
        // A refusal as the server put it; an OK where data was due is a broken server.
        expectStatus(reply);
        throw unexpectedReply();
    }
    if (reply.type != type)
        throw unexpectedReply();
}

void SftpClient::expectStatus(const SftpReply &reply)
{
    if (reply.type != sftp::Status)
        throw unexpectedReply();
    Reader r(reply.body);
    const quint32 code = r.uint32();
    if (code == sftp::Ok || code == sftp::Eof)
        return;
    // Version 3 servers add a message and a language tag; be lenient if absent.
    const QString message = r.atEnd() ? QString() : QString::fromUtf8(r.string());
    throw SftpStatusError(code, message);
}

QCoro::Task<QByteArray> SftpClient::handleRequest(quint8 type, QByteArray body)
{
    const SftpReply reply = co_await call(type, body);
    if (reply.type == sftp::Status) {
        expectStatus(reply);
        // A successful status where a handle was due is still a failure.
        Reader r(reply.body);
        throw SftpStatusError(r.uint32(), QString());
    }
    if (reply.type != sftp::Handle)
        throw unexpectedReply();
    QByteArray handle;
    try {
        Reader r(reply.body);
        handle = r.string().toByteArray();
    } catch (const ProtocolError &) {
        throw SftpProtocolError(QStringLiteral("malformed HANDLE reply"));
    }
    if (handle.size() > maxHandleBytes)
        throw SftpProtocolError(QStringLiteral("handle too long"));
    co_return handle;
}

QCoro::Task<QList<SftpEntry>> SftpClient::listDirectory(QString path)
{
    QList<SftpEntry> entries;
    co_await readDirectory(std::move(path), [&entries](SftpEntry &&e) {
        if (quint64(entries.size()) >= maxListingEntries)
            throw SftpProtocolError(QStringLiteral("directory listing too long"));
        entries.append(std::move(e));
        return true;
    });
    co_return entries;
}

QCoro::Task<bool> SftpClient::readDirectory(QString path, EntrySink take, int ahead)
{
    const QByteArray handle = co_await handleRequest(sftp::OpenDir, Writer().string(path.toUtf8()).take());
    const QByteArray readDir = Writer().string(handle).take();
    // Each READDIR answers with the entries after the last one's, so the
    // next ones can be out before the first is in: the end of a short folder
    // shows one round trip sooner. Those still out at the end answer EOF too.
    std::deque<Pending<SftpReply>> asked;
    for (int i = 0; i < std::clamp(ahead, 1, maxReadAhead); ++i)
        asked.push_back(request(sftp::ReadDir, readDir));
    bool stopped = false;
    while (!stopped) {
        const SftpReply reply = co_await answerTo(asked.front());
        asked.pop_front();
        if (reply.type == sftp::Status) {
            expectStatus(reply);
            break;
        }
        if (reply.type != sftp::Name)
            throw unexpectedReply();
        try {
            Reader r(reply.body);
            const quint32 count = r.uint32();
            if (count > r.rest().size() / minEntryBytes)
                throw SftpProtocolError(QStringLiteral("malformed NAME reply"));
            for (quint32 i = 0; i < count; ++i) {
                const QByteArrayView name = r.string();
                if (name.size() > maxNameBytes)
                    throw SftpProtocolError(QStringLiteral("file name too long"));
                if (r.string().size() > maxLongNameBytes)
                    throw SftpProtocolError(QStringLiteral("long name too long"));
                SftpEntry e;
                e.name = QString::fromUtf8(name);
                e.attributes = readAttributes(r, false);
                if (!take(std::move(e))) {
                    stopped = true;
                    break;
                }
            }
        } catch (const Error &e) {
            if (!dynamic_cast<const ProtocolError *>(&e) && !dynamic_cast<const SftpProtocolError *>(&e))
                throw;
            // The handle is given back without waiting; the reply is not ours to trust.
            request(sftp::Close, Writer().string(handle).take());
            if (dynamic_cast<const SftpProtocolError *>(&e))
                throw;
            throw SftpProtocolError(QStringLiteral("malformed NAME reply"));
        }
        if (!stopped)
            asked.push_back(request(sftp::ReadDir, readDir));
    }
    // The reply to CLOSE changes nothing of the listing: not waited for.
    request(sftp::Close, Writer().string(handle).take());
    co_return !stopped;
}

QCoro::Task<void> SftpClient::makeDirectory(QString path)
{
    expectStatus(co_await call(sftp::MkDir, Writer().string(path.toUtf8()).raw(emptyAttributes).take()));
}

QCoro::Task<QByteArray> SftpClient::open(QString path, quint32 flags)
{
    co_return co_await handleRequest(sftp::Open,
                                     Writer().string(path.toUtf8()).uint32(flags).raw(emptyAttributes).take());
}

Pending<SftpReply> SftpClient::write(const QByteArray &handle, quint64 offset, QByteArray data)
{
    // The data string's length prefix ends the body; its bytes follow as they are.
    return request(sftp::Write, Writer().string(handle).uint64(offset).uint32(quint32(data.size())).take(), data);
}

QCoro::Task<void> SftpClient::close(QByteArray handle)
{
    expectStatus(co_await call(sftp::Close, Writer().string(handle).take()));
}

QCoro::Task<void> SftpClient::rename(QString from, QString to)
{
    expectStatus(co_await call(sftp::Rename, Writer().string(from.toUtf8()).string(to.toUtf8()).take()));
}

QCoro::Task<void> SftpClient::hardLink(QString from, QString to)
{
    co_await extendedOnTwoPaths(QByteArrayLiteral("hardlink@openssh.com"), from, to);
}

QCoro::Task<void> SftpClient::posixRename(QString from, QString to)
{
    co_await extendedOnTwoPaths(QByteArrayLiteral("posix-rename@openssh.com"), from, to);
}

QCoro::Task<void> SftpClient::extendedOnTwoPaths(QByteArray name, QString from, QString to)
{
    expectStatus(co_await call(sftp::Extended,
                               Writer().string(name).string(from.toUtf8()).string(to.toUtf8()).take()));
}

QCoro::Task<void> SftpClient::remove(QString path)
{
    expectStatus(co_await call(sftp::Remove, Writer().string(path.toUtf8()).take()));
}

QCoro::Task<SftpAttributes> SftpClient::lstat(QString path)
{
    co_return co_await attributesRequest(sftp::LStat, Writer().string(path.toUtf8()).take());
}

QCoro::Task<SftpAttributes> SftpClient::stat(QString path)
{
    co_return co_await attributesRequest(sftp::Stat, Writer().string(path.toUtf8()).take());
}

QCoro::Task<SftpAttributes> SftpClient::fstat(QByteArray handle)
{
    co_return co_await attributesRequest(sftp::FStat, Writer().string(handle).take());
}

QCoro::Task<SftpAttributes> SftpClient::attributesRequest(quint8 type, QByteArray body)
{
    const SftpReply reply = co_await call(type, std::move(body));
    expectReply(reply, sftp::Attrs);
    try {
        Reader r(reply.body);
        co_return readAttributes(r);
    } catch (const SftpProtocolError &) {
        throw; // its own bound, said as such
    } catch (const ProtocolError &) {
        throw SftpProtocolError(QStringLiteral("malformed ATTRS reply"));
    }
}

QCoro::Task<QByteArray> SftpClient::read(QByteArray handle, quint64 offset, quint32 length)
{
    const SftpReply reply = co_await call(sftp::Read, Writer().string(handle).uint64(offset).uint32(length).take());
    if (reply.type == sftp::Status) {
        // EOF passes as no bytes; any other status throws.
        expectStatus(reply);
        co_return QByteArray();
    }
    if (reply.type != sftp::Data)
        throw unexpectedReply();
    QByteArray data;
    try {
        Reader r(reply.body);
        data = r.string().toByteArray();
    } catch (const ProtocolError &) {
        throw SftpProtocolError(QStringLiteral("malformed DATA reply"));
    }
    // More than asked for is a broken server, not data to trust.
    if (data.size() > qint64(length))
        throw SftpProtocolError(QStringLiteral("DATA reply longer than asked for"));
    co_return data;
}

QCoro::Task<std::optional<SftpLimits>> SftpClient::limits()
{
    const SharedPending<std::optional<SftpLimits>> limits = _limits;
    co_return co_await limits;
}

QCoro::Task<void> SftpClient::askLimits(Pending<SftpReply> reply, SharedPending<std::optional<SftpLimits>> limits)
{
    std::optional<SftpLimits> given;
    try {
        const SftpReply answer = co_await reply;
        if (answer.type == sftp::ExtendedReply) {
            Reader r(answer.body);
            SftpLimits l;
            l.maxPacketLength = r.uint64();
            l.maxReadLength = r.uint64();
            l.maxWriteLength = r.uint64();
            l.maxOpenHandles = r.uint64();
            given = l;
        }
    } catch (const ProtocolError &) {
        // A short answer: no limits known, as without the extension.
    } catch (...) {
        // The session failed; so does `limits`, with its cause.
        co_return;
    }
    limits.resolve(given);
}

QCoro::Task<SftpDiskSpace> SftpClient::diskSpace(QString path)
{
    const SftpReply reply = co_await call(
        sftp::Extended, Writer().string(QByteArrayLiteral("statvfs@openssh.com")).string(path.toUtf8()).take());
    expectReply(reply, sftp::ExtendedReply);
    try {
        Reader r(reply.body);
        SftpDiskSpace space;
        r.uint64(); // f_bsize
        space.blockSize = r.uint64(); // f_frsize, the unit of the counts
        space.blocks = r.uint64();
        r.uint64(); // f_bfree
        space.blocksAvailable = r.uint64();
        co_return space;
    } catch (const ProtocolError &) {
        throw SftpProtocolError(QStringLiteral("malformed statvfs reply"));
    }
}

QCoro::Task<QByteArray> SftpClient::fileHash(QString path, QByteArray algorithm)
{
    // Offset 0, length 0 (to the end) and block size 0: one hash of it all.
    const SftpReply reply = co_await call(sftp::Extended, Writer()
                                                              .string(QByteArrayLiteral("check-file-name"))
                                                              .string(path.toUtf8())
                                                              .string(algorithm)
                                                              .uint64(0)
                                                              .uint64(0)
                                                              .uint32(0)
                                                              .take());
    expectReply(reply, sftp::ExtendedReply);
    QByteArray answeredFor, hash;
    try {
        Reader r(reply.body);
        answeredFor = r.string().toByteArray();
        hash = r.rest().toByteArray();
    } catch (const ProtocolError &) {
        throw SftpProtocolError(QStringLiteral("malformed check-file reply"));
    }
    if (answeredFor != algorithm)
        throw SftpProtocolError(QStringLiteral("check-file answered with another algorithm"));
    co_return hash;
}

} // namespace sftp
