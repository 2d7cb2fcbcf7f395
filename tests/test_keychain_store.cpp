#include "store/keychain_secure_store.h"

#include "await.h"

#include <QTest>
#include <QUuid>

// Needs a Secret Service on the session bus; the test runner starts a private one.
class TestKeychainStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void writeThenReadThroughNewStore();
    void neverWrittenKeyReadsAsNothing();
};

void TestKeychainStore::writeThenReadThroughNewStore()
{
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
    KeychainSecureStore store(QStringLiteral("CorvaneTest"));
    const QString key = QStringLiteral("never_") + QUuid::createUuid().toString(QUuid::Id128);
    QCOMPARE(await(store.read(key)), std::nullopt);
}

QTEST_GUILESS_MAIN(TestKeychainStore)
#include "test_keychain_store.moc"
