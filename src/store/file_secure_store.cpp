/*
 * Splits values by key: secrets live in a hash in memory, the rest in a JSON file that is read
 * again for each call. The coroutines never suspend, so a read or write has finished its work by
 * the time the call returns its task.
 */
#include "store/file_secure_store.h"

#include "store/vps_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A missing file counts as an empty object, so the first write needs no special case. An empty
// file or a top-level array is Damaged, while a file that cannot be opened is FileFailed; write()
// treats the two differently.
QJsonObject loadObject(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject())
        throw SecureStoreError(SecureStoreError::Damaged, path);
    return doc.object();
}

bool isSecret(const QString &key)
{
    return FileSecureStore::secretKeys().contains(key);
}

} // namespace

FileSecureStore::FileSecureStore()
    : FileSecureStore(defaultPath())
{
}

FileSecureStore::FileSecureStore(QString filePath)
    : _filePath(std::move(filePath))
{
}

QString FileSecureStore::defaultPath()
{
    // Not the application's own config name: both programs open the same file.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/corvane/profile.json");
}

QStringList FileSecureStore::secretKeys()
{
    return {storeKeys::password, storeKeys::keyPassphrase};
}

bool FileSecureStore::exists() const
{
    return QFileInfo::exists(_filePath);
}

QHash<QString, QString> FileSecureStore::entries() const
{
    QHash<QString, QString> values;
    const QJsonObject object = loadObject(_filePath);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A secret key found in the file is skipped too, as read() would never take it from there.
        if (it->isString() && !isSecret(it.key()))
            values.insert(it.key(), it->toString());
    }
    return values;
}

bool FileSecureStore::remove()
{
    // QFile::remove fails on a missing file; the second test turns that into success.
    return QFile::remove(_filePath) || !exists();
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key)
{
    // An unset secret gives an empty string, not nullopt as an absent ordinary key does.
    if (isSecret(key))
        co_return _secrets.value(key);
    const QJsonObject object = loadObject(_filePath);
    const auto it = object.constFind(key);
    if (it == object.constEnd() || !it->isString())
        co_return std::nullopt;
    co_return it->toString();
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value)
{
    if (isSecret(key)) {
        _secrets.insert(key, value);
        co_return;
    }
    QJsonObject object;
    try {
        object = loadObject(_filePath);
    } catch (const SecureStoreError &e) {
        // A damaged file would refuse every write, starting over included.
        if (e.kind != SecureStoreError::Damaged)
            throw;
        const QString aside = _filePath + QStringLiteral(".damaged");
        // QFile::rename does not overwrite, so an earlier damaged copy has to go first; only the
        // latest is kept.
        QFile::remove(aside);
        if (!QFile::rename(_filePath, aside))
            throw SecureStoreError(SecureStoreError::FileFailed,
                                   QStringLiteral("could not move %1 aside").arg(_filePath));
    }
    object.insert(key, value);

    const QString folder = QFileInfo(_filePath).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            throw SecureStoreError(SecureStoreError::FileFailed, QStringLiteral("could not create %1").arg(folder));
        // A folder needs the execute bit to be entered. One that already exists keeps its
        // permissions.
        QFile::setPermissions(folder, ownerOnly | QFileDevice::ExeOwner);
    }
    // QSaveFile writes to a temporary file that replaces the old one in commit(), so a failure
    // before that leaves the old content intact.
    QSaveFile file(_filePath);
    // Owner only from the start: the new file is never readable by others,
    // not even before its first byte.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    // The result needs no check here: QSaveFile remembers a failed write and commit() then returns
    // false.
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    if (!file.commit())
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
}
