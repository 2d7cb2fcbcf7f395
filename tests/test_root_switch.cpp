#include "memory_secure_store.h"
#include "ui/root_switch.h"

#include "await.h"
#include "fakes.h"

#include <QPointer>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

using StoredValues = QHash<QString, QString>;
Q_DECLARE_METATYPE(StoredValues)
Q_DECLARE_METATYPE(SecureStoreError::Kind)


// The profile a drop screen was made with.
struct HomeScreenAccess {
    static const VpsConfig &config(const HomeScreen &screen) { return screen._config; }
};

namespace {

const StoredValues complete{{"vps_host", "vps.example.org"}, {"vps_port", "2222"},
                            {"vps_username", "ana"}, {"vps_password", "pw "},
                            {"vps_remote_dir", "Drop"}};
const VpsConfig completeProfile(QStringLiteral("vps.example.org"), 2222, QStringLiteral("ana"),
                                QStringLiteral("pw "), QStringLiteral("Drop"));

struct Fixture {
    MemorySecureStore store;
    FakeServices services;
    FakePicker picker;
    std::unique_ptr<PassphrasePrompt> prompt;
    std::unique_ptr<RootSwitch> root;

    explicit Fixture(const StoredValues &values = {})
    {
        store.values = values;
        root = std::make_unique<RootSwitch>(store, services.factory(), picker);
    }
    void start()
    {
        root->start();
        QTRY_VERIFY(root->view() != QStringLiteral("busy"));
    }
    // Reads of the profile; the settings screen also reads the host key of the server it shows.
    int reads() const
    {
        return int(std::count_if(store.operations.begin(), store.operations.end(), [](const QString &op) {
            return op.startsWith("read ") && !op.startsWith("read vps_host_key/");
        }));
    }
};

// A desktop without a keyring service: the keyring's first read says so,
// and the profile may go on in a file.
struct FileFixture : Fixture {
    QTemporaryDir dir;
    FileSecureStore file{dir.filePath(QStringLiteral("corvane/profile.json"))};

    explicit FileFixture(const StoredValues &values = {}) : Fixture(values) { restart(); }
    // The next start of the program, with the keyring as it is then.
    void restart(bool keyringThere = false)
    {
        store.operations.clear();
        store.failAt = keyringThere ? 0 : 1;
        store.failureKind = SecureStoreError::NoService;
        // A program of its own: its passphrase question too.
        root.reset();
        prompt = std::make_unique<PassphrasePrompt>();
        root = std::make_unique<RootSwitch>(store, services.factory(), picker, nullptr, prompt.get());
        root->setFileStore(&file);
    }
    QStringList keyringWrites() const { return store.operations.filter(QStringLiteral("write ")); }
};

const StoredValues inFile{{"vps_host", "vps.example.org"}, {"vps_port", "2222"}, {"vps_username", "ana"},
                          {"vps_remote_dir", "Drop"}, {"vps_host_key/vps.example.org:2222", "ssh-ed25519 SHA256:abc"},
                          {"installation_id", "0123"}};

void fill(FileSecureStore &file, const StoredValues &values)
{
    for (auto it = values.begin(); it != values.end(); ++it)
        await(file.write(it.key(), it.value()));
}

QStringList fieldsOf(const ConfigScreen *screen)
{
    return {screen->host(), screen->port(), screen->user(), screen->pass(), screen->dir()};
}

} // namespace

