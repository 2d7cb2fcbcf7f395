// The Windows store on Windows' own DPAPI (under Wine in this build's tests):
// what it writes reads back in a new store on the same file, sealed, and a
// file it cannot read back never passes for an empty store.
#include "await.h"
#include "memory_secure_store.h"
#include "store/dpapi_secure_store.h"
#include "store/vps_config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>
#include <dpapi.h>

namespace {

// Seals bytes as the store's own file would be sealed, for the current user and with no extra
// entropy, so the store can unseal them and the rows expecting Damaged get past decryption. Empty
// when DPAPI fails; the flag makes it fail rather than prompt.
QByteArray sealed(const QByteArray &plain)
{
    // DATA_BLOB takes a non-const pointer even for input, hence the cast; the call only reads
    // these bytes.
    DATA_BLOB in{DWORD(plain.size()), reinterpret_cast<BYTE *>(const_cast<char *>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    QByteArray result(reinterpret_cast<const char *>(out.pbData), int(out.cbData));
    // CryptProtectData allocates the output and leaves freeing it to the caller, so it is copied
    // into result first.
    LocalFree(out.pbData);
    return result;
}

// Gives an empty array both for an empty file and for one that cannot be opened.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole file. QFile makes no folders, so the parent must already exist.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The real store, whose Nth write (counted from 1) fails before it touches the file.
class FailingWrite : public SecureStore {
public:
    explicit FailingWrite(const QString &path) : _store(path) {}
    QCoro::Task<std::optional<QString>> read(QString key) override { return _store.read(std::move(key)); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        // Counts before comparing, so 1 means the first write and the default 0 never matches.
        // Only that one write throws: with failAt 4, writes 5 and later go through, which lets a
        // save put the old values back.
        if (++_writes == failAt)
            throw SecureStoreError(SecureStoreError::FileFailed, QStringLiteral("disk gone"));
        return _store.write(std::move(key), std::move(value));
    }
    int failAt = 0;

private:
    DpapiSecureStore _store;
    int _writes = 0;
};

} // namespace

class TestDpapiStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void savedProfileReadsBackSealed();
    void missingFileIsAnEmptyStore();
    void unreadableFile_data();
    void unreadableFile();
    void halfFailedSavePutsBackThePrevious_data();
    void halfFailedSavePutsBackThePrevious();

private:
    // Replaced by init() before each test and each data row, which also deletes the previous
    // folder, so no store file carries over.
    std::unique_ptr<QTemporaryDir> _dir;
    // init() does not create the Corvane subfolder; the store has to when it first writes.
    QString path() const { return _dir->filePath(QStringLiteral("Corvane/store.dat")); }
};

void TestDpapiStore::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void TestDpapiStore::savedProfileReadsBackSealed()
{
    const VpsConfig saved("vps.ejemplo.net", 2222, "ana", "contraseña secreta", "Fotos",
                          LoginKeyChoice::file("C:/Users/Ana María/.ssh/id_ed25519"));
    {
        // This store is gone before the file is examined, so the one opened below can only know
        // what reached the disk.
        DpapiSecureStore store(path());
        await(saved.save(store));
        await(store.write("hostkey:vps.ejemplo.net:2222", "ssh-ed25519 AAAA"));
    }
    // The folder was made for it; neither password nor host is in it as text.
    const QByteArray file = contents(path());
    // contents() is also empty when the file cannot be opened, and then the three checks below
    // would pass without proving anything.
    QVERIFY(!file.isEmpty());
    QVERIFY(!file.contains("secreta"));
    QVERIFY(!file.contains(QString("contraseña").toUtf8()));
    QVERIFY(!file.contains("ejemplo"));

    DpapiSecureStore again(path());
    QCOMPARE(await(VpsConfig::load(again)), std::optional<VpsConfig>(saved));
    QCOMPARE(await(again.read("hostkey:vps.ejemplo.net:2222")), std::optional<QString>("ssh-ed25519 AAAA"));
    QCOMPARE(await(again.read("never written")), std::nullopt);
    // Rewritten whole: nothing but the store is left in its folder.
    QCOMPARE(QDir(_dir->filePath("Corvane")).entryList(QDir::Files | QDir::Hidden), QStringList{"store.dat"});
}

void TestDpapiStore::missingFileIsAnEmptyStore()
{
    DpapiSecureStore store(path());
    QCOMPARE(await(store.read("vps_host")), std::nullopt);
    QCOMPARE(await(VpsConfig::load(store)), std::nullopt);
    // Reading makes nothing.
    QVERIFY(!QFile::exists(path()));
    QVERIFY(!QDir(_dir->filePath("Corvane")).exists());
}

void TestDpapiStore::unreadableFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("kind");
    QTest::newRow("not sealed") << QByteArray(R"({"vps_host":"h"})") << int(SecureStoreError::DecryptFailed);
    QTest::newRow("empty") << QByteArray() << int(SecureStoreError::DecryptFailed);
    QByteArray cut = sealed(R"({"vps_host":"h"})");
    // If sealing failed, chop() would leave an empty array and this row would merely repeat the
    // one above.
    QVERIFY(!cut.isEmpty());
    cut.chop(5);
    QTest::newRow("cut short") << cut << int(SecureStoreError::DecryptFailed);
    QByteArray flipped = sealed(R"({"vps_host":"h"})");
    // XOR with 0x40 turns over a single bit, 0x01 becoming 0x41 for example. The length stays the
    // same, so only DPAPI's integrity check can notice.
    flipped[flipped.size() - 30] = char(flipped[flipped.size() - 30] ^ 0x40);
    QTest::newRow("one bit changed") << flipped << int(SecureStoreError::DecryptFailed);
    // From here on unsealing succeeds and the content is at fault: first text that is no JSON,
    // then valid JSON that is not an object.
    QTest::newRow("sealed, not JSON") << sealed("vps_host=h") << int(SecureStoreError::Damaged);
    QTest::newRow("sealed JSON array") << sealed(R"(["vps_host","h"])") << int(SecureStoreError::Damaged);
}

