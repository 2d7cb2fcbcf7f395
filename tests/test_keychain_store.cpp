#include "store/keychain_secure_store.h"

#include "await.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QTest>
#include <QUuid>

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");

// The store's kind of failure for one read or write, or nothing when it succeeded.
std::optional<SecureStoreError::Kind> failureOf(KeychainSecureStore &store, const QString &operation,
                                                 const QString &key)
{
    try {
        if (operation == u"read")
            await(store.read(key));
        else
            await(store.write(key, QStringLiteral("otro valor")));
    } catch (const SecureStoreError &e) {
        return e.kind;
    }
    return std::nullopt;
}

bool secretServiceReachable()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    if (bus->isServiceRegistered(secretsName))
        return true;
    const QDBusReply<QStringList> activatable = bus->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(secretsName);
}

// Locks the keyring's default collection through the Secret Service, as the
// desktop does after a while or on a locked screen.
void lockDefaultCollection()
{
    QDBusMessage alias = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> collection = QDBusConnection::sessionBus().call(alias);
    QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
    QDBusMessage lock = QDBusMessage::createMethodCall(secretsName, QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection.value()});
    const QDBusMessage locked = QDBusConnection::sessionBus().call(lock);
    QCOMPARE(locked.type(), QDBusMessage::ReplyMessage);
}

} // namespace

// Needs a Secret Service on the session bus; the test runner starts a private
// one. The no-service case runs in a second private session without it.
class TestKeychainStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writeThenReadThroughNewStore();
    void neverWrittenKeyReadsAsNothing();
    void noSecretServiceIsNotAnEmptyStore_data();
    void noSecretServiceIsNotAnEmptyStore();
    // Last: it leaves the keyring locked, and only a prompt could open it again.
    void lockedKeyringWithRefusedUnlock_data();
    void lockedKeyringWithRefusedUnlock();
};

void TestKeychainStore::writeThenReadThroughNewStore()
{
    if (!secretServiceReachable())
        QSKIP("Needs a Secret Service on the session bus");
    const QString service = QStringLiteral("CorvaneTest");
    const QString value = QStringLiteral("  contraseña con espacios  ");
    {
        KeychainSecureStore store(service);
        await(store.write(QStringLiteral("vps_password"), value));
        await(store.write(QStringLiteral("vps_port"), QStringLiteral("22")));
    }
    KeychainSecureStore again(service);
    QCOMPARE(await(again.read(QStringLiteral("vps_password"))), std::optional<QString>(value));
    QCOMPARE(await(again.read(QStringLiteral("vps_port"))), std::optional<QString>("22"));
}

void TestKeychainStore::neverWrittenKeyReadsAsNothing()
{
    if (!secretServiceReachable())
        QSKIP("Needs a Secret Service on the session bus");
    KeychainSecureStore store(QStringLiteral("CorvaneTest"));
    const QString key = QStringLiteral("never_") + QUuid::createUuid().toString(QUuid::Id128);
    QCOMPARE(await(store.read(key)), std::nullopt);
}

void TestKeychainStore::noSecretServiceIsNotAnEmptyStore_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("read") << QStringLiteral("read");
    QTest::newRow("write") << QStringLiteral("write");
}

void TestKeychainStore::noSecretServiceIsNotAnEmptyStore()
{
    if (secretServiceReachable())
        QSKIP("Runs in a D-Bus session without a Secret Service (test_keychain_store_no_service)");
    QFETCH(QString, operation);
    KeychainSecureStore store(QStringLiteral("CorvaneTest"));
    QCOMPARE(failureOf(store, operation, QStringLiteral("vps_host")), SecureStoreError::NoService);
}

void TestKeychainStore::lockedKeyringWithRefusedUnlock_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("read a saved key") << QStringLiteral("read");
    QTest::newRow("write") << QStringLiteral("write");
}

void TestKeychainStore::lockedKeyringWithRefusedUnlock()
{
    if (!secretServiceReachable())
        QSKIP("Needs a Secret Service on the session bus");
    QFETCH(QString, operation);
    const QString service = QStringLiteral("CorvaneLocked");
    const QString key = QStringLiteral("vps_host");
    KeychainSecureStore store(service);
    if (QTest::currentDataTag() == QByteArray("read a saved key"))
        await(store.write(key, QStringLiteral("example.org")));
    lockDefaultCollection();
    // The session has no display, so the unlock prompt cannot be shown and
    // the keyring dismisses it, as a user pressing "Cancelar" does.
    QCOMPARE(failureOf(store, operation, key), SecureStoreError::Refused);
}

QTEST_GUILESS_MAIN(TestKeychainStore)
#include "test_keychain_store.moc"