class TestRootSwitch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void busyWhileLoading();
    void handedFilesWaitForTheDropScreen();
    void withoutCompleteProfileShowsEmptySettings_data();
    void withoutCompleteProfileShowsEmptySettings();
    void completeProfileShowsDropScreen();
    void loadAfterRootGone();
    void failedLoadOffersRetry();
    void startOverForgetsProfile();
    void startOverThatFailsStaysOnErrorView();
    void startOverOnlyFromErrorView_data();
    void startOverOnlyFromErrorView();
    void savedProfileLeadsToDropScreen();
    void settingsFromDropScreenAreFilled();
    void savingUnchangedGivesFreshDropScreen();
    void closeWithoutBatchNeedsNoQuestion_data();
    void closeWithoutBatchNeedsNoQuestion();
    void closeDuringBatch_data();
    void closeDuringBatch();
    void keyringThatNeverAnsweredKeepsTheProfile_data();
    void keyringThatNeverAnsweredKeepsTheProfile();
    void closeQuestionGoesWithTheBatch_data();
    void closeQuestionGoesWithTheBatch();
    void onlyAMissingKeyringOffersTheFile_data();
    void onlyAMissingKeyringOffersTheFile();
    void goingOnWithoutKeyringKeepsTheProfileInTheFile();
    void fileProfileAsksItsPasswordAtEachStart_data();
    void fileProfileAsksItsPasswordAtEachStart();
    void keyringThatAppearsTakesTheFile_data();
    void keyringThatAppearsTakesTheFile();
    void keyringThatRefusesTheMoveLeavesTheFile();
    void titleStartsWithTheBatchShare();
};

void TestRootSwitch::busyWhileLoading()
{
    Fixture f(complete);
    QCOMPARE(f.root->view(), QStringLiteral("busy"));
    f.root->start();
    QVERIFY(f.root->loading());
    QCOMPARE(f.root->view(), QStringLiteral("busy"));
    QCOMPARE(f.root->screen(), nullptr);
    QVERIFY(!f.root->config());
}

void TestRootSwitch::withoutCompleteProfileShowsEmptySettings_data()
{
    QTest::addColumn<StoredValues>("values");
    StoredValues noPassword = complete;
    noPassword.remove("vps_password");
    StoredValues emptyHost = complete;
    emptyHost["vps_host"] = "";
    QTest::newRow("empty store") << StoredValues();
    QTest::newRow("no password") << noPassword;
    QTest::newRow("empty host") << emptyHost;
}

void TestRootSwitch::withoutCompleteProfileShowsEmptySettings()
{
    QFETCH(StoredValues, values);
    Fixture f(values);
    QSignalSpy changed(f.root.get(), &RootSwitch::screenChanged);
    f.start();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(f.root->view(), QStringLiteral("settings"));
    QVERIFY(!f.root->loading());
    QVERIFY(f.root->editing());
    QVERIFY(!f.root->config());
    QVERIFY(f.root->configScreen());
    QCOMPARE(f.root->screen(), f.root->configScreen());
    QCOMPARE(fieldsOf(f.root->configScreen()), QStringList({"", "22", "", "", "Drop"}));
    QVERIFY(f.services.made.isEmpty());
}

void TestRootSwitch::completeProfileShowsDropScreen()
{
    Fixture f(complete);
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("drop"));
    QVERIFY(!f.root->editing());
    QCOMPARE(f.root->config(), completeProfile);
    QVERIFY(!f.root->configScreen());
    QVERIFY(f.root->homeScreen());
    QCOMPARE(HomeScreenAccess::config(*f.root->homeScreen()), completeProfile);
    QCOMPARE(f.services.configs, QList<VpsConfig>{completeProfile});
    QCOMPARE(f.services.last().log, QStringList{"listRecent"});
}

void TestRootSwitch::loadAfterRootGone()
{
    Fixture f(complete);
    f.root->start();
    f.root.reset();
    QTRY_COMPARE(f.store.operations.size(), 6);
    settle();
    QVERIFY(f.services.made.isEmpty());
}

void TestRootSwitch::failedLoadOffersRetry()
{
    Fixture f(complete);
    f.store.failAt = 2;
    f.store.failureMessage = QStringLiteral("No se pudo abrir el llavero");
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("error"));
    QCOMPARE(f.root->loadError(), QStringLiteral("No se pudo leer el perfil guardado: no se pudo usar el llavero del "
                                                 "escritorio\nEl llavero respondió: No se pudo abrir el llavero"));
    QVERIFY(f.root->loading());
    QCOMPARE(f.root->screen(), nullptr);

    f.store.failAt = 0;
    f.root->retry();
    QCOMPARE(f.root->view(), QStringLiteral("busy"));
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->loadError(), QString());
    QCOMPARE(f.root->config(), completeProfile);

    // Only the error view can ask for another read.
    const int reads = f.reads();
    f.root->retry();
    settle();
    QCOMPARE(f.reads(), reads);
}

