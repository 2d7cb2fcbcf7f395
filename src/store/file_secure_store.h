#pragma once

#include "store/secure_store.h"

#include <QHash>
#include <QStringList>

// The profile's way on where the desktop has no keyring: one JSON object of
// text values in the user's config folder, mode 0600, rewritten whole and
// atomically on every write. Secrets (the password, a key's passphrase)
// never reach the file: they are kept in memory for this process only, and
// read back empty in the next one, which asks for them again. A file that
// cannot be read fails every read; the next write keeps it aside as
// NAME.damaged and starts a new one.
class FileSecureStore : public SecureStore {
public:
    FileSecureStore();
    explicit FileSecureStore(QString filePath);

    // ~/.config/corvane/profile.json, or the platform's equivalent.
    static QString defaultPath();
    // The keys whose values stay in memory.
    static QStringList secretKeys();

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;

    const QString &filePath() const { return _filePath; }
    bool exists() const;
    // What the file holds, for moving it into another store; fails as a read does.
    QHash<QString, QString> entries() const;
    // The file goes (the secrets in memory stay); true once it is gone.
    bool remove();

private:
    QString _filePath;
    QHash<QString, QString> _secrets;
};
