#pragma once

#include "store/secure_store.h"

#include <QCoroTask>
#include <QString>
#include <optional>

// A server's host key as remembered for its host and port: the algorithm it
// was met with (empty for entries kept before algorithms were) and its
// SHA-256 fingerprint, "SHA256:…".
struct RememberedHostKey {
    QString algorithm;
    QString fingerprint;

    bool operator==(const RememberedHostKey &) const = default;

    // "ssh-ed25519 SHA256:…", or an older entry's bare fingerprint.
    static std::optional<RememberedHostKey> fromStored(const QString &value);
    QString toStored() const;
    // "SHA256:… (ssh-ed25519)", as the user reads it.
    QString shown() const;

    static QCoro::Task<std::optional<RememberedHostKey>> read(SecureStore &store, QString host, qint64 port);
    static QCoro::Task<void> write(SecureStore &store, QString host, qint64 port, RememberedHostKey key);
};