void TestRootSwitch::startOverForgetsProfile()
{
    StoredValues values = complete;
    values["vps_host_key/vps.example.org:2222"] = "ssh-ed25519 SHA256:abc";
    Fixture f(values);
    f.store.failAt = 1;
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("error"));
    f.store.failAt = 0;
    f.store.operations.clear();

    f.root->startOver();
    QCOMPARE(f.root->view(), QStringLiteral("busy"));
    QTRY_COMPARE(f.root->view(), QStringLiteral("settings"));
    QCOMPARE(f.root->loadError(), QString());
    QVERIFY(!f.root->config());
    QVERIFY(f.root->editing());
    QCOMPARE(fieldsOf(f.root->configScreen()), QStringList({"", "22", "", "", "Drop"}));
    QVERIFY(f.services.made.isEmpty());

    // The host goes first: from then on the store holds no profile, mixed or whole.
    QCOMPARE(f.store.operations.first(), QStringLiteral("write vps_host"));
    for (const char *key : {"vps_host", "vps_port", "vps_username", "vps_password", "vps_remote_dir", "vps_login_key",
                            "vps_key_passphrase"})
        QCOMPARE(f.store.values.value(key, "absent"), QString());
    QCOMPARE(f.store.values.value("vps_host_key/vps.example.org:2222"), QStringLiteral("ssh-ed25519 SHA256:abc"));
    QCOMPARE(await(VpsConfig::load(f.store)), std::nullopt);

    // A profile saved now stands alone.
    ConfigScreen *settings = f.root->configScreen();
    settings->setHost(QStringLiteral("nuevo.example.org"));
    settings->setUser(QStringLiteral("beto"));
    settings->setPass(QStringLiteral("clave"));
    settings->save();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(await(VpsConfig::load(f.store)),
             VpsConfig(QStringLiteral("nuevo.example.org"), 22, QStringLiteral("beto"), QStringLiteral("clave"),
                       QStringLiteral("Drop")));
}

void TestRootSwitch::startOverThatFailsStaysOnErrorView()
{
    Fixture f(complete);
    f.store.failAt = 1;
    f.store.failureMessage = QStringLiteral("No se pudo abrir el llavero");
    f.start();
    f.store.failAt = 2; // the first write of the start over
    f.store.failureMessage = QStringLiteral("El llavero está bloqueado");
    f.root->startOver();
    QTRY_COMPARE(f.root->view(), QStringLiteral("error"));
    QCOMPARE(f.root->loadError(), QStringLiteral("No se pudo vaciar el perfil guardado: no se pudo usar el llavero del "
                                                 "escritorio\nEl llavero respondió: El llavero está bloqueado"));
    QCOMPARE(f.root->screen(), nullptr);
    QCOMPARE(f.store.values, complete);

    // Both ways out are still there.
    f.store.failAt = 0;
    f.root->retry();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->config(), completeProfile);
}

void TestRootSwitch::startOverOnlyFromErrorView_data()
{
    QTest::addColumn<StoredValues>("values");
    QTest::newRow("settings") << StoredValues();
    QTest::newRow("drop screen") << complete;
}

void TestRootSwitch::startOverOnlyFromErrorView()
{
    QFETCH(StoredValues, values);
    Fixture f(values);
    f.start();
    const QString view = f.root->view();
    QObject *screen = f.root->screen();
    f.root->startOver();
    settle();
    QCOMPARE(f.root->view(), view);
    QCOMPARE(f.root->screen(), screen);
    QCOMPARE(f.store.values, values);
}

