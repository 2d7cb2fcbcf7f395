#pragma once

// A drop service on a test peer: the peer, an in-memory store and the
// service, with the local clock fixed at fixedNow unless a test says otherwise.
#include "memory_secure_store.h"
#include "peer_profiles.h"
#include "drop/sftp_service.h"

#include <memory>

inline const QDateTime fixedNow(QDate(2026, 12, 16), QTime(9, 30, 5));

inline SftpServiceOptions fixedClock(SftpServiceOptions options = {})
{
    options.clock = [] { return fixedNow; };
    return options;
}

// OpenSSH's sshd; the drop folder lies in a scratch folder of the test user's.
struct SshdDrop {
    TestSshd sshd;
    QString scratch;
    QString drop;
    MemorySecureStore store;
    std::unique_ptr<SftpService> service;

    bool start(const QString &folder = QStringLiteral("/Drop"), SftpServiceOptions options = fixedClock(),
               const QStringList &sshdOptions = {})
    {
        if (!sshd.start(sshdOptions))
            return false;
        scratch = sshd.scratchDir();
        drop = scratch + folder;
        renewService(std::move(options));
        return true;
    }

    // A new service on the same peer and store, as the program's next run has.
    void renewService(SftpServiceOptions options = fixedClock())
    {
        service.reset();
        service = std::make_unique<SftpService>(profileFor(sshd, drop), store, std::move(options));
    }

    // Where a store keeps the host key of this sshd.
    QString hostKeyStoreKey() const { return storeKeys::hostKey(QStringLiteral("127.0.0.1"), sshd.port()); }
};

// ProFTPD's mod_sftp; like SshdDrop, the drop folder lies in a scratch folder.
struct ProftpdDrop {
    TestProftpd proftpd;
    QString scratch;
    QString drop;
    MemorySecureStore store;
    std::unique_ptr<SftpService> service;

    bool start(const QString &folder = QStringLiteral("/Drop"), SftpServiceOptions options = fixedClock())
    {
        if (!proftpd.start())
            return false;
        scratch = proftpd.scratchDir();
        drop = scratch + folder;
        service = std::make_unique<SftpService>(profileFor(proftpd, drop), store, std::move(options));
        return true;
    }
};

// The recording test server playing one scenario; the drop folder is "Drop".
struct ServerDrop {
    TestServer server;
    MemorySecureStore store;
    std::unique_ptr<SftpService> service;

    bool start(const QString &scenario, const QStringList &arguments = {},
               SftpServiceOptions options = fixedClock())
    {
        if (!server.start(scenario, arguments))
            return false;
        service = std::make_unique<SftpService>(profileFor(server), store, std::move(options));
        return true;
    }
};
