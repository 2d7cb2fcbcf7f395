#include "store/keychain_secure_store.h"

#include <QCoroSignal>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

// Starts the job from the event loop once we wait for it, so that a job
// finishing inside start() cannot be missed. The job deletes itself later,
// never inside its own finished signal, where we resume.
QCoro::Task<void> started(QKeychain::Job *job)
{
    QTimer::singleShot(0, job, &QKeychain::Job::start);
    co_await qCoro(job, &QKeychain::Job::finished);
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : _service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto *job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(key);
    co_await started(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(SecureStoreError::Unavailable, job->errorString());
    co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    auto *job = new QKeychain::WritePasswordJob(_service);
    job->setKey(key);
    job->setTextData(value);
    co_await started(job);
    if (job->error() != QKeychain::NoError)
        throw SecureStoreError(SecureStoreError::Unavailable, job->errorString());
}
