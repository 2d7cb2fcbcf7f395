#pragma once

// Reaches what the suites check of the SSH layer and no public interface
// gives: the transport's own bookkeeping, and a channel used without a
// ByteStream receiver (its data and request replies as callbacks). Befriended
// by Transport and Channel.

#include "ssh/channel.h"
#include "ssh/transport.h"

#include <functional>

namespace ssh {

struct TestAccess {
    static bool isReady(const Transport &t) { return t._firstKexDone; }
    static bool strictKex(const Transport &t) { return t._strict; }
    // Key exchanges completed, the first included.
    static int keyExchanges(const Transport &t) { return t._keyExchanges; }
    static const QByteArray &serverIdentification(const Transport &t) { return t._serverId; }
    static QByteArray clientIdentification() { return Transport::clientIdentification(); }

    static qint64 queuedBytes(const Channel &c) { return c.queuedBytes(); }
    static void sendRequest(Channel &c, const QByteArray &type, bool wantReply, const QByteArray &typeSpecific = {})
    {
        c.sendRequest(type, wantReply, typeSpecific);
    }
    static void onData(Channel &c, std::function<void(const QByteArray &)> f) { c.onData = std::move(f); }
    static void onRequestReply(Channel &c, std::function<void(bool)> f) { c.onRequestReply = std::move(f); }
};

} // namespace ssh
