#include "store/keychain_secure_store.h"

#include <QCoroSignal>
#include <QTimer>
#include <qt6keychain/keychain.h>

#ifdef CORVANE_SECRET_SERVICE
#include <QCoroDBus>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#endif

namespace {

// Starts the job from the event loop once we wait for it, so that a job
// finishing inside start() cannot be missed. The job deletes itself later,
// never inside its own finished signal, where we resume.
QCoro::Task<void> started(QKeychain::Job *job)
{
    QTimer::singleShot(0, job, &QKeychain::Job::start);
    co_await qCoro(job, &QKeychain::Job::finished);
}

// What the keyring was like before a job: open (or not ours to tell), or why not.
enum class Keyring { Open, Locked, Refused, NoService };

#ifdef CORVANE_SECRET_SERVICE

const QString secretsName = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

QDBusMessage secretsCall(const QString &path, const QString &interface, const QString &method,
                         const QVariantList &arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(secretsName, path, interface, method);
    call.setArguments(arguments);
    return call;
}

QCoro::Task<QDBusMessage> replyTo(QDBusMessage call)
{
    co_return co_await qCoro(QDBusConnection::sessionBus().asyncCall(call)).waitForFinished();
}

bool failed(const QDBusMessage &reply)
{
    return reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty();
}

// Nobody answers for the Secret Service, and nobody can be started for it.
bool nobodyThere(const QDBusMessage &reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    switch (QDBusError(reply).type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
        return true;
    default:
        return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

// Waits for a Secret Service prompt to complete, or for the service to leave
// the bus meanwhile. The outcome is kept: it may come before anyone waits.
class PromptWatch : public QObject {
    Q_OBJECT
public:
    explicit PromptWatch(const QString &promptPath)
        : _gone(secretsName, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration)
    {
        QDBusConnection::sessionBus().connect(secretsName, promptPath, promptInterface, QStringLiteral("Completed"), this,
                                              SLOT(completed(bool, QDBusVariant)));
        connect(&_gone, &QDBusServiceWatcher::serviceUnregistered, this, [this] { end(Keyring::NoService); });
    }

    std::optional<Keyring> outcome;

    void end(Keyring keyring)
    {
        if (outcome)
            return;
        outcome = keyring;
        Q_EMIT ended();
    }

Q_SIGNALS:
    void ended();

private Q_SLOTS:
    void completed(bool dismissed, const QDBusVariant &) { end(dismissed ? Keyring::Refused : Keyring::Open); }

private:
    QDBusServiceWatcher _gone;
};

QCoro::Task<QDBusMessage> aliasOf(QString name)
{
    const QDBusMessage call = secretsCall(servicePath, serviceInterface, QStringLiteral("ReadAlias"), {name});
    co_return co_await replyTo(call);
}

QCoro::Task<QDBusMessage> lockedOf(QString collection)
{
    const QVariantList arguments{collectionInterface, QStringLiteral("Locked")};
    const QDBusMessage call = secretsCall(collection, propertiesInterface, QStringLiteral("Get"), arguments);
    co_return co_await replyTo(call);
}

QCoro::Task<QDBusMessage> unlockOf(QString collection)
{
    const QVariantList arguments{QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})};
    const QDBusMessage call = secretsCall(servicePath, serviceInterface, QStringLiteral("Unlock"), arguments);
    co_return co_await replyTo(call);
}

QCoro::Task<QDBusMessage> promptOf(QString prompt)
{
    // No window of ours to attach it to: the prompt stands on its own.
    const QDBusMessage call = secretsCall(prompt, promptInterface, QStringLiteral("Prompt"), {QString()});
    co_return co_await replyTo(call);
}

// Unlocks the Secret Service's default collection where it is locked, through
// the desktop's own prompt. A locked keyring would otherwise read as empty:
// a dismissed unlock looks like "not found" to QtKeychain.
// Unlocks the Secret Service's default collection where it is locked, through
// the desktop's own prompt. A locked keyring would otherwise read as empty:
// a dismissed unlock looks like "not found" to QtKeychain.
QCoro::Task<Keyring> openedKeyring()
{
    if (!QDBusConnection::sessionBus().isConnected())
        co_return Keyring::NoService;

    const QString defaultAlias = QStringLiteral("default");
    const QDBusMessage alias = co_await aliasOf(defaultAlias);
    if (nobodyThere(alias))
        co_return Keyring::NoService;
    // Anything else is left to QtKeychain, which says what it meets.
    if (failed(alias))
        co_return Keyring::Open;
    const QString collection = alias.arguments().first().value<QDBusObjectPath>().path();
    if (collection.isEmpty() || collection == u'/')
        co_return Keyring::Open;

    const QDBusMessage locked = co_await lockedOf(collection);
    if (failed(locked) || !locked.arguments().first().value<QDBusVariant>().variant().toBool())
        co_return Keyring::Open;

    const QDBusMessage unlock = co_await unlockOf(collection);
    if (unlock.type() != QDBusMessage::ReplyMessage || unlock.arguments().size() < 2)
        co_return Keyring::Locked;
    const QString prompt = unlock.arguments().at(1).value<QDBusObjectPath>().path();
    if (prompt.isEmpty() || prompt == u'/') {
        const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(unlock.arguments().at(0));
        co_return unlocked.contains(QDBusObjectPath(collection)) ? Keyring::Open : Keyring::Locked;
    }

    PromptWatch watch(prompt);
    const QDBusMessage shown = co_await promptOf(prompt);
    if (shown.type() != QDBusMessage::ReplyMessage)
        co_return Keyring::Locked;
    if (!watch.outcome)
        co_await qCoro(&watch, &PromptWatch::ended);
    co_return *watch.outcome;
}

#else

QCoro::Task<Keyring> openedKeyring()
{
    co_return Keyring::Open;
}

#endif

// A keyring that was not opened is not read or written: what it holds stays unknown.
void requireOpen(Keyring keyring)
{
    switch (keyring) {
    case Keyring::Locked:
        throw SecureStoreError(SecureStoreError::Locked);
    case Keyring::Refused:
        throw SecureStoreError(SecureStoreError::Refused);
    case Keyring::Open:
    case Keyring::NoService:
        break;
    }
}

// A failed job; NoService still lets another backend (KWallet) try first.
SecureStoreError jobFailure(const QKeychain::Job &job, Keyring keyring)
{
    SecureStoreError::Kind kind = SecureStoreError::Unavailable;
    if (keyring == Keyring::NoService)
        kind = SecureStoreError::NoService;
    else if (job.error() == QKeychain::AccessDeniedByUser)
        kind = SecureStoreError::Refused;
    return SecureStoreError(kind, job.errorString());
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString service)
    : _service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    const Keyring keyring = co_await openedKeyring();
    requireOpen(keyring);
    auto *job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(key);
    co_await started(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw jobFailure(*job, keyring);
    co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value)
{
    const Keyring keyring = co_await openedKeyring();
    requireOpen(keyring);
    auto *job = new QKeychain::WritePasswordJob(_service);
    job->setKey(key);
    job->setTextData(value);
    co_await started(job);
    if (job->error() != QKeychain::NoError)
        throw jobFailure(*job, keyring);
}

#ifdef CORVANE_SECRET_SERVICE
#include "keychain_secure_store.moc"
#endif
