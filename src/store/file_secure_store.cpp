#include "store/file_secure_store.h"

#include "store/json_file.h"
#include "store/vps_config.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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
    const QJsonObject object = jsonFile::load(_filePath);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it->isString() && !isSecret(it.key()))
            values.insert(it.key(), it->toString());
    }
    return values;
}

bool FileSecureStore::remove()
{
    return QFile::remove(_filePath) || !exists();
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key)
{
    if (isSecret(key))
        co_return _secrets.value(key);
    co_return jsonFile::textAt(jsonFile::load(_filePath), key);
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value)
{
    if (isSecret(key)) {
        _secrets.insert(key, value);
        co_return;
    }
    QJsonObject object = jsonFile::loadForWrite(_filePath);
    object.insert(key, value);
    jsonFile::save(_filePath, QJsonDocument(object).toJson(QJsonDocument::Indented), ownerOnly);
}
