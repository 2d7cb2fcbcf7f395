#include "store/dpapi_secure_store.h"

#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

#include <windows.h>
#include <dpapi.h>

using namespace std::chrono_literals;

namespace {

QByteArray protect(const QByteArray &plain)
{
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE *>(const_cast<char *>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecureStoreError(SecureStoreError::EncryptFailed);
    QByteArray result(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

QByteArray unprotect(const QByteArray &sealed)
{
    DATA_BLOB in{DWORD(sealed.size()), reinterpret_cast<BYTE *>(const_cast<char *>(sealed.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        throw SecureStoreError(SecureStoreError::DecryptFailed);
    QByteArray result(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

QJsonObject loadObject(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    const QJsonDocument doc = QJsonDocument::fromJson(unprotect(file.readAll()));
    if (!doc.isObject())
        throw SecureStoreError(SecureStoreError::Damaged);
    return doc.object();
}

} // namespace

DpapiSecureStore::DpapiSecureStore()
    : DpapiSecureStore(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                       + QStringLiteral("/store.dat"))
{
}

DpapiSecureStore::DpapiSecureStore(QString filePath)
    : _filePath(std::move(filePath))
{
}

QCoro::Task<std::optional<QString>> DpapiSecureStore::read(QString key)
{
    co_await QCoro::sleepFor(0ms);
    const QJsonObject object = loadObject(_filePath);
    const auto it = object.constFind(key);
    if (it == object.constEnd() || !it->isString())
        co_return std::nullopt;
    co_return it->toString();
}

QCoro::Task<void> DpapiSecureStore::write(QString key, QString value)
{
    co_await QCoro::sleepFor(0ms);
    QJsonObject object;
    try {
        object = loadObject(_filePath);
    } catch (const SecureStoreError &e) {
        // A file this user cannot read back would refuse every write, starting
        // over included: it is kept aside as NAME.damaged and a new one begun.
        if (e.kind != SecureStoreError::Damaged && e.kind != SecureStoreError::DecryptFailed)
            throw;
        const QString aside = _filePath + QStringLiteral(".damaged");
        QFile::remove(aside);
        if (!QFile::rename(_filePath, aside))
            throw SecureStoreError(SecureStoreError::FileFailed, QStringLiteral("could not move %1 aside").arg(_filePath));
    }
    object.insert(key, value);

    QDir().mkpath(QFileInfo(_filePath).absolutePath());
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
    file.write(protect(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    if (!file.commit())
        throw SecureStoreError(SecureStoreError::FileFailed, file.errorString());
}
