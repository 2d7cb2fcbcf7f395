// SFTP replies on a byte stream: VERSION, then replies while requests are outstanding.
#include "fuzz_input.h"
#include "session.h"
#include "targets.h"

#include "sftp/sftp_client.h"
#include "ssh/wire.h"

#include <QCoroTask>
#include <cstdlib>

namespace fuzz {

namespace {

// Awaits one operation; a failure other than Error is a crash.
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const Error &) {
    } catch (...) {
        std::abort();
    }
}

QByteArray versionPacket()
{
    return ssh::Writer().uint32(5).byte(2).uint32(3).take();
}

// The client's side of a stream whose server is the fuzz input; what the client writes is dropped.
class FeedStream : public ssh::ByteStream {
public:
    ~FeedStream()
    {
        if (_receiver)
            _receiver->streamGone();
    }
    void write(QByteArray) override {}
    void requestService(const QByteArray &) override {}
    void setReceiver(ssh::ByteStreamReceiver *receiver) override { _receiver = receiver; }
    void push(const QByteArray &bytes)
    {
        if (_receiver)
            _receiver->streamData(bytes);
    }

private:
    ssh::ByteStreamReceiver *_receiver = nullptr;
};

// The largest piece a channel hands over at once.
constexpr qsizetype maxPiece = 32768;

} // namespace

Outcome sftp(QByteArrayView data)
{
    FuzzInput in(data);
    const quint8 mode = in.byte();
    FeedStream stream;
    auto sftp = std::make_unique<sftp::SftpClient>(&stream);
    sftp->start();

    // Request ids 0 to 4, in this order, once VERSION is in.
    std::vector<QCoro::Task<>> operations;
    operations.push_back(settle(sftp->listDirectory(QStringLiteral("/drop"))));
    operations.push_back(settle(sftp->open(QStringLiteral("/drop/a.txt"), sftp::OpenWrite | sftp::OpenCreate)));
    operations.push_back(settle(sftp->makeDirectory(QStringLiteral("/drop/2024-01-01"))));
    Pending<sftp::SftpReply> write = sftp->write("h", 0, "data");
    operations.push_back(settle(sftp->close("h")));

    if (mode & 1)
        stream.push(versionPacket());
    while (!in.atEnd() && !sftp->failure()) {
        const QByteArray piece = in.chunk().left(maxPiece);
        if (!piece.isEmpty())
            stream.push(piece);
        drainEvents();
    }
    const bool refused = bool(sftp->failure());
    sftp.reset();
    drainEvents();
    return refused ? Outcome::Refused : Outcome::Accepted;
}

} // namespace fuzz
