#pragma once

#include "feed_device.h"
#include "fuzz_access.h"

#include <QCoreApplication>
#include <memory>

namespace fuzz {

// A Client on a device that never connected, its handshake taken as done
// (only the message handlers run), optionally authenticated.
inline std::unique_ptr<ssh::Client> makeClient()
{
    ssh::ClientOptions options;
    options.user = QStringLiteral("fuzz");
    options.password = [] { return QStringLiteral("not-a-secret"); };
    options.hostKeyCheck = [](const QString &, const QString &) { return std::nullopt; };
    std::unique_ptr<ssh::Client> c(ssh::FuzzAccess::makeClient(new FeedDevice, std::move(options)));
    ssh::FuzzAccess::ready(*c);
    return c;
}

inline void authenticate(ssh::Client &c)
{
    ssh::FuzzAccess::message(c, QByteArray(1, char(6)));  // SERVICE_ACCEPT
    ssh::FuzzAccess::message(c, QByteArray(1, char(52))); // USERAUTH_SUCCESS
}

// Runs what completions queued (coroutine resumptions, deferred deletes).
inline void drainEvents()
{
    // Posted events only: polling the dispatcher costs more than the parsing.
    for (int i = 0; i < 4; ++i)
        QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace fuzz
