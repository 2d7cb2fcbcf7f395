#pragma once

#include "store/secure_store.h"
#include "store/store_keys.h"

#include <QCoroTask>
#include <QString>
#include <optional>

// How the profile logs in besides the password: with no key (every profile
// from before keys), a private key file, or the desktop's SSH agent.
struct LoginKeyChoice {
    enum Kind { None, File, Agent };
    Kind kind = None;
    QString path; // the key file, for File

    static LoginKeyChoice none() { return {}; }
    static LoginKeyChoice file(QString path) { return {File, std::move(path)}; }
    static LoginKeyChoice agent() { return {Agent, {}}; }

    // Stored as "", "agent" or "file:" and the path; anything else reads as none.
    QString toStored() const;
    static LoginKeyChoice fromStored(const QString &stored);

    bool operator==(const LoginKeyChoice &) const = default;
};

// The one server profile. Immutable: a new profile replaces the old one whole.
class VpsConfig {
public:
    VpsConfig(QString host, qint64 port, QString username, QString password, QString remoteDir,
              LoginKeyChoice loginKey = {});

    const QString &host() const { return _host; }
    qint64 port() const { return _port; }
    const QString &username() const { return _username; }
    // Exactly as typed, never trimmed.
    const QString &password() const { return _password; }
    const QString &remoteDir() const { return _remoteDir; }
    // With a key the password may be empty: the key alone may log in.
    const LoginKeyChoice &loginKey() const { return _loginKey; }

    bool operator==(const VpsConfig &) const = default;

    // What a profile gets where the user leaves a field empty or unreadable.
    static constexpr qint64 defaultPort = 22;
    static QString defaultRemoteDir() { return QStringLiteral("Drop"); }
    // A port a TCP connection can use.
    static bool isValidPort(qint64 port) { return port >= 1 && port <= 65535; }

    // The stored profile, or nothing when the store holds no complete one.
    static QCoro::Task<std::optional<VpsConfig>> load(SecureStore &store);

    // Writes all six keys, each write completed before the next. When a
    // write fails, what was already written is put back to `previous` (the
    // profile the store held, if any) before the failure passes on, so the
    // store never pairs one server with another's user and password.
    QCoro::Task<void> save(SecureStore &store, std::optional<VpsConfig> previous = std::nullopt) const;

    // Empties the six keys and a remembered passphrase, the host first, so that from the first write on
    // the store holds no profile (load gives nothing) and the password is
    // gone by the end. Host keys remembered for servers stay.
    static QCoro::Task<void> forget(SecureStore &store);

private:
    QString _host;
    qint64 _port;
    QString _username;
    QString _password;
    QString _remoteDir;
    LoginKeyChoice _loginKey;
};
