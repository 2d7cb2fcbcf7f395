#include "store/vps_config.h"

#include "base/text.h"

VpsConfig::VpsConfig(QString host, qint64 port, QString username, QString password,
                     QString remoteDir)
    : _host(std::move(host))
    , _port(port)
    , _username(std::move(username))
    , _password(std::move(password))
    , _remoteDir(std::move(remoteDir))
{
}

QCoro::Task<std::optional<VpsConfig>> VpsConfig::load(SecureStore &store)
{
    const std::optional<QString> host = co_await store.read(storeKeys::host);
    const std::optional<QString> username = co_await store.read(storeKeys::username);
    const std::optional<QString> password = co_await store.read(storeKeys::password);
    if (!host || host->isEmpty() || !username || !password)
        co_return std::nullopt;

    const std::optional<QString> portText = co_await store.read(storeKeys::port);
    const std::optional<QString> remoteDir = co_await store.read(storeKeys::remoteDir);

    const qint64 port = text::readInteger(portText.value_or(QString())).value_or(defaultPort);
    const QString folder = remoteDir && !remoteDir->isEmpty() ? *remoteDir : defaultRemoteDir();
    co_return VpsConfig(*host, port, *username, *password, folder);
}

QCoro::Task<void> VpsConfig::save(SecureStore &store) const
{
    // Copies: the profile may go while the writes are under way.
    const VpsConfig self = *this;
    co_await store.write(storeKeys::host, self._host);
    co_await store.write(storeKeys::port, QString::number(self._port));
    co_await store.write(storeKeys::username, self._username);
    co_await store.write(storeKeys::password, self._password);
    co_await store.write(storeKeys::remoteDir, self._remoteDir);
}
