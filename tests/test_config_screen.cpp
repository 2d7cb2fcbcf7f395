#include "ui/config_screen.h"
#include "memory_secure_store.h"

#include "await.h"
#include "fakes.h"

#include <QSignalSpy>
#include <QTest>

using Profile = std::optional<VpsConfig>;
Q_DECLARE_METATYPE(Profile)
using StoredKeys = QHash<QString, QString>;
Q_DECLARE_METATYPE(StoredKeys)

namespace {

const VpsConfig stored(QStringLiteral("vps.example.org"), 2222, QStringLiteral("ana"),
                       QStringLiteral(" secreto "), QStringLiteral("/srv/drop"));

// A settings screen as the root makes it, over an in-memory store.
struct Fixture {
    MemorySecureStore store;
    QList<VpsConfig> saved;
    std::unique_ptr<ConfigScreen> screen;

    explicit Fixture(const Profile &config = std::nullopt)
    {
        screen = std::make_unique<ConfigScreen>(config, store,
                                                [this](const VpsConfig &p) { saved.append(p); });
    }
    void fill(const QString &host, const QString &port, const QString &user, const QString &pass,
              const QString &dir)
    {
        screen->setHost(host);
        screen->setPort(port);
        screen->setUser(user);
        screen->setPass(pass);
        screen->setDir(dir);
    }
    qsizetype writes() const
    {
        return std::count_if(store.operations.begin(), store.operations.end(),
                             [](const QString &op) { return op.startsWith("write "); });
    }
    QStringList errors() const
    {
        return {screen->hostError(), screen->portError(), screen->userError(), screen->passError()};
    }
};

const QStringList noErrors{QString(), QString(), QString(), QString()};

} // namespace

class TestConfigScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsFromProfile_data();
    void startsFromProfile();
    void validationAndSavedProfile_data();
    void validationAndSavedProfile();
    void messagesChangeOnlyOnSave();
    void eyeButtonFlips();
    void savingDisablesButtonAndIgnoresPresses();
    void screenGoneBeforeSaveEnds_data();
    void screenGoneBeforeSaveEnds();
    void failedSaveCanBeRetried_data();
    void failedSaveCanBeRetried();
    void rememberedKeyOfTheServerShown_data();
    void rememberedKeyOfTheServerShown();
    void rememberedKeyFollowsHostAndPortAsTyped();
    void unreadableRememberedKey();
};

void TestConfigScreen::startsFromProfile_data()
{
    QTest::addColumn<Profile>("config");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("no profile") << Profile() << QStringList{"", "22", "", "", "Drop"};
    QTest::newRow("stored profile") << Profile(stored)
                                    << QStringList{"vps.example.org", "2222", "ana", " secreto ", "/srv/drop"};
}

void TestConfigScreen::startsFromProfile()
{
    QFETCH(Profile, config);
    Fixture f(config);
    const QStringList fields{f.screen->host(), f.screen->port(), f.screen->user(), f.screen->pass(),
                             f.screen->dir()};
    QTEST(fields, "fields");
    QVERIFY(f.screen->obscurePassword());
    QVERIFY(!f.screen->saving());
    QCOMPARE(f.screen->saveLabel(), QStringLiteral("GUARDAR Y CONECTAR"));
    QCOMPARE(f.errors(), noErrors);
    QVERIFY(f.store.operations.isEmpty());
}

