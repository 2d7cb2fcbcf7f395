/*
 * Checks how a VpsConfig is loaded from and saved to a secure store, using a store held in memory.
 * Tests seed the store's values, run load or save to completion through await, then compare the
 * result with the values left behind and the log of reads and writes. That log pins the order of
 * the calls, which matters because a save is several separate writes and can stop halfway. The
 * failure tests make the store refuse operations by number and check which profile remains.
 */
#include "memory_secure_store.h"
#include "store/vps_config.h"

#include "await.h"

#include <QTest>

using StoredValues = QHash<QString, QString>;
// The alias is needed because the comma in QHash<QString, QString> would split the argument of
// this macro, and of QFETCH, in two.
Q_DECLARE_METATYPE(StoredValues)
Q_DECLARE_METATYPE(LoginKeyChoice)

namespace {

std::optional<VpsConfig> loadFrom(MemorySecureStore &store)
{
    // A store error raised during the load comes out of this call as an exception, which
    // loadFailurePassesThrough relies on.
    return await(VpsConfig::load(store));
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with _data fills the rows for the test
// of the same name. Tests build their own store, so none depends on what another left behind.
class TestVpsConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void emptyStoreReadsThreeKeys();
    void incompleteProfile_data();
    void incompleteProfile();
    void port_data();
    void port();
    void folder_data();
    void folder();
    void saveWritesInOrder();
    void roundTrip();
    void loginKey_data();
    void loginKey();
    void saveFailurePutsBackThePrevious_data();
    void saveFailurePutsBackThePrevious();
    void saveFailureWhileNotPuttingBack_data();
    void saveFailureWhileNotPuttingBack();
    void loadFailurePassesThrough();
};

void TestVpsConfig::emptyStoreReadsThreeKeys()
{
    // All three required values are read even though the missing host already rules out a profile.
    MemorySecureStore store;
    QCOMPARE(loadFrom(store), std::nullopt);
    QCOMPARE(store.operations,
             QStringList({"read vps_host", "read vps_username", "read vps_password"}));
}

void TestVpsConfig::incompleteProfile_data()
{
    QTest::addColumn<StoredValues>("values");
    QTest::addColumn<bool>("complete");

    const StoredValues full{{"vps_host", "h"}, {"vps_username", "u"}, {"vps_password", "p"},
                            {"vps_port", "22"}, {"vps_remote_dir", "D"}};
    // Both helpers change a copy, so a row differs from the full profile in one key and leaves the
    // other rows alone.
    auto without = [&](const QString &key) { StoredValues v = full; v.remove(key); return v; };
    auto with = [&](const QString &key, const QString &value) { StoredValues v = full; v[key] = value; return v; };

    QTest::newRow("complete") << full << true;
    // An empty host counts as missing. User name and password only have to be present, as the two
    // rows for empty values show.
    QTest::newRow("empty host") << with("vps_host", "") << false;
    QTest::newRow("no host") << without("vps_host") << false;
    QTest::newRow("no user name") << without("vps_username") << false;
    QTest::newRow("no password") << without("vps_password") << false;
    QTest::newRow("empty user name counts") << with("vps_username", "") << true;
    QTest::newRow("empty password counts") << with("vps_password", "") << true;
    QTest::newRow("port and folder missing") << without("vps_port") << true;
}

void TestVpsConfig::incompleteProfile()
{
    QFETCH(StoredValues, values);
    QFETCH(bool, complete);
    MemorySecureStore store;
    store.values = values;
    const std::optional<VpsConfig> config = loadFrom(store);
    QCOMPARE(config.has_value(), complete);
    // Port, folder and key are read only for a complete profile, after the other three.
    QCOMPARE(store.operations.size(), complete ? 6 : 3);
    if (complete) {
        QCOMPARE(store.operations.mid(3), QStringList({"read vps_port", "read vps_remote_dir", "read vps_login_key"}));
        // A profile saved before keys logs in with its password alone.
        QCOMPARE(config->loginKey(), LoginKeyChoice::none());
        QCOMPARE(config->username(), values.value("vps_username"));
        QCOMPARE(config->password(), values.value("vps_password"));
    }
}

void TestVpsConfig::port_data()
{
    // The optional separates a key that is absent from one stored as an empty string.
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<qint64>("port");

    QTest::newRow("missing") << std::optional<QString>() << qint64(22);
    QTest::newRow("empty") << std::optional<QString>("") << qint64(22);
    // Text that is not a number falls back to 22, whereas a number is passed on even when it is no
    // valid port. The qint64 column keeps such values visible: in 16 unsigned bits 70000 would
    // wrap to 4464.
    QTest::newRow("letters") << std::optional<QString>("ssh") << qint64(22);
    QTest::newRow("spaces around") << std::optional<QString>("  2222 ") << qint64(2222);
    QTest::newRow("plus sign") << std::optional<QString>("+2222") << qint64(2222);
    QTest::newRow("hex") << std::optional<QString>("0x16") << qint64(22);
    QTest::newRow("zero unchanged") << std::optional<QString>("0") << qint64(0);
    QTest::newRow("out of range unchanged") << std::optional<QString>("70000") << qint64(70000);
    QTest::newRow("negative unchanged") << std::optional<QString>("-5") << qint64(-5);
}

void TestVpsConfig::port()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(qint64, port);
    MemorySecureStore store;
    store.values = {{"vps_host", "h"}, {"vps_username", "u"}, {"vps_password", "p"}};
    if (stored)
        store.values["vps_port"] = *stored;
    // The three values set above make the profile complete, so the optional can be dereferenced
    // without a check.
    QCOMPARE(loadFrom(store)->port(), port);
}

