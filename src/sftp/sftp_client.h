#pragma once

#include "base/errors.h"
#include "base/pending.h"
#include "ssh/byte_stream.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace sftp {

// File attributes of protocol version 3; each may be absent.
struct SftpAttributes {
    std::optional<quint64> size;
    std::optional<quint32> uid, gid;
    std::optional<quint32> permissions;
    std::optional<quint32> atime, mtime;
    QList<std::pair<QByteArray, QByteArray>> extended;
};

struct SftpEntry {
    QString name;
    SftpAttributes attributes;
};

// Packet types, status codes and open flags.
enum : quint8 {
    Init = 1, Version = 2, Open = 3, Close = 4, Read = 5, Write = 6, LStat = 7, FStat = 8,
    OpenDir = 11, ReadDir = 12, Remove = 13, MkDir = 14, Stat = 17, Rename = 18, Extended = 200,
    Status = 101, Handle = 102, Data = 103, Name = 104, Attrs = 105, ExtendedReply = 201,
};
enum : quint32 { Ok = 0, Eof = 1, NoSuchFile = 2, PermissionDenied = 3, Failure = 4 };
enum : quint32 { OpenRead = 0x01, OpenWrite = 0x02, OpenAppend = 0x04, OpenCreate = 0x08,
                 OpenTruncate = 0x10, OpenExclusive = 0x20 };

// Space on the file system holding a path, from "statvfs@openssh.com".
struct SftpDiskSpace {
    quint64 blockSize = 0;
    quint64 blocks = 0;          // the whole file system; 0 when the server does not say
    quint64 blocksAvailable = 0; // to an unprivileged user
    quint64 bytesTotal() const { return blockSize * blocks; }
    quint64 bytesAvailable() const { return blockSize * blocksAvailable; }
};

// What "limits@openssh.com" says, as the server gave it; 0 where it sets no limit.
struct SftpLimits {
    quint64 maxPacketLength = 0;
    quint64 maxReadLength = 0;
    quint64 maxWriteLength = 0;
    quint64 maxOpenHandles = 0;
};

struct SftpReply {
    quint8 type = 0;
    QByteArray body; // after the request id
};

// An SFTP version 3 client over any byte stream (an SSH channel, or a pipe
// in the tests). Several requests may be outstanding; replies are matched by
// request id.
class SftpClient : public QObject, private ssh::ByteStreamReceiver {
    Q_OBJECT
public:
    // Takes over the stream's incoming side. start() asks for the "sftp"
    // service and sends INIT.
    explicit SftpClient(ssh::ByteStream *stream,
                        std::chrono::milliseconds versionTimeout = std::chrono::seconds(30),
                        QObject *parent = nullptr);
    ~SftpClient() override;

    void start();
    // Outstanding requests that get no reply for this long fail the session.
    void setStallTimeout(std::chrono::milliseconds timeout) { _stallDeadline.setInterval(timeout); }

    // A listing longer than this is refused: memory stays bounded whatever the server sends.
    static constexpr quint64 maxListingEntries = 1'000'000;
    // Every entry of the folder; one of more than maxListingEntries is refused.
    QCoro::Task<QList<SftpEntry>> listDirectory(QString path);
    // What readDirectory does with each entry as it arrives; false stops the
    // reading there.
    using EntrySink = std::function<bool(SftpEntry &&)>;
    // Reads the folder reply by reply, each entry handed to `take` as its
    // reply is read, so none is held here. True when the folder was read to
    // its end, false when `take` stopped it. Extended attributes are checked,
    // not kept. A name, long name, attribute block or handle beyond sane
    // sizes is a protocol error (SftpProtocolError). `ahead` READDIRs are
    // kept out at once, at most maxReadAhead: each reply is held until it is
    // read, up to a MiB from a hostile server.
    static constexpr int maxReadAhead = 4;
    QCoro::Task<bool> readDirectory(QString path, EntrySink take, int ahead = 1);
    QCoro::Task<void> makeDirectory(QString path);
    QCoro::Task<QByteArray> open(QString path, quint32 flags);
    // Sends one WRITE now (or once VERSION is in); await the result later.
    // The data is shared with the channel's queue, not copied.
    Pending<SftpReply> write(const QByteArray &handle, quint64 offset, QByteArray data);
    QCoro::Task<void> close(QByteArray handle);
    // Up to `length` bytes at `offset`: fewer where the file ends or the
    // server sends less, empty at its end.
    QCoro::Task<QByteArray> read(QByteArray handle, quint64 offset, quint32 length);
    // The attributes of an open file.
    QCoro::Task<SftpAttributes> fstat(QByteArray handle);
    // Fails when `to` exists: version 3 servers never replace it.
    QCoro::Task<void> rename(QString from, QString to);
    // "hardlink@openssh.com": `to` becomes a second name of `from`; fails when `to` exists.
    QCoro::Task<void> hardLink(QString from, QString to);
    // "posix-rename@openssh.com": rename(2), which replaces `to` if it exists.
    QCoro::Task<void> posixRename(QString from, QString to);
    QCoro::Task<void> remove(QString path);
    // The entry itself, not what a link points to.
    QCoro::Task<SftpAttributes> lstat(QString path);
    // What the path leads to, symbolic links followed.
    QCoro::Task<SftpAttributes> stat(QString path);
    // Needs the server's "statvfs@openssh.com".
    QCoro::Task<SftpDiskSpace> diskSpace(QString path);
    // "check-file-name": the server's hash of the whole file, with the one
    // algorithm asked for. Some servers answer it without naming it in
    // VERSION; one that does not know it answers with a status, which throws.
    QCoro::Task<QByteArray> fileHash(QString path, QByteArray algorithm);

