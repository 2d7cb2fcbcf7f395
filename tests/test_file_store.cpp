/*
 * Checks FileSecureStore against real files in temporary folders: what reaches the disk, what
 * stays in the process, the permission bits, and how a damaged file is met. Each test builds its
 * own folder and store, so no state passes between tests. Reads and writes are coroutines run to
 * their end with await(), while exists(), entries() and remove() are plain calls. The free helpers
 * look at the file behind the store's back, through QFile and stat().
 */
#include "store/file_secure_store.h"
#include "store/remembered_host_key.h"
#include "store/vps_config.h"

#include "await.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// Gives an empty array both for an empty file and for one that cannot be opened, so a check that
// some text is absent needs another that the file was written; the round trip gets that from its
// second store.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the folder first, because QFile creates no missing folders. A QVERIFY that fails here
// returns from this helper, not from the test that called it.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

ino_t inodeOf(const QString &path)
{
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

unsigned modeOf(const QString &path)
{
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // regular file compares as 0600 and not as 0100600. A failed stat() gives 0.
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0;
}

} // namespace

class TestFileStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void profileRoundTripWithoutItsSecrets();
    void ownerOnlyFileInOwnerOnlyFolder();
    void writeReplacesTheFileWhole();
    void damagedFile_data();
    void damagedFile();
    void entriesAndRemoval();
};

void TestFileStore::profileRoundTripWithoutItsSecrets()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane/profile.json"));
    const VpsConfig profile(QStringLiteral("vps.ejemplo.net"), 2222, QStringLiteral("ana"),
                            QStringLiteral("s3creta-contraseña"), QStringLiteral("Entregas"),
                            LoginKeyChoice::file(QStringLiteral("/home/ana/.ssh/id_ed25519")));
    const RememberedHostKey key{QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:abc")};
    {
        // The scope ends this store before the file is read again, so nothing it keeps in memory
        // can answer for the second one.
        FileSecureStore store(path);
        QVERIFY(!store.exists());
        await(profile.save(store));
        await(store.write(storeKeys::keyPassphrase, QStringLiteral("frase-secreta")));
        await(RememberedHostKey::write(store, profile.host(), profile.port(), key));
        await(store.write(QStringLiteral("installation_id"), QStringLiteral("0123abcd")));
        // This process keeps what was typed.
        QCOMPARE(await(VpsConfig::load(store)), profile);
        QCOMPARE(await(store.read(storeKeys::keyPassphrase)), QStringLiteral("frase-secreta"));
    }
    const QByteArray onDisk = contentOf(path);
    QVERIFY(!onDisk.contains("s3creta"));
    QVERIFY(!onDisk.contains("frase-secreta"));
    QVERIFY(!onDisk.contains("vps_password"));

    // The next one has the profile with an empty password, to be asked for.
    FileSecureStore next(path);
    QVERIFY(next.exists());
    const std::optional<VpsConfig> loaded = await(VpsConfig::load(next));
    QVERIFY(loaded);
    QCOMPARE(*loaded, VpsConfig(profile.host(), profile.port(), profile.username(), QString(), profile.remoteDir(),
                                profile.loginKey()));
    QCOMPARE(await(RememberedHostKey::read(next, profile.host(), profile.port())), key);
    QCOMPARE(await(next.read(QStringLiteral("installation_id"))), QStringLiteral("0123abcd"));
    QCOMPARE(await(next.read(QStringLiteral("never_written"))), std::nullopt);
}

void TestFileStore::ownerOnlyFileInOwnerOnlyFolder()
{
    QTemporaryDir dir;
    // Neither "config" nor "corvane" exists yet: the first write has to make both. Only the inner
    // folder's mode is checked.
    const QString path = dir.filePath(QStringLiteral("config/corvane/profile.json"));
    FileSecureStore store(path);
    await(store.write(storeKeys::host, QStringLiteral("h")));
    QCOMPARE(modeOf(path), 0600u);
    QCOMPARE(modeOf(QFileInfo(path).absolutePath()), 0700u);

    // A file someone opened up is closed again by the next write.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    await(store.write(storeKeys::port, QStringLiteral("22")));
    QCOMPARE(modeOf(path), 0600u);
}

void TestFileStore::writeReplacesTheFileWhole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.json"));
    FileSecureStore store(path);
    await(store.write(storeKeys::host, QStringLiteral("uno")));
    const ino_t before = inodeOf(path);
    await(store.write(storeKeys::username, QStringLiteral("ana")));
    // A new file renamed over the old one: a reader sees the old or the new, never half.
    QVERIFY(inodeOf(path) != before);
    // Hidden files are listed too, so a temporary file left beside the profile would show.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("profile.json")});
    QCOMPARE(await(store.read(storeKeys::host)), QStringLiteral("uno"));
    QCOMPARE(await(store.read(storeKeys::username)), QStringLiteral("ana"));
}

void TestFileStore::damagedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("cut short") << QByteArray(R"({"vps_host": "vps.ejem)");
    QTest::newRow("not an object") << QByteArray(R"(["vps_host"])");
    // The length is given because the first byte is zero: read as a C string, the row would be an
    // empty array.
    QTest::newRow("binary") << QByteArray("\x00\xff\x13", 3);
}

void TestFileStore::damagedFile()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.json"));
    writeRaw(path, bytes);
    FileSecureStore store(path);

    // Never read as an empty store: the profile it held is not taken for none.
    try {
        await(store.read(storeKeys::host));
        QFAIL("a damaged file was read");
    } catch (const SecureStoreError &e) {
        QCOMPARE(e.kind, SecureStoreError::Damaged);
    }
    // entries() is not awaited and has its own way to the file, so its refusal is checked apart
    // from read().
    QVERIFY_THROWS_EXCEPTION(SecureStoreError, store.entries());

    // Starting over keeps the damaged one aside.
    await(VpsConfig::forget(store));
    QCOMPARE(contentOf(path + QStringLiteral(".damaged")), bytes);
    QCOMPARE(await(VpsConfig::load(store)), std::nullopt);
    QCOMPARE(modeOf(path), 0600u);
}

void TestFileStore::entriesAndRemoval()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("profile.json"));
    FileSecureStore store(path);
    QVERIFY(store.entries().isEmpty());
    await(store.write(storeKeys::host, QStringLiteral("h")));
    await(store.write(storeKeys::password, QStringLiteral("p")));
    // The password written just before is left out of the entries, even in the process that wrote
    // it.
    QCOMPARE(store.entries(), (QHash<QString, QString>{{storeKeys::host, QStringLiteral("h")}}));
    QVERIFY(store.remove());
    QVERIFY(!store.exists());
    // Removing a file that is already gone counts as success.
    QVERIFY(store.remove());
    QCOMPARE(await(store.read(storeKeys::host)), std::nullopt);
}

QTEST_GUILESS_MAIN(TestFileStore)
#include "test_file_store.moc"