void TestVpsConfig::folder_data()
{
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<QString>("folder");
    QTest::newRow("missing") << std::optional<QString>() << "Drop";
    QTest::newRow("empty") << std::optional<QString>("") << "Drop";
    // Unlike the port, the folder is not trimmed; only a missing or empty value gives the default.
    QTest::newRow("single space kept") << std::optional<QString>(" ") << " ";
    QTest::newRow("as stored") << std::optional<QString>(" a/b/ ") << " a/b/ ";
}

void TestVpsConfig::folder()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(QString, folder);
    MemorySecureStore store;
    store.values = {{"vps_host", "h"}, {"vps_username", "u"}, {"vps_password", "p"}};
    if (stored)
        store.values["vps_remote_dir"] = *stored;
    QCOMPARE(loadFrom(store)->remoteDir(), folder);
}

void TestVpsConfig::saveWritesInOrder()
{
    MemorySecureStore store;
    await(VpsConfig("example.org", 2222, "ana", "pw", "Drop").save(store));
    QCOMPARE(store.operations, QStringList({"write vps_host", "write vps_port", "write vps_username",
                                            "write vps_password", "write vps_remote_dir", "write vps_login_key"}));
    // No login key is stored as an empty string. A missing key would compare equal here too, so it
    // is the log above that proves the write took place.
    QCOMPARE(store.values.value("vps_login_key"), QString());
    QCOMPARE(store.values.value("vps_port"), QStringLiteral("2222"));
}

void TestVpsConfig::roundTrip()
{
    MemorySecureStore store;
    // The spaces show that neither save nor load trims the text fields.
    const VpsConfig saved(" host ", 22, " ana ", "  pass word  ", " Drop ");
    await(saved.save(store));
    QCOMPARE(store.values.value("vps_port"), QStringLiteral("22"));
    QCOMPARE(loadFrom(store), std::optional<VpsConfig>(saved));
}

void TestVpsConfig::loginKey_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<LoginKeyChoice>("choice");
    // Tells whether saving the loaded profile writes back the same key text. An unknown form loads
    // as none, and none is saved as an empty string, so "pkcs11:slot" is lost on the first save.
    QTest::addColumn<bool>("savedAsRead");
    QTest::newRow("none") << "" << LoginKeyChoice::none() << true;
    QTest::newRow("agent") << "agent" << LoginKeyChoice::agent() << true;
    QTest::newRow("file") << "file:/home/ana/.ssh/id_ed25519" << LoginKeyChoice::file("/home/ana/.ssh/id_ed25519")
                          << true;
    // Only the leading "file:" is cut off; the later colon and the spaces belong to the path.
    QTest::newRow("file with colon and spaces") << "file:C:/Users/Ana María/.ssh/id rsa"
                                                << LoginKeyChoice::file("C:/Users/Ana María/.ssh/id rsa") << true;
    // Unknown forms, from a later version say, log in with the password alone.
    QTest::newRow("file without a path") << "file:" << LoginKeyChoice::none() << false;
    QTest::newRow("unknown") << "pkcs11:slot" << LoginKeyChoice::none() << false;
}

void TestVpsConfig::loginKey()
{
    QFETCH(QString, stored);
    QFETCH(LoginKeyChoice, choice);
    QFETCH(bool, savedAsRead);
    MemorySecureStore store;
    store.values = {{"vps_host", "h"}, {"vps_username", "u"}, {"vps_password", ""}, {"vps_login_key", stored}};
    const std::optional<VpsConfig> loaded = loadFrom(store);
    QVERIFY(loaded);
    QCOMPARE(loaded->loginKey(), choice);
    QCOMPARE(loaded->password(), QString());
    await(loaded->save(store));
    QCOMPARE(store.values.value("vps_login_key") == stored, savedAsRead);
    // Loading again after the save must give the same choice, also where the stored text has
    // changed.
    QCOMPARE(loadFrom(store)->loginKey(), choice);
}