void TestConfigScreen::validationAndSavedProfile_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<Profile>("profile");

    const QString req = QStringLiteral("Requerido");
    const QString port = QStringLiteral("Puerto inválido");
    auto ok = [](QString host, qint64 p, QString user, QString pass, QString dir) {
        return Profile(VpsConfig(host, p, user, pass, dir));
    };

    QTest::newRow("defaults") << QStringList{"", "22", "", "", "Drop"}
                              << QStringList{req, "", req, req} << Profile();
    QTest::newRow("everything wrong") << QStringList{" \t", "x", "\u00A0", "", ""}
                                      << QStringList{req, port, req, req} << Profile();
    QTest::newRow("host of spaces") << QStringList{"   ", "22", "u", "p", "Drop"}
                                    << QStringList{req, "", "", ""} << Profile();
    QTest::newRow("user of spaces") << QStringList{"h", "22", " \n ", "p", "Drop"}
                                    << QStringList{"", "", req, ""} << Profile();
    QTest::newRow("password of spaces") << QStringList{"h", "22", "u", "   ", "Drop"} << noErrors
                                        << ok("h", 22, "u", "   ", "Drop");
    QTest::newRow("password keeps its spaces") << QStringList{"h", "22", "u", " pw ", "Drop"} << noErrors
                                               << ok("h", 22, "u", " pw ", "Drop");
    QTest::newRow("host and user trimmed") << QStringList{" example.org\u3000", "22", "\tana ", "p", "Drop"}
                                           << noErrors << ok("example.org", 22, "ana", "p", "Drop");
    QTest::newRow("port with spaces") << QStringList{"h", " 2222 ", "u", "p", "Drop"} << noErrors
                                      << ok("h", 2222, "u", "p", "Drop");
    QTest::newRow("port 1") << QStringList{"h", "1", "u", "p", "D"} << noErrors << ok("h", 1, "u", "p", "D");
    QTest::newRow("port 65535") << QStringList{"h", "65535", "u", "p", "D"} << noErrors
                                << ok("h", 65535, "u", "p", "D");
    QTest::newRow("port +22") << QStringList{"h", "+22", "u", "p", "D"} << noErrors << ok("h", 22, "u", "p", "D");
    QTest::newRow("port 0x16") << QStringList{"h", "0x16", "u", "p", "D"} << noErrors << ok("h", 22, "u", "p", "D");
    for (const char *bad : {"0", "65536", "-22", "", "  ", "ssh", "22a", "0x"}) {
        QTest::addRow("port '%s'", bad) << QStringList{"h", bad, "u", "p", "D"}
                                        << QStringList{"", port, "", ""} << Profile();
    }
    QTest::newRow("folder emptied") << QStringList{"h", "22", "u", "p", ""} << noErrors
                                    << ok("h", 22, "u", "p", "Drop");
    QTest::newRow("folder of spaces") << QStringList{"h", "22", "u", "p", "   "} << noErrors
                                      << ok("h", 22, "u", "p", "Drop");
    QTest::newRow("folder trimmed") << QStringList{"h", "22", "u", "p", " /srv/drop/ "} << noErrors
                                    << ok("h", 22, "u", "p", "/srv/drop/");
    QTest::newRow("folder with slashes") << QStringList{"h", "22", "u", "p", "a//b/"} << noErrors
                                         << ok("h", 22, "u", "p", "a//b/");
}

void TestConfigScreen::validationAndSavedProfile()
{
    QFETCH(QStringList, fields);
    QFETCH(Profile, profile);
    Fixture f;
    f.fill(fields[0], fields[1], fields[2], fields[3], fields[4]);
    QSignalSpy validated(f.screen.get(), &ConfigScreen::validated);
    await(f.screen->_save());
    QCOMPARE(validated.size(), 1);
    QTEST(f.errors(), "errors");

    if (!profile) {
        QVERIFY(!f.screen->saving());
        QVERIFY(f.saved.isEmpty());
        QVERIFY(f.store.operations.isEmpty());
        return;
    }
    // The root gets the profile built from the fields, not one read back.
    QCOMPARE(f.saved, QList<VpsConfig>{*profile});
    QCOMPARE(f.store.operations, QStringList({"write vps_host", "write vps_port", "write vps_username",
                                              "write vps_password", "write vps_remote_dir"}));
    QCOMPARE(f.store.values.value("vps_port"), QString::number(profile->port()));
    QCOMPARE(f.store.values.value("vps_password"), profile->password());
    QVERIFY(f.screen->saving());
}

void TestConfigScreen::messagesChangeOnlyOnSave()
{
    Fixture f;
    f.screen->setPort(QStringLiteral("abc"));
    QCOMPARE(f.errors(), noErrors);
    f.screen->save();
    const QStringList shown{"Requerido", "Puerto inválido", "Requerido", "Requerido"};
    QCOMPARE(f.errors(), shown);

    f.fill("h", "22", "u", "p", "Drop");
    QCOMPARE(f.errors(), shown);
    await(f.screen->_save());
    QCOMPARE(f.errors(), noErrors);
    QCOMPARE(f.saved.size(), 1);
}

void TestConfigScreen::eyeButtonFlips()
{
    Fixture f(stored);
    QSignalSpy changed(f.screen.get(), &ConfigScreen::obscurePasswordChanged);
    f.screen->toggleObscurePassword();
    QVERIFY(!f.screen->obscurePassword());
    f.screen->toggleObscurePassword();
    QVERIFY(f.screen->obscurePassword());
    QCOMPARE(changed.size(), 2);
    QCOMPARE(f.screen->pass(), QStringLiteral(" secreto "));
}

