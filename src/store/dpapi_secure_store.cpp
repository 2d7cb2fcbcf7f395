#include "store/dpapi_secure_store.h"

#include "store/json_file.h"

#include <QCoroTimer>
#include <QJsonDocument>
#include <QJsonObject>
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
    co_return jsonFile::textAt(jsonFile::load(_filePath, unprotect), key);
}

QCoro::Task<void> DpapiSecureStore::write(QString key, QString value)
{
    co_await QCoro::sleepFor(0ms);
    QJsonObject object = jsonFile::loadForWrite(_filePath, unprotect);
    object.insert(key, value);
    jsonFile::save(_filePath, protect(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}