void TestVpsConfig::saveFailurePutsBackThePrevious_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("left");
    QTest::newRow("host") << 1 << int(ProfileNotSaved::Untouched);
    // From the second write on, the new host is already stored, so the old profile has to be
    // written back. A refused first write has changed nothing.
    for (int failAt = 2; failAt <= 5; ++failAt)
        QTest::addRow("write %d", failAt) << failAt << int(ProfileNotSaved::Previous);
}

void TestVpsConfig::saveFailurePutsBackThePrevious()
{
    QFETCH(int, failAt);
    const VpsConfig previous("old", 1, "old-user", "old-pw", "old-dir");
    MemorySecureStore store;
    await(previous.save(store));
    // The profile saved above must not count: failAt and the positions checked below refer to the
    // writes of the next save.
    store.operations.clear();
    store.failAt = failAt;
    store.failureMessage = "keyring locked";
    try {
        await(VpsConfig("new", 2, "new-user", "new-pw", "new-dir").save(store, previous));
        QFAIL("save should have failed");
    } catch (const ProfileNotSaved &e) {
        QTEST(int(e.left), "left");
        // The cause carries the store's own message for the refused write.
        QCOMPARE(e.cause.backendText, QStringLiteral("keyring locked"));
    }
    // Nothing of the new profile stays, and no profile ever paired the new host with old keys.
    store.failAt = 0;
    // Reads can be refused as well, so the failure is switched off before loading.
    QCOMPARE(loadFrom(store), std::optional<VpsConfig>(previous));
    // The log counts from 0 and includes the refused write, so index failAt is the first step of
    // putting back. With failAt 3 the entries 0 to 2 are host, port and the refused user name, and
    // entry 3 must write the host again.
    if (failAt > 1)
        QCOMPARE(store.operations.value(failAt), QStringLiteral("write vps_host"));
}

void TestVpsConfig::saveFailureWhileNotPuttingBack_data()
{
    QTest::addColumn<QStringList>("failing");
    QTest::addColumn<int>("left");
    QTest::addColumn<QString>("host");
    // The store refuses the third write, then also a write of the putting back.
    QTest::newRow("emptying the host") << QStringList{"3", "4"} << int(ProfileNotSaved::Mixed) << "new";
    // Write 4 empties the host and write 5, the first old value, is refused, so the host stays
    // empty.
    QTest::newRow("an old value") << QStringList{"3", "5"} << int(ProfileNotSaved::NotPutBack) << "";
    // There was none to put back: the store is left without a profile, and says so.
    QTest::newRow("no previous profile") << QStringList{"3"} << int(ProfileNotSaved::Nothing) << "";
}

void TestVpsConfig::saveFailureWhileNotPuttingBack()
{
    QFETCH(QStringList, failing);
    QFETCH(QString, host);
    // Comparing with a QByteArray compares the text of the tag; two plain char pointers would
    // compare addresses.
    const bool hadProfile = QTest::currentDataTag() != QByteArray("no previous profile");
    const VpsConfig previous("old", 1, "old-user", "old-pw", "old-dir");
    MemorySecureStore store;
    if (hadProfile)
        await(previous.save(store));
    store.operations.clear();
    for (const QString &n : failing)
        store.failing.insert(n.toInt());
    try {
        await(VpsConfig("new", 2, "new-user", "new-pw", "new-dir")
                  .save(store, hadProfile ? std::optional(previous) : std::nullopt));
        QFAIL("save should have failed");
    } catch (const ProfileNotSaved &e) {
        QTEST(int(e.left), "left");
    }
    // Looks at the raw value, because a load gives no profile for an empty host and could not show
    // which host was left.
    QCOMPARE(store.values.value("vps_host"), host);
    // An empty host loads as no profile: the settings screen asks again.
    if (host.isEmpty()) {
        store.failing.clear();
        QCOMPARE(loadFrom(store), std::nullopt);
    }
}

void TestVpsConfig::loadFailurePassesThrough()
{
    MemorySecureStore store;
    store.values = {{"vps_host", "h"}, {"vps_username", "u"}, {"vps_password", "p"}};
    // The first three reads succeed and the fourth, the port, is refused. The error must reach the
    // caller and not be taken for a missing port, which would quietly give 22.
    store.failAt = 4;
    store.failureMessage = "bus gone";
    QVERIFY_THROWS_EXCEPTION(SecureStoreError, loadFrom(store));
    // Loading stops at the refused read; folder and login key are not asked for.
    QCOMPARE(store.operations.last(), QStringLiteral("read vps_port"));
}

// The tests need an event loop but no display. As the Q_OBJECT class is declared in a .cpp file,
// its moc output has to be included here.
QTEST_GUILESS_MAIN(TestVpsConfig)
#include "test_vps_config.moc"