void TestRootSwitch::savedProfileLeadsToDropScreen()
{
    Fixture f;
    f.start();
    ConfigScreen *settings = f.root->configScreen();
    settings->setHost(QStringLiteral(" nuevo.example.org "));
    settings->setUser(QStringLiteral("beto"));
    settings->setPass(QStringLiteral("clave"));
    settings->save();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));

    const VpsConfig built(QStringLiteral("nuevo.example.org"), 22, QStringLiteral("beto"),
                          QStringLiteral("clave"), QStringLiteral("Drop"));
    QCOMPARE(f.root->config(), built);
    QVERIFY(!f.root->editing());
    QCOMPARE(HomeScreenAccess::config(*f.root->homeScreen()), built);
    QCOMPARE(f.services.configs, QList<VpsConfig>{built});
    QCOMPARE(f.reads(), 3); // the store is read only at start
}

void TestRootSwitch::settingsFromDropScreenAreFilled()
{
    Fixture f(complete);
    f.start();
    QPointer<HomeScreen> home = f.root->homeScreen();
    home->openSettings();
    QTRY_COMPARE(f.root->view(), QStringLiteral("settings"));
    QVERIFY(f.root->editing());
    // Closed by the settings button, then once more as the screen goes.
    QCOMPARE(f.services.last().log, QStringList({"listRecent", "close", "close"}));

    ConfigScreen *settings = f.root->configScreen();
    QCOMPARE(fieldsOf(settings), QStringList({"vps.example.org", "2222", "ana", "pw ", "Drop"}));
    QVERIFY(settings->obscurePassword());
    QTRY_VERIFY(!home); // the old screen is deleted once the view has let go

    // The old screen's listing ending now has nowhere to go.
    f.services.last().listings.first()->succeed({});
}

void TestRootSwitch::savingUnchangedGivesFreshDropScreen()
{
    Fixture f(complete);
    f.start();
    // Guarded: a new screen may be given the address of the one deleted.
    QPointer<HomeScreen> first = f.root->homeScreen();
    f.services.last().listings.first()->succeed({{"viejo.txt", QDateTime::currentDateTime()}});
    first->dropFiles({QUrl::fromLocalFile("/a/uno.txt")});
    first->setNote(QStringLiteral("borrador"));
    first->openSettings();
    QTRY_VERIFY(f.root->configScreen());

    f.root->configScreen()->save();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    HomeScreen *second = f.root->homeScreen();
    QVERIFY(first.isNull() || second != first.data());
    QCOMPARE(second->files()->paths(), QStringList());
    QCOMPARE(second->note(), QString());
    QVERIFY(!second->hasStatus());
    QVERIFY(second->listing()->loading());
    QVERIFY(second->listing()->files().isEmpty());
    // A new service, hence a new connection, lists again.
    QCOMPARE(f.services.made.size(), 2);
    QCOMPARE(f.services.last().log, QStringList{"listRecent"});
    QCOMPARE(f.services.configs.last(), completeProfile);
    QCOMPARE(f.reads(), 6);
}

void TestRootSwitch::closeWithoutBatchNeedsNoQuestion_data()
{
    QTest::addColumn<StoredValues>("values");
    QTest::newRow("settings") << StoredValues();
    QTest::newRow("drop screen, idle") << complete;
}

void TestRootSwitch::closeWithoutBatchNeedsNoQuestion()
{
    QFETCH(StoredValues, values);
    Fixture f(values);
    f.start();
    QVERIFY(!f.root->closeNeedsQuestion());
    QSignalSpy allowed(f.root.get(), &RootSwitch::closeAllowed);
    f.root->cancelAndClose();
    QCOMPARE(allowed.size(), 1);
    for (const auto &made : f.services.made)
        QCOMPARE(made->cancels, 0);
}

void TestRootSwitch::closeDuringBatch_data()
{
    QTest::addColumn<int>("ending"); // 0 cancelled, 1 failed otherwise, 2 never within the deadline
    QTest::newRow("the batch ends cancelled") << 0;
    QTest::newRow("the batch fails for another reason") << 1;
    QTest::newRow("the server never answers") << 2;
}