    // An extension the server named in its VERSION.
    bool hasExtension(const QByteArray &name) const { return _extensions.contains(name); }
    // Once VERSION is in: the server's limits where it offers
    // "limits@openssh.com" (asked once, ahead of every other request),
    // otherwise none. A refused or malformed answer counts as none.
    QCoro::Task<std::optional<SftpLimits>> limits();

    // A status reply of OK or EOF passes; any other status throws SftpStatusError;
    // another reply type throws SftpProtocolError.
    static void expectStatus(const SftpReply &reply);
    // A reply of that type passes; a status throws as expectStatus does (an
    // OK too: data was due); another type throws SftpProtocolError.
    static void expectReply(const SftpReply &reply, quint8 type);

    // Once every request sent so far is answered (or the session failed),
    // or after `limit`, whichever comes first.
    QCoro::Task<void> settled(std::chrono::milliseconds limit);

    // Why the session became unusable, once it has.
    std::exception_ptr failure() const { return _failure; }

Q_SIGNALS:
    // The session became unusable (a protocol failure, no VERSION in time, no
    // answer for the stall timeout, the stream gone); every request now fails.
    void failed();

private:
    Pending<SftpReply> request(quint8 type, const QByteArray &body, const QByteArray &data = {});
    // Sends a request and waits for its reply; throws if this client went meanwhile.
    QCoro::Task<SftpReply> call(quint8 type, QByteArray body);
    // The reply to a request sent before; throws if this client went meanwhile.
    QCoro::Task<SftpReply> answerTo(Pending<SftpReply> asked);
    // An extended request naming two paths, answered with a status.
    QCoro::Task<void> extendedOnTwoPaths(QByteArray name, QString from, QString to);
    void sendPacket(QByteArray header, QByteArray data);
    void streamData(const QByteArray &data) override;
    void streamFailed(std::exception_ptr error) override;
    void streamGone() override { _stream = nullptr; }
    void handlePacket(const QByteArray &packet);
    void failAll(std::exception_ptr error);
    void wakeSettled();
    QCoro::Task<QByteArray> handleRequest(quint8 type, QByteArray body);
    QCoro::Task<SftpAttributes> attributesRequest(quint8 type, QByteArray body);
    static QCoro::Task<void> askLimits(Pending<SftpReply> reply, SharedPending<std::optional<SftpLimits>> limits);

    ssh::ByteStream *_stream;
    QTimer _versionDeadline;
    QTimer _stallDeadline;
    std::optional<quint32> _version;
    QList<QByteArray> _extensions;
    std::exception_ptr _failure; // set once the session is unusable
    QList<QByteArray> _beforeVersion;
    QByteArray _inbox;
    quint32 _nextId = 0;
    QHash<quint32, Pending<SftpReply>> _outstanding;
    SharedPending<std::optional<SftpLimits>> _limits;
    std::vector<Pending<>> _settledWaiters;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace sftp
