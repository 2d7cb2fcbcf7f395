#pragma once

// Drop profiles that point at the test peers, logged in as their test user.
#include "peers/test_proftpd.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "store/vps_config.h"

inline VpsConfig profileFor(const TestSshd &sshd, const QString &folder)
{
    return VpsConfig(QStringLiteral("127.0.0.1"), sshd.port(), TestSshd::user(), TestSshd::password(), folder);
}

// ProFTPD logs in sshd's test user with the same password.
inline VpsConfig profileFor(const TestProftpd &proftpd, const QString &folder)
{
    return VpsConfig(QStringLiteral("127.0.0.1"), proftpd.port(), TestSshd::user(), TestSshd::password(), folder);
}

inline VpsConfig profileFor(const TestServer &server, const QString &folder = QStringLiteral("Drop"))
{
    return VpsConfig(QStringLiteral("127.0.0.1"), server.port(), server.user(), server.password(), folder);
}