void TestRootSwitch::closeDuringBatch()
{
    using namespace std::chrono_literals;
    QFETCH(int, ending);
    Fixture f(complete);
    f.start();
    f.root->closeDeadline = 300ms;
    HomeScreen *home = f.root->homeScreen();
    home->setNote(QStringLiteral("nota"));
    home->upload();
    FakeDropService &service = f.services.last();
    QVERIFY(f.root->closeNeedsQuestion());

    QSignalSpy allowed(f.root.get(), &RootSwitch::closeAllowed);
    f.root->cancelAndClose();
    QCOMPARE(service.cancels, 1);
    QVERIFY(f.root->closing());
    QVERIFY(home->batch()->cancelling());
    QCOMPARE(allowed.size(), 0);
    // Asked again while it waits: no second question, no second cancel.
    QVERIFY(!f.root->closeNeedsQuestion());
    f.root->cancelAndClose();
    QCOMPARE(service.cancels, 1);

    if (ending == 0)
        service.uploads.last()->outcome.fail(UploadCancelled());
    else if (ending == 1)
        service.uploads.last()->outcome.fail(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("Connection closed by the server")}));
    if (ending == 2) {
        // Not before the deadline, nor long after it.
        QTest::qWait(150);
        QCOMPARE(allowed.size(), 0);
        QVERIFY(allowed.wait(2000));
        QVERIFY(home->batch()->running());
    } else {
        QCOMPARE(allowed.size(), 1);
    }
    // Once only, whatever ends later.
    QTest::qWait(400);
    if (ending == 2)
        service.uploads.last()->outcome.fail(UploadCancelled());
    QCOMPARE(allowed.size(), 1);
}

void TestRootSwitch::keyringThatNeverAnsweredKeepsTheProfile_data()
{
    QTest::addColumn<SecureStoreError::Kind>("kind");
    QTest::addColumn<QString>("loadError");
    QTest::addColumn<bool>("canStartOver");
    QTest::newRow("unlock refused")
        << SecureStoreError::Refused
        << "No se pudo leer el perfil guardado: no se desbloqueó el llavero del escritorio\n"
           "Se canceló el pedido para desbloquearlo. Nada de lo guardado se borró: tocá «Reintentar» y desbloquealo"
        << false;
    QTest::newRow("stays locked")
        << SecureStoreError::Locked
        << "No se pudo leer el perfil guardado: el llavero del escritorio está bloqueado\n"
           "Nada de lo guardado se borró: no se pudo pedir que lo desbloquees; desbloquealo y tocá «Reintentar»"
        << false;
    QTest::newRow("no keyring service")
        << SecureStoreError::NoService
        << "No se pudo leer el perfil guardado: el escritorio no tiene un servicio de llavero\n"
           "Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y tocá «Reintentar»"
        << false;
    // A store that answered with a failure may be emptied.
    QTest::newRow("other failure")
        << SecureStoreError::Unavailable
        << "No se pudo leer el perfil guardado: no se pudo usar el llavero del escritorio\n"
           "El llavero respondió: The name org.freedesktop.secrets was not provided by any .service files"
        << true;
}

void TestRootSwitch::keyringThatNeverAnsweredKeepsTheProfile()
{
    QFETCH(SecureStoreError::Kind, kind);
    QFETCH(QString, loadError);
    QFETCH(bool, canStartOver);
    Fixture f(complete);
    f.store.failAt = 1;
    f.store.failureKind = kind;
    f.store.failureMessage = QStringLiteral("The name org.freedesktop.secrets was not provided by any .service files");
    f.start();
    // Never an empty settings screen: that would look like a lost profile.
    QCOMPARE(f.root->view(), QStringLiteral("error"));
    QCOMPARE(f.root->screen(), nullptr);
    QCOMPARE(f.root->loadError(), loadError);
    QCOMPARE(f.root->canStartOver(), canStartOver);

    if (!canStartOver) {
        // Starting over would write to the same store: it is not even tried.
        f.store.failAt = 0;
        f.store.operations.clear();
        f.root->startOver();
        settle();
        QCOMPARE(f.root->view(), QStringLiteral("error"));
        QCOMPARE(f.store.operations, QStringList());
        QCOMPARE(f.store.values, complete);
    }

    // Once the keyring answers, the saved profile is there.
    f.store.failAt = 0;
    f.root->retry();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->config(), completeProfile);
    QVERIFY(!f.root->canStartOver());
}