void TestConfigScreen::savingDisablesButtonAndIgnoresPresses()
{
    Fixture f(stored);
    QSignalSpy saving(f.screen.get(), &ConfigScreen::savingChanged);
    f.screen->save();
    // Disabled before anything is written.
    QVERIFY(f.screen->saving());
    QCOMPARE(f.screen->saveLabel(), QStringLiteral("Guardando…"));
    QVERIFY(f.store.operations.isEmpty());
    QCOMPARE(saving.size(), 1);

    f.screen->save();
    f.screen->setHost(QString());
    f.screen->save();
    QTRY_COMPARE(f.saved.size(), 1);
    settle();
    QCOMPARE(f.saved, QList<VpsConfig>{stored});
    QCOMPARE(f.writes(), 5);
    QCOMPARE(f.screen->hostError(), QString());
    QVERIFY(f.screen->saving());
}

void TestConfigScreen::screenGoneBeforeSaveEnds_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("dismissed") << false;
    QTest::newRow("deleted") << true;
}

void TestConfigScreen::screenGoneBeforeSaveEnds()
{
    QFETCH(bool, deleted);
    Fixture f(stored);
    f.screen->save();
    if (deleted)
        f.screen.reset();
    else
        f.screen->dismiss();
    QTRY_COMPARE(f.writes(), 5);
    settle();
    QVERIFY(f.saved.isEmpty());
}

void TestConfigScreen::failedSaveCanBeRetried_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<QString>("message");
    const QString said = "\nEl llavero respondió: El llavero está bloqueado";
    QTest::newRow("first write") << 1
                                 << "No se pudo usar el llavero del escritorio. No se guardó el perfil nuevo." + said;
    QTest::newRow("password write")
        << 4 << "No se pudo usar el llavero del escritorio. No se guardó el perfil nuevo; quedó el anterior." + said;
}

void TestConfigScreen::failedSaveCanBeRetried()
{
    QFETCH(int, failAt);
    QFETCH(QString, message);
    Fixture f(stored);
    await(stored.save(f.store));
    f.store.operations.clear();
    // Another server: its host must never be paired with the stored user and password.
    f.screen->setHost(QStringLiteral("otro.example.org"));
    f.store.failAt = failAt;
    f.store.failureMessage = QStringLiteral("El llavero está bloqueado");
    await(f.screen->_save());
    QVERIFY(f.saved.isEmpty());
    QVERIFY(!f.screen->saving());
    QCOMPARE(f.screen->saveLabel(), QStringLiteral("GUARDAR Y CONECTAR"));
    QCOMPARE(f.screen->saveError(), message);
    f.store.failAt = 0;
    QCOMPARE(await(VpsConfig::load(f.store)), std::optional<VpsConfig>(stored));

    await(f.screen->_save());
    const VpsConfig other(QStringLiteral("otro.example.org"), stored.port(), stored.username(), stored.password(),
                          stored.remoteDir());
    QCOMPARE(f.saved, QList<VpsConfig>{other});
    QCOMPARE(f.screen->saveError(), QString());
}

void TestConfigScreen::rememberedKeyOfTheServerShown_data()
{
    QTest::addColumn<Profile>("config");
    QTest::addColumn<StoredKeys>("keys");
    QTest::addColumn<QString>("line");

    const QString none = QStringLiteral("Todavía no se recuerda ninguna clave de este servidor");
    const QString key = QStringLiteral("vps_host_key/vps.example.org:2222");
    QTest::newRow("no profile: no server to name") << Profile() << StoredKeys{{key, "ssh-ed25519 SHA256:abc"}}
                                                 << QString();
    QTest::newRow("key remembered") << Profile(stored) << StoredKeys{{key, "ssh-ed25519 SHA256:abc"}}
                                    << "Clave del servidor: SHA256:abc (ssh-ed25519)";
    QTest::newRow("kept before algorithms were") << Profile(stored) << StoredKeys{{key, "SHA256:abc"}}
                                                 << "Clave del servidor: SHA256:abc";
    QTest::newRow("none yet") << Profile(stored) << StoredKeys() << none;
    QTest::newRow("only for another port")
        << Profile(stored) << StoredKeys{{"vps_host_key/vps.example.org:22", "ssh-ed25519 SHA256:abc"}} << none;
    QTest::newRow("only for another host")
        << Profile(stored) << StoredKeys{{"vps_host_key/otro.example.org:2222", "ssh-ed25519 SHA256:abc"}} << none;
}

