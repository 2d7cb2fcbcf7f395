#include "keychain_secure_store.h"

#include <QCoroSignal>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

// Starts the job from the event loop once we wait for it, so that a job
// finishing inside start() cannot be missed.
QCoro::Task<void> started(QKeychain::Job &job)
{
    QTimer::singleShot(0, &job, &QKeychain::Job::start);
    co_await qCoro(&job, &QKeychain::Job::finished);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : _service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    QKeychain::ReadPasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(key);
    co_await started(job);
    if (job.error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job.error() != QKeychain::NoError)
        throw SecureStoreError(job.errorString());
    co_return job.textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    QKeychain::WritePasswordJob job(_service);
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(value);
    co_await started(job);
    if (job.error() != QKeychain::NoError)
        throw SecureStoreError(job.errorString());
}
