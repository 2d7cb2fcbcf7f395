#include "known_hosts_store.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

using namespace std::chrono_literals;

namespace {

QJsonObject loadObject(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    const QByteArray bytes = file.readAll();
    if (bytes.trimmed().isEmpty())
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        throw SecureStoreError(SecureStoreError::Damaged, path);
    return doc.object();
}

} // namespace

QCoro::Task<std::optional<QString>> KnownHostsStore::read(QString key)
{
    co_await QCoro::sleepFor(0ms);
    const QJsonValue v = (_path.isEmpty() ? _memory : loadObject(_path)).value(key);
    if (!v.isString())
        co_return std::nullopt;
    co_return v.toString();
}

QCoro::Task<void> KnownHostsStore::write(QString key, QString value)
{
    co_await QCoro::sleepFor(0ms);
    if (_path.isEmpty()) {
        _memory.insert(key, value);
        co_return;
    }
    QJsonObject object = loadObject(_path);
    object.insert(key, value);
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson());
    if (!file.commit())
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
}