void TestRootSwitch::closeQuestionGoesWithTheBatch_data()
{
    QTest::addColumn<int>("ending"); // 0 succeeds, 1 fails, 2 is cancelled from the drop screen
    QTest::addColumn<bool>("answeredNo");
    QTest::newRow("batch done while asking") << 0 << false;
    QTest::newRow("batch failed while asking") << 1 << false;
    QTest::newRow("batch cancelled while asking") << 2 << false;
    QTest::newRow("answered no, then done") << 0 << true;
}

void TestRootSwitch::closeQuestionGoesWithTheBatch()
{
    QFETCH(int, ending);
    QFETCH(bool, answeredNo);
    Fixture f(complete);
    f.start();
    HomeScreen *home = f.root->homeScreen();
    home->setNote(QStringLiteral("nota"));
    home->upload();
    FakeDropService &service = f.services.last();
    QSignalSpy allowed(f.root.get(), &RootSwitch::closeAllowed);
    QVERIFY(f.root->closeNeedsQuestion());
    f.root->askClose();
    QVERIFY(f.root->closeAsked());
    if (answeredNo) {
        f.root->keepOpen();
        QVERIFY(!f.root->closeAsked());
    }

    if (ending == 0) {
        service.uploads.last()->outcome.succeed({{"nota_101500.txt"}});
    } else if (ending == 1) {
        service.uploads.last()->outcome.fail(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("closed")}));
    } else {
        home->cancelUpload();
        service.uploads.last()->outcome.fail(UploadCancelled());
    }
    QVERIFY(!home->batch()->running());
    QVERIFY(!f.root->closeAsked());
    // The user asked to close and nothing is left to ask about: the window goes,
    // unless the answer was to stay.
    QCOMPARE(allowed.size(), answeredNo ? 0 : 1);
    QVERIFY(!f.root->closing());

    // A later batch asks anew.
    home->setNote(QStringLiteral("otra"));
    home->upload();
    QVERIFY(f.root->closeNeedsQuestion());
    service.uploads.last()->outcome.succeed({{"nota_101501.txt"}});
    QCOMPARE(allowed.size(), answeredNo ? 0 : 1);
}

void TestRootSwitch::onlyAMissingKeyringOffersTheFile_data()
{
    QTest::addColumn<SecureStoreError::Kind>("kind");
    QTest::addColumn<bool>("offered");
    QTest::newRow("no service") << SecureStoreError::NoService << true;
    // The keyring is there: a file beside it would split the profile in two.
    QTest::newRow("locked") << SecureStoreError::Locked << false;
    QTest::newRow("refused") << SecureStoreError::Refused << false;
    QTest::newRow("other failure") << SecureStoreError::Unavailable << false;
}

void TestRootSwitch::onlyAMissingKeyringOffersTheFile()
{
    QFETCH(SecureStoreError::Kind, kind);
    QFETCH(bool, offered);
    FileFixture f(complete);
    f.store.failureKind = kind;
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("error"));
    QCOMPARE(f.root->canGoOnWithoutKeyring(), offered);
    QCOMPARE(f.root->profileFile(), f.file.filePath());
    f.root->goOnWithoutKeyring();
    settle();
    QCOMPARE(f.root->view(), offered ? QStringLiteral("settings") : QStringLiteral("error"));
    QVERIFY(!f.file.exists());

    // Without a file to offer, the error view stays as it was.
    Fixture plain(complete);
    plain.store.failAt = 1;
    plain.store.failureKind = kind;
    plain.start();
    QVERIFY(!plain.root->canGoOnWithoutKeyring());
}

