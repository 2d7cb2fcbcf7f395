#include "store/remembered_host_key.h"

#include "store/store_keys.h"

std::optional<RememberedHostKey> RememberedHostKey::fromStored(const QString &value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const qsizetype space = trimmed.indexOf(u' ');
    if (space < 0)
        return RememberedHostKey{QString(), trimmed};
    return RememberedHostKey{trimmed.left(space), trimmed.mid(space + 1).trimmed()};
}

QString RememberedHostKey::toStored() const
{
    return algorithm.isEmpty() ? fingerprint : algorithm + u' ' + fingerprint;
}

QString RememberedHostKey::shown() const
{
    return algorithm.isEmpty() ? fingerprint : fingerprint + QStringLiteral(" (") + algorithm + u')';
}

QCoro::Task<std::optional<RememberedHostKey>> RememberedHostKey::read(SecureStore &store, QString host, qint64 port)
{
    const std::optional<QString> value = co_await store.read(storeKeys::hostKey(host, port));
    co_return value ? fromStored(*value) : std::nullopt;
}

QCoro::Task<void> RememberedHostKey::write(SecureStore &store, QString host, qint64 port, RememberedHostKey key)
{
    co_await store.write(storeKeys::hostKey(host, port), key.toStored());
}
