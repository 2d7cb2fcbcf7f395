#include "store/json_file.h"

#include "store/secure_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace jsonFile {

QJsonObject load(const QString &path, const Transform &decode)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    const QByteArray bytes = file.readAll();
    const QJsonDocument doc = QJsonDocument::fromJson(decode ? decode(bytes) : bytes);
    if (!doc.isObject())
        throw SecureStoreError(SecureStoreError::Damaged, path);
    return doc.object();
}

std::optional<QString> textAt(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || !it->isString())
        return std::nullopt;
    return it->toString();
}

QJsonObject loadForWrite(const QString &path, const Transform &decode)
{
    try {
        return load(path, decode);
    } catch (const SecureStoreError &e) {
        if (e.kind != SecureStoreError::Damaged && e.kind != SecureStoreError::DecryptFailed)
            throw;
    }
    const QString aside = path + QStringLiteral(".damaged");
    QFile::remove(aside);
    if (!QFile::rename(path, aside))
        throw SecureStoreError(SecureStoreError::FileFailed, QStringLiteral("could not move %1 aside").arg(path));
    return {};
}

void save(const QString &path, const QByteArray &bytes, std::optional<QFileDevice::Permissions> permissions)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            throw SecureStoreError(SecureStoreError::FileFailed, QStringLiteral("could not create %1").arg(folder));
        if (permissions)
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QSaveFile file(path);
    // The permissions from the start: the new file is never readable by
    // others, not even before its first byte.
    if (!file.open(QIODevice::WriteOnly) || (permissions && !file.setPermissions(*permissions)))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    file.write(bytes);
    if (!file.commit())
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
}

} // namespace jsonFile