void TestRootSwitch::goingOnWithoutKeyringKeepsTheProfileInTheFile()
{
    FileFixture f;
    f.start();
    f.root->goOnWithoutKeyring();
    QTRY_COMPARE(f.root->view(), QStringLiteral("settings"));
    QVERIFY(f.root->keptInFile());
    QCOMPARE(&f.root->store(), &f.file);
    // The file would keep a passphrase for this run only: not offered.
    QVERIFY(!f.prompt->canRemember());
    ConfigScreen *settings = f.root->configScreen();
    QVERIFY(settings->profilePlace().contains(f.file.filePath()));
    settings->setHost(QStringLiteral("vps.example.org"));
    settings->setPort(QStringLiteral("2222"));
    settings->setUser(QStringLiteral("ana"));
    settings->setPass(QStringLiteral("pw "));
    settings->save();
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    // The session has the password; the file, not.
    QCOMPARE(f.services.configs.last(), completeProfile);
    QVERIFY(f.file.exists());
    QCOMPARE(f.file.entries().value("vps_host"), QStringLiteral("vps.example.org"));
    QVERIFY(!f.file.entries().contains("vps_password"));
    QCOMPARE(f.keyringWrites(), QStringList());

    // The settings again say the same place.
    f.root->_onEdit();
    QVERIFY(f.root->configScreen()->profilePlace().contains(f.file.filePath()));
}

void TestRootSwitch::fileProfileAsksItsPasswordAtEachStart_data()
{
    QTest::addColumn<QString>("loginKey");
    QTest::addColumn<bool>("asked");
    QTest::newRow("password") << QString() << true;
    // A key may log in alone; its passphrase has its own question.
    QTest::newRow("key file") << QStringLiteral("file:/home/ana/.ssh/id_ed25519") << false;
    QTest::newRow("agent") << QStringLiteral("agent") << false;
}

void TestRootSwitch::fileProfileAsksItsPasswordAtEachStart()
{
    QFETCH(QString, loginKey);
    QFETCH(bool, asked);
    FileFixture f;
    StoredValues values = inFile;
    values["vps_login_key"] = loginKey;
    fill(f.file, values);
    const VpsConfig withoutPassword(QStringLiteral("vps.example.org"), 2222, QStringLiteral("ana"), QString(),
                                    QStringLiteral("Drop"), LoginKeyChoice::fromStored(loginKey));
    for (int start = 0; start < 2; ++start) {
        f.restart();
        f.start();
        QVERIFY(f.root->keptInFile());
        if (asked) {
            QCOMPARE(f.root->view(), QStringLiteral("password"));
            QCOMPARE(f.root->passwordQuestion(), QStringLiteral("Contraseña de ana@vps.example.org:2222"));
            QCOMPARE(f.root->windowTitle(), QStringLiteral("Corvane"));
            QVERIFY(f.services.made.size() == start);
            f.root->givePassword(QStringLiteral("pw "));
            QCOMPARE(f.root->view(), QStringLiteral("drop"));
            QCOMPARE(f.services.configs.last(), completeProfile);
        } else {
            QCOMPARE(f.root->view(), QStringLiteral("drop"));
            QCOMPARE(f.services.configs.last(), withoutPassword);
        }
        QCOMPARE(f.root->passwordQuestion(), QString());
        QCOMPARE(&f.root->store(), &f.file);
        QVERIFY(!f.prompt->canRemember());
        QCOMPARE(f.keyringWrites(), QStringList());
        QVERIFY(f.file.exists());
    }
}

void TestRootSwitch::keyringThatAppearsTakesTheFile_data()
{
    QTest::addColumn<StoredValues>("keyring");
    QTest::newRow("empty keyring") << StoredValues();
    StoredValues older = complete;
    older["vps_host"] = "viejo.example.org";
    older["vps_password"] = "vieja";
    QTest::newRow("an older profile in it") << older;
}

