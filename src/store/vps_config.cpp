#include "store/vps_config.h"

#include "base/text.h"

namespace {

const QString agentStored = QStringLiteral("agent");
const QString filePrefix = QStringLiteral("file:");

} // namespace

QString LoginKeyChoice::toStored() const
{
    switch (kind) {
    case File:
        return filePrefix + path;
    case Agent:
        return agentStored;
    case None:
        break;
    }
    return {};
}

LoginKeyChoice LoginKeyChoice::fromStored(const QString &stored)
{
    if (stored == agentStored)
        return agent();
    if (stored.startsWith(filePrefix) && stored.size() > filePrefix.size())
        return file(stored.mid(filePrefix.size()));
    return none();
}

VpsConfig::VpsConfig(QString host, qint64 port, QString username, QString password,
                     QString remoteDir, LoginKeyChoice loginKey)
    : _host(std::move(host))
    , _port(port)
    , _username(std::move(username))
    , _password(std::move(password))
    , _remoteDir(std::move(remoteDir))
    , _loginKey(std::move(loginKey))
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
    // A profile saved before keys has none.
    const std::optional<QString> loginKey = co_await store.read(storeKeys::loginKey);

    const qint64 port = text::readInteger(portText.value_or(QString())).value_or(defaultPort);
    const QString folder = remoteDir && !remoteDir->isEmpty() ? *remoteDir : defaultRemoteDir();
    co_return VpsConfig(*host, port, *username, *password, folder,
                        LoginKeyChoice::fromStored(loginKey.value_or(QString())));
}

namespace {

// The six keys in the order they are written, with a profile's stored form.
QList<std::pair<QString, QString>> storedForm(const VpsConfig &c)
{
    return {{storeKeys::host, c.host()},
            {storeKeys::port, QString::number(c.port())},
            {storeKeys::username, c.username()},
            {storeKeys::password, c.password()},
            {storeKeys::remoteDir, c.remoteDir()},
            {storeKeys::loginKey, c.loginKey().toStored()}};
}

// Puts the first `written` keys back. An empty host goes first: until the
// old host is back, the store holds no profile at all rather than a mixed one.
QCoro::Task<ProfileNotSaved::Left> putBack(SecureStore &store, qsizetype written, std::optional<VpsConfig> previous)
{
    try {
        co_await store.write(storeKeys::host, QString());
    } catch (const std::exception &) {
        co_return ProfileNotSaved::Mixed;
    }
    if (!previous)
        co_return ProfileNotSaved::Nothing;
    try {
        const auto old = storedForm(*previous);
        for (qsizetype i = 1; i < written; ++i)
            co_await store.write(old[i].first, old[i].second);
        co_await store.write(storeKeys::host, previous->host());
    } catch (const std::exception &) {
        co_return ProfileNotSaved::NotPutBack;
    }
    co_return ProfileNotSaved::Previous;
}

SecureStoreError asStoreError(const std::exception_ptr &failure)
{
    if (const std::optional<SecureStoreError> e = failureAs<SecureStoreError>(failure))
        return *e;
    if (const std::optional<std::exception> e = failureAs<std::exception>(failure))
        return SecureStoreError(QString::fromUtf8(e->what()));
    return SecureStoreError(SecureStoreError::Unavailable);
}

} // namespace

QCoro::Task<void> VpsConfig::save(SecureStore &store, std::optional<VpsConfig> previous) const
{
    // Copies: the profile may go while the writes are under way.
    const auto values = storedForm(*this);
    qsizetype written = 0;
    std::exception_ptr failure;
    try {
        for (const auto &[key, value] : values) {
            co_await store.write(key, value);
            ++written;
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (written == 0)
        throw ProfileNotSaved(asStoreError(failure), ProfileNotSaved::Untouched);
    const ProfileNotSaved::Left left = co_await putBack(store, written, std::move(previous));
    throw ProfileNotSaved(asStoreError(failure), left);
}

QCoro::Task<void> VpsConfig::forget(SecureStore &store)
{
    // The store has no removal; an empty host is no profile.
    for (const QString &key : storeKeys::profile())
        co_await store.write(key, QString());
}