void TestDpapiStore::unreadableFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, kind);
    QVERIFY(QDir().mkpath(_dir->filePath("Corvane")));
    QVERIFY(writeFile(path(), bytes));
    DpapiSecureStore store(path());
    try {
        await(store.read("vps_host"));
        QFAIL("a file that cannot be read back read as a store");
    } catch (const SecureStoreError &e) {
        QCOMPARE(int(e.kind), kind);
    }
    // So does loading the profile: the start-up error, not an empty settings screen.
    QVERIFY_THROWS_EXCEPTION(SecureStoreError, await(VpsConfig::load(store)));

    // Starting over writes: the file is kept aside, and the store starts anew.
    await(VpsConfig::forget(store));
    // The bytes set aside must be the unreadable ones, unchanged, under the same name plus
    // ".damaged".
    QCOMPARE(contents(path() + ".damaged"), bytes);
    QCOMPARE(await(VpsConfig::load(store)), std::nullopt);
    const VpsConfig fresh("h", 22, "u", "p", "Drop");
    await(fresh.save(store));
    DpapiSecureStore again(path());
    QCOMPARE(await(VpsConfig::load(again)), std::optional<VpsConfig>(fresh));
}

void TestDpapiStore::halfFailedSavePutsBackThePrevious_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("left");
    // failAt is a position in the order save() writes. Failing on the first write leaves the file
    // as it was; failing on the fourth or sixth comes after three or five new values went in, so
    // the old ones must be written back.
    QTest::newRow("host") << 1 << int(ProfileNotSaved::Untouched);
    QTest::newRow("password") << 4 << int(ProfileNotSaved::Previous);
    QTest::newRow("login key") << 6 << int(ProfileNotSaved::Previous);
}

void TestDpapiStore::halfFailedSavePutsBackThePrevious()
{
    QFETCH(int, failAt);
    // Saved through a plain store, so these writes do not add to the count that failAt is compared
    // with.
    const VpsConfig previous("old.ejemplo.net", 22, "old-user", "old-pw", "Drop");
    {
        DpapiSecureStore store(path());
        await(previous.save(store));
    }
    FailingWrite store(path());
    store.failAt = failAt;
    try {
        // The first five values all differ from the previous profile's, so a mix of old and new
        // would show in the final comparison.
        await(VpsConfig("new.ejemplo.net", 2200, "new-user", "new-pw", "Nuevo", LoginKeyChoice::agent())
                  .save(store, previous));
        QFAIL("the save should have failed");
    } catch (const ProfileNotSaved &e) {
        QTEST(int(e.left), "left");
        QCOMPARE(e.cause.backendText, QStringLiteral("disk gone"));
    }
    // What the next start reads from the file: the previous profile, whole.
    DpapiSecureStore next(path());
    QCOMPARE(await(VpsConfig::load(next)), std::optional<VpsConfig>(previous));
}

QTEST_GUILESS_MAIN(TestDpapiStore)
#include "test_dpapi_store.moc"
