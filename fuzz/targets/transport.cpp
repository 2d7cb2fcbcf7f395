// The identification line and the packets before NEWKEYS, as the device delivers them.
#include "feed_device.h"
#include "fuzz_input.h"
#include "targets.h"

#include "ssh/transport.h"

namespace fuzz {

Outcome transport(QByteArrayView data)
{
    FuzzInput in(data);
    // Bytes per readyRead: all at once, or pieces of 8 to 2040 bytes.
    const qsizetype piece = in.byte() * 8;
    const QByteArray stream = in.rest();

    auto *device = new FeedDevice;
    ssh::Transport t(device, [](const QString &, const QString &) { return std::nullopt; }, quint64(1) << 30);
    t.start();
    for (qsizetype pos = 0; pos < stream.size() && t.isOpen();) {
        const qsizetype n = piece ? std::min(piece, stream.size() - pos) : stream.size();
        device->push(QByteArrayView(stream).sliced(pos, n));
        pos += n;
    }
    return t.isOpen() ? Outcome::Accepted : Outcome::Refused;
}

} // namespace fuzz
