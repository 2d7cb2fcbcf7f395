#include "drop/installation_id.h"

#include "store/store_keys.h"

#include <QRandomGenerator>

QCoro::Task<QByteArray> installationId(SecureStore &store)
{
    try {
        if (const std::optional<QString> known = co_await store.read(storeKeys::installationId))
            co_return known->toLatin1();
        QByteArray id(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()), id.size() / 4);
        const QString made = QString::fromLatin1(id.toHex());
        co_await store.write(storeKeys::installationId, made);
        co_return made.toLatin1();
    } catch (const std::exception &) {
        // Without it files are still continued within a run, only not across runs.
        co_return QByteArray();
    }
}