void TestConfigScreen::rememberedKeyOfTheServerShown()
{
    QFETCH(Profile, config);
    QFETCH(StoredKeys, keys);
    MemorySecureStore store;
    store.values = keys;
    ConfigScreen screen(config, store, [](const VpsConfig &) {});
    QSignalSpy changed(&screen, &ConfigScreen::hostKeyLineChanged);
    settle();
    QTEST(screen.hostKeyLine(), "line");
    QCOMPARE(changed.size(), screen.hostKeyLine().isEmpty() ? 0 : 1);
}

void TestConfigScreen::rememberedKeyFollowsHostAndPortAsTyped()
{
    Fixture f(stored);
    f.store.values = {{"vps_host_key/vps.example.org:2222", "ssh-ed25519 SHA256:primero"},
                      {"vps_host_key/otro.example.org:2222", "ecdsa-sha2-nistp256 SHA256:otro"},
                      {"vps_host_key/otro.example.org:22", "ssh-rsa SHA256:veintidos"}};
    QTRY_COMPARE(f.screen->hostKeyLine(), QStringLiteral("Clave del servidor: SHA256:primero (ssh-ed25519)"));

    // While typing, the line names no key at all; once the fields rest, the key of what they say.
    for (const char *typed : {"o", "ot", "otr", " otro.example.org "}) {
        f.screen->setHost(QString::fromUtf8(typed));
        QCOMPARE(f.screen->hostKeyLine(), QString());
    }
    f.store.operations.clear();
    QTRY_COMPARE(f.screen->hostKeyLine(), QStringLiteral("Clave del servidor: SHA256:otro (ecdsa-sha2-nistp256)"));
    // Read once, for the host as a save keeps it.
    QCOMPARE(f.store.operations, QStringList{"read vps_host_key/otro.example.org:2222"});

    f.screen->setPort(QStringLiteral("22"));
    QCOMPARE(f.screen->hostKeyLine(), QString());
    QTRY_COMPARE(f.screen->hostKeyLine(), QStringLiteral("Clave del servidor: SHA256:veintidos (ssh-rsa)"));
    f.screen->setPort(QStringLiteral("2200"));
    QTRY_COMPARE(f.screen->hostKeyLine(), QStringLiteral("Todavía no se recuerda ninguna clave de este servidor"));

    QVERIFY(f.screen->namesServer());

    // No server named: no line, and no read.
    f.store.operations.clear();
    for (const char *port : {"", "0", "x"}) {
        f.screen->setPort(QString::fromUtf8(port));
        QVERIFY(!f.screen->namesServer());
        QTest::qWait(int(f.screen->hostKeyDelay.count()) + 100);
        QCOMPARE(f.screen->hostKeyLine(), QString());
    }
    f.screen->setPort(QStringLiteral("2222"));
    QVERIFY(f.screen->namesServer());
    f.screen->setHost(QStringLiteral("  "));
    QVERIFY(!f.screen->namesServer());
    QTest::qWait(int(f.screen->hostKeyDelay.count()) + 100);
    QCOMPARE(f.screen->hostKeyLine(), QString());
    QVERIFY(f.store.operations.isEmpty());

    // A read still under way when the fields change again is dropped.
    f.screen->setHost(QStringLiteral("vps.example.org"));
    f.screen->_readHostKey();
    f.screen->setHost(QStringLiteral("otro.example.org"));
    settle();
    QCOMPARE(f.screen->hostKeyLine(), QString());
    QTRY_COMPARE(f.screen->hostKeyLine(), QStringLiteral("Clave del servidor: SHA256:otro (ecdsa-sha2-nistp256)"));
}

void TestConfigScreen::unreadableRememberedKey()
{
    MemorySecureStore store;
    store.failAt = 1;
    ConfigScreen screen(stored, store, [](const VpsConfig &) {});
    QTRY_COMPARE(screen.hostKeyLine(), QStringLiteral("No se pudo leer la clave recordada de este servidor"));
    QCOMPARE(store.operations, QStringList{"read vps_host_key/vps.example.org:2222"});
}

QTEST_GUILESS_MAIN(TestConfigScreen)
#include "test_config_screen.moc"
