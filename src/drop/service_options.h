#pragma once

#include "drop/drop_service.h"

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The service's clock, time limits and windows; tests shorten or fix them.
struct SftpServiceOptions {
    // The local clock.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(10);
    std::chrono::milliseconds sftpStartTimeout = std::chrono::seconds(30);
    // A batch whose requests get no answer for this long fails and the connection is dropped.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
    // Day folders listed at once by listRecent.
    int listConcurrency = 128;
    // Bytes of a batch's files read and sent but not yet acknowledged: at
    // least minWriteWindow, more as the round trip asks, at most writeWindow.
    qint64 minWriteWindow = 512 * 1024;
    qint64 writeWindow = 4 * 1024 * 1024;
    // Files of a batch opened on the server and not yet under their final
    // names, where the server gives no limits (drop/upload_limits.h).
    int filesInFlight = 32;
    // How long a cancelled or failed batch waits for the server to remove what it left.
    std::chrono::milliseconds cleanUpTimeout = std::chrono::seconds(5);
    // How long close waits for the answers to requests still out.
    std::chrono::milliseconds closeSettleTimeout = std::chrono::seconds(2);
    // A batch whose connection is lost tries a new one after each of these
    // waits (each stretched by up to a fifth), then fails.
    std::vector<std::chrono::milliseconds> reconnectWaits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4), std::chrono::seconds(8),
                                                             std::chrono::seconds(16)};
    // Temporary files left this long in a day folder are taken as abandoned.
    std::chrono::seconds abandonedAfter = std::chrono::hours(24);
    // Accept the server only with this fingerprint, whatever is remembered,
    // and remember it once the session is open.
    std::optional<QString> acceptHostKey = std::nullopt;
    // Asked when the profile's key file needs a passphrase; without it such
    // a key cannot be used.
    AskPassphrase askPassphrase = nullptr;
};
