// SFTP replies on a channel: VERSION, then replies while requests are outstanding.
#include "fuzz_input.h"
#include "session.h"
#include "targets.h"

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

} // namespace

Outcome sftp(QByteArrayView data)
{
    FuzzInput in(data);
    const quint8 mode = in.byte();
    std::unique_ptr<ssh::Client> c = makeClient();
    authenticate(*c);
    ssh::Channel *channel = ssh::FuzzAccess::openChannel(*c, 0, 0, 1 << 20, 32768);
    auto sftp = std::make_unique<ssh::SftpClient>(channel);
    sftp->start();

    // Request ids 0 to 4, in this order, once VERSION is in.
    std::vector<QCoro::Task<>> operations;
    operations.push_back(settle(sftp->listDirectory(QStringLiteral("/drop"))));
    operations.push_back(settle(sftp->open(QStringLiteral("/drop/a.txt"), ssh::sftp::OpenWrite | ssh::sftp::OpenCreate)));
    operations.push_back(settle(sftp->makeDirectory(QStringLiteral("/drop/2024-01-01"))));
    Pending<ssh::SftpReply> write = sftp->write("h", 0, "data");
    operations.push_back(settle(sftp->close("h")));

    if (mode & 1)
        ssh::FuzzAccess::channelData(*channel, versionPacket());
    while (!in.atEnd() && !ssh::FuzzAccess::failed(*sftp) && c->isOpen()) {
        // Channel data never exceeds our maximum packet.
        const QByteArray piece = in.chunk().left(ssh::Channel::maxPacket);
        if (!piece.isEmpty())
            ssh::FuzzAccess::channelData(*channel, piece);
        drainEvents();
    }
    const bool refused = ssh::FuzzAccess::failed(*sftp) || !c->isOpen();
    sftp.reset();
    drainEvents();
    c.reset();
    drainEvents();
    return refused ? Outcome::Refused : Outcome::Accepted;
}

} // namespace fuzz