void TestRootSwitch::keyringThatAppearsTakesTheFile()
{
    QFETCH(StoredValues, keyring);
    FileFixture f(keyring);
    fill(f.file, inFile);
    f.restart(true);
    f.start();
    // Asked as without a keyring: the file holds no password.
    QCOMPARE(f.root->view(), QStringLiteral("password"));
    QVERIFY(f.file.exists());
    f.root->givePassword(QStringLiteral("pw "));
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->config(), completeProfile);
    QVERIFY(!f.root->keptInFile());
    QCOMPARE(&f.root->store(), &f.store);
    QVERIFY(f.prompt->canRemember());
    QCOMPARE(await(VpsConfig::load(f.store)), completeProfile);
    QCOMPARE(f.store.values.value("vps_host_key/vps.example.org:2222"), QStringLiteral("ssh-ed25519 SHA256:abc"));
    QCOMPARE(f.store.values.value("installation_id"), QStringLiteral("0123"));
    QVERIFY(!f.file.exists());

    // The next start has it all in the keyring and asks nothing.
    f.restart(true);
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->config(), completeProfile);
}

void TestRootSwitch::keyringThatRefusesTheMoveLeavesTheFile()
{
    FileFixture f;
    fill(f.file, inFile);
    f.restart(true);
    f.store.failWrites = true;
    f.start();
    f.root->givePassword(QStringLiteral("pw "));
    QTRY_COMPARE(f.root->view(), QStringLiteral("drop"));
    // Nothing typed is lost: the file keeps the profile, and the session has it.
    QCOMPARE(f.root->config(), completeProfile);
    QVERIFY(f.root->keptInFile());
    QVERIFY(!f.prompt->canRemember());
    QVERIFY(f.file.exists());
    QCOMPARE(f.file.entries(), inFile);
}

void TestRootSwitch::titleStartsWithTheBatchShare()
{
    Fixture f(complete);
    f.start();
    QSignalSpy changed(f.root.get(), &RootSwitch::windowTitleChanged);
    const QString title = QStringLiteral("Corvane \u2014 ana@vps.example.org:2222");
    QCOMPARE(f.root->windowTitle(), title);
    f.root->setBatchShare(0.0);
    QCOMPARE(f.root->windowTitle(), QStringLiteral("0 % \u2014 ") + title);
    f.root->setBatchShare(0.429);
    QCOMPARE(f.root->windowTitle(), QStringLiteral("42 % \u2014 ") + title);
    f.root->setBatchShare(0.4291);
    QCOMPARE(changed.size(), 2);
    f.root->setBatchShare(0.9999);
    QCOMPARE(f.root->windowTitle(), QStringLiteral("99 % \u2014 ") + title);
    f.root->setBatchShare(std::nullopt);
    QCOMPARE(f.root->windowTitle(), title);
    QCOMPARE(changed.size(), 4);
}

QTEST_GUILESS_MAIN(TestRootSwitch)
#include "test_root_switch.moc"// Files from the command line or another start, before there is a drop
// screen (loading, the settings): the first drop screen gets them, once each.
void TestRootSwitch::handedFilesWaitForTheDropScreen()
{
    Fixture f;
    f.root->handFiles({"/a/uno", "/a/dos"});
    f.start();
    QCOMPARE(f.root->view(), QStringLiteral("settings"));
    f.root->handFiles({"/a/dos", "/a/tres"});
    QCOMPARE(f.root->handedFiles(), QStringList({"/a/uno", "/a/dos", "/a/tres"}));
    f.root->_onSaved(completeProfile);
    QCOMPARE(f.root->view(), QStringLiteral("drop"));
    QCOMPARE(f.root->homeScreen()->files()->paths(), QStringList({"/a/uno", "/a/dos", "/a/tres"}));
    QVERIFY(f.root->handedFiles().isEmpty());
    // From then on straight to it.
    f.root->handFiles({"/b/cuatro", "/a/uno"});
    QCOMPARE(f.root->homeScreen()->files()->paths(), QStringList({"/a/uno", "/a/dos", "/a/tres", "/b/cuatro"}));
    // A new drop screen (after the settings) starts from nothing.
    f.root->_onEdit();
    f.root->_onSaved(completeProfile);
    QCOMPARE(f.root->homeScreen()->files()->paths(), QStringList());
}


