#pragma once

#include "store/secure_store.h"

#include <QCoroTask>
#include <QString>
#include <optional>

// The one server profile. Immutable: a new profile replaces the old one whole.
class VpsConfig {
public:
    VpsConfig(QString host, qint64 port, QString username, QString password, QString remoteDir);

    const QString &host() const { return _host; }
    qint64 port() const { return _port; }
    const QString &username() const { return _username; }
    // Exactly as typed, never trimmed.
    const QString &password() const { return _password; }
    const QString &remoteDir() const { return _remoteDir; }

    bool operator==(const VpsConfig &) const = default;

    // What a profile gets where the user leaves a field empty or unreadable.
    static constexpr qint64 defaultPort = 22;
    static QString defaultRemoteDir() { return QStringLiteral("Drop"); }
    // A port a TCP connection can use.
    static bool isValidPort(qint64 port) { return port >= 1 && port <= 65535; }

    // The stored profile, or nothing when the store holds no complete one.
    static QCoro::Task<std::optional<VpsConfig>> load(SecureStore &store);

    // Writes all five keys, each write completed before the next. When a
    // write fails, what was already written is put back to `previous` (the
    // profile the store held, if any) before the failure passes on, so the
    // store never pairs one server with another's user and password.
    QCoro::Task<void> save(SecureStore &store, std::optional<VpsConfig> previous = std::nullopt) const;

    // Empties the five keys, the host first, so that from the first write on
    // the store holds no profile (load gives nothing) and the password is
    // gone by the end. Host keys remembered for servers stay.
    static QCoro::Task<void> forget(SecureStore &store);

private:
    QString _host;
    qint64 _port;
    QString _username;
    QString _password;
    QString _remoteDir;
};

namespace storeKeys {
inline const QString host = QStringLiteral("vps_host");
inline const QString port = QStringLiteral("vps_port");
inline const QString username = QStringLiteral("vps_username");
inline const QString password = QStringLiteral("vps_password");
inline const QString remoteDir = QStringLiteral("vps_remote_dir");
} // namespace storeKeys
