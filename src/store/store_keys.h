#pragma once

#include <QString>
#include <QStringList>

// Every name the program keeps in its secure store, in one place, so any
// store (the keyring, a file beside it) and the tests reach the same entries.
namespace storeKeys {
// The profile.
inline const QString host = QStringLiteral("vps_host");
inline const QString port = QStringLiteral("vps_port");
inline const QString username = QStringLiteral("vps_username");
inline const QString password = QStringLiteral("vps_password");
inline const QString remoteDir = QStringLiteral("vps_remote_dir");
inline const QString loginKey = QStringLiteral("vps_login_key");
// The key file's passphrase, only where the user asked for it to be remembered.
inline const QString keyPassphrase = QStringLiteral("vps_key_passphrase");
// The id that names this installation's resumable temporary files.
inline const QString installationId = QStringLiteral("installation_id");

// The profile's own entries, host first: what forgetting it empties, and
// what moves only whole, through the profile's save.
inline QStringList profile()
{
    return {host, password, keyPassphrase, username, port, remoteDir, loginKey};
}

// A server's host key, as remembered for its host and port.
inline QString hostKey(const QString &host, qint64 port)
{
    return QStringLiteral("vps_host_key/%1:%2").arg(host).arg(port);
}
// The agent key that last logged in to a server (its fingerprint only).
inline QString agentKey(const QString &host, qint64 port)
{
    return QStringLiteral("vps_agent_key/%1:%2").arg(host).arg(port);
}
} // namespace storeKeys
