// The identification line and the packets before NEWKEYS, as the socket delivers them.
#include "feed_socket.h"
#include "fuzz_access.h"
#include "fuzz_input.h"
#include "targets.h"

namespace fuzz {

Outcome transport(QByteArrayView data)
{
    FuzzInput in(data);
    // Bytes per readyRead: all at once, or pieces of 8 to 2040 bytes.
    const qsizetype piece = in.byte() * 8;
    const QByteArray stream = in.rest();

    auto *socket = new FeedSocket;
    ssh::Transport t(socket, [](const QString &, const QString &) { return true; }, quint64(1) << 30);
    t.start();
    for (qsizetype pos = 0; pos < stream.size() && t.isOpen();) {
        const qsizetype n = piece ? std::min(piece, stream.size() - pos) : stream.size();
        socket->push(QByteArrayView(stream).sliced(pos, n));
        pos += n;
        ssh::FuzzAccess::readyRead(t);
    }
    return t.isOpen() ? Outcome::Accepted : Outcome::Refused;
}

} // namespace fuzz
