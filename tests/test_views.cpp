#include "memory_secure_store.h"
#include "ui/desktop_clipboard.h"
#include "ui/root_switch.h"
#include "ui/screens_module.h"

#include "await.h"
#include "fakes.h"

#include <QAccessible>
#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#ifdef Q_OS_WIN
#include "ui/graphics_api.h"

#include <cstdio>
#include <windows.h>
#endif

namespace {

QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && !message.startsWith(QLatin1String("QStandardPaths")))
        warnings.append(message);
    previousHandler(type, context, message);
}

QObject *findNamed(QObject *from, const QString &name)
{
    if (from->objectName() == name)
        return from;
    if (auto *item = qobject_cast<QQuickItem *>(from)) {
        for (QQuickItem *child : item->childItems()) {
            if (QObject *found = findNamed(child, name))
                return found;
        }
    }
    for (QObject *child : from->children()) {
        if (QObject *found = findNamed(child, name))
            return found;
    }
    return nullptr;
}

// The first listing's refusal for a changed host key.
SftpConnectionException keyRefusedForViews()
{
    return hostKeyRefusal({QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:viejo")},
                          {QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:nuevo")});
}

const QHash<QString, QString> completeProfile{
    {"vps_host", "vps.example.org"}, {"vps_port", "2222"}, {"vps_username", "ana"},
    {"vps_password", "pw"}, {"vps_remote_dir", "Drop"}};

// The real window and views over the root switch, with fakes behind it.
struct App {
    MemorySecureStore store;
    // Where the profile goes on without a keyring service.
    QTemporaryDir fileDir;
    FileSecureStore file{fileDir.filePath(QStringLiteral("profile.json"))};
    FakeServices services;
    FakePicker picker;
    FakeKeyPicker keyPicker;
    PassphrasePrompt prompt;
    DesktopClipboard clipboard;
    std::unique_ptr<RootSwitch> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow *window = nullptr;

    explicit App(const QHash<QString, QString> &values, int failAt = 0)
    {
        store.values = values;
        store.failAt = failAt;
        store.failureMessage = QStringLiteral("El llavero no responde");
        root = std::make_unique<RootSwitch>(store, services.factory(), picker, &keyPicker, &prompt);
        root->setClipboard(&clipboard);
        root->setFileStore(&file);
        engine = std::make_unique<QQmlApplicationEngine>();
        linkScreensQmlModule();
        engine->setInitialProperties({{QStringLiteral("rootSwitch"), QVariant::fromValue(root.get())}});
        engine->load(QUrl::fromLocalFile(QStringLiteral(CORVANE_QML_DIR "/Main.qml")));
        root->start();
        if (!engine->rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    }
    ~App()
    {
        engine.reset();
        root.reset();
    }

    // Empty once the window is up (as tall as asked) on the view, or what
    // kept it from that.
    QString open(const QString &view, int height = 0)
    {
        if (!window)
            return QStringLiteral("no window");
        if (height > 0)
            window->resize(480, height);
        if (!QTest::qWaitForWindowExposed(window))
            return QStringLiteral("window never shown");
        return reach(view);
    }
    // Empty once the window shows the view and its bindings have settled.
    QString reach(const QString &view)
    {
        if (!QTest::qWaitFor([&] { return root->view() == view; }))
            return QStringLiteral("still on ") + root->view();
        QTest::qWait(20);
        return {};
    }
    // Shortcuts, and keys pressed on the window, go to the active window only.
    [[nodiscard]] bool activate()
    {
        window->requestActivate();
        return QTest::qWaitForWindowActive(window);
    }
    // The drop screen's service: the latest the root switch made.
    FakeDropService &service() { return services.last(); }

    QObject *find(const QString &name) const { return findNamed(window, name); }
    // Types plain ASCII where the keyboard is.
    void type(const char *text)
    {
        for (const char *c = text; *c; ++c)
            QTest::keyClick(window, *c);
    }
    QVariant value(const QString &name, const char *property) const
    {
        QObject *object = find(name);
        return object ? object->property(property) : QVariant();
    }
    QString text(const QString &name) const { return value(name, "text").toString(); }
    bool visible(const QString &name) const { return value(name, "visible").toBool(); }
    bool enabled(const QString &name) const { return value(name, "enabled").toBool(); }
    QColor color(const QString &name) const { return value(name, "color").value<QColor>(); }
    // Where the title's first line of text starts in the window.
    qreal titleTop() const
    {
        auto *title = qobject_cast<QQuickItem *>(find("title"));
        if (!title)
            return -1;
        const qreal textTop = (title->height() - title->property("contentHeight").toReal()) / 2;
        return title->mapToScene(QPointF(0, textTop)).y();
    }

    // The name of the control the keyboard is on (or of the field around it).
    QString focused() const
    {
        QQuickItem *item = window->activeFocusItem();
        while (item && item->objectName().isEmpty())
            item = item->parentItem();
        return item ? item->objectName() : QStringLiteral("(none)");
    }
    // Where each press of the key lands. A button the keyboard lands on must
    // wear its ring; one it left, not.
    QStringList tabOrder(int presses, Qt::Key key = Qt::Key_Tab)
    {
        QStringList names;
        for (int i = 0; i < presses; ++i) {
            QQuickItem *before = window->activeFocusItem();
            QTest::keyClick(window, key);
            QTest::qWait(10);
            QQuickItem *item = window->activeFocusItem();
            QString name = focused();
            if (isButton(item) && !ringShown(item))
                name += QStringLiteral(" (no ring)");
            if (before && before != item && isButton(before) && ringShown(before))
                name += QStringLiteral(" (ring left behind)");
            names.append(name);
        }
        return names;
    }
    static bool isButton(QQuickItem *item)
    {
        return item && QByteArray(item->metaObject()->className()).contains("Button");
    }
    static bool ringShown(QQuickItem *control)
    {
        const QList<QQuickItem *> children = control->childItems();
        return std::any_of(children.begin(), children.end(), [](QQuickItem *child) {
            return child->objectName() == QLatin1String("focusFrame") && child->isVisible();
        });
    }

    bool click(const QString &name)
    {
        auto *item = qobject_cast<QQuickItem *>(find(name));
        if (!item || !item->isVisible())
            return false;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        QTest::qWait(20);
        return true;
    }
    // The field's TextField inside a FormField.
    QObject *input(const QString &field) const
    {
        QObject *form = find(field);
        return form ? form->property("input").value<QObject *>() : nullptr;
    }
};

} // namespace

class TestViews : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void settingsView();
    void dropView();
    void errorView();
    void errorViewStartsOver();
    void busyViewSaysWhatItWaitsFor();
    void recentCardFailuresAndPlainNames();
    void cancelWhileUploading();
    void lostConnectionToldUnderTheProgress();
    void pasteOnTheDropScreen();
    void handedDuringBatchSaidUnderIt();
    void closeDuringBatchAsks();
    void changedHostKeyReview();
    void everyControlHasAnAccessibleName();
    void keyboardReachesEveryControlInReadingOrder();
    void settingsLoginChoice();
    void settingsWithAgentThatDoesNotAnswer();
    void passphraseDialog();
    void passphraseQuestionsOneAfterAnother();
    void errorViewForAKeyringThatNeverAnswered_data();
    void errorViewForAKeyringThatNeverAnswered();
    void goingOnWithoutKeyring();
    void savingIntoALockedKeyringKeepsWhatWasTyped();
    void closeQuestionGoesWhenTheBatchEnds();
    void partialListIsSaid();
    void oldListIsMarkedAndTheReasonIsOnTop();
    void manyFilesKeepTheButtonInSight();
    void picksCanBeRemovedAndShowTheirState();
    void namesAreCopied();
    void themeTextContrast_data();
    void themeTextContrast();
    void viewsDrawTextInThemeColours_data();
    void viewsDrawTextInThemeColours();
    void hostKeyReviewKeys_data();
    void hostKeyReviewKeys();
    void windowTitleNamesTheServer_data();
    void windowTitleNamesTheServer();
    void windowTitleFollowsTheProfile();
    void enterPressesTheFocusedButton_data();
    void enterPressesTheFocusedButton();
    void fieldReachedByTabIsTypedOver();
    void pickedFilesAreOneTabStop();
    void settingsLeftUnsaved();
    void firstStartHasNoWayBack();
};

void TestViews::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // A window closed by a test must not end the application's event loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The desktop's own agent must not decide what the settings offer.
    qunsetenv("SSH_AUTH_SOCK");
    previousHandler = qInstallMessageHandler(collectWarnings);
}

void TestViews::init()
{
    warnings.clear();
}

void TestViews::settingsView()
{
    App app({});
    QCOMPARE(app.open("settings"), QString());
    QCOMPARE(app.window->title(), QStringLiteral("Corvane"));

    QCOMPARE(app.text("title"), QStringLiteral("CONFIGURAR VPS"));
    QCOMPARE(app.input("portField")->property("text").toString(), QStringLiteral("22"));
    QCOMPARE(app.input("dirField")->property("text").toString(), QStringLiteral("Drop"));
    QCOMPARE(app.text("saveButton"), QStringLiteral("GUARDAR Y CONECTAR"));
    QVERIFY(app.enabled("saveButton"));

    // Save at once: messages under host, user and password only.
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.find("hostField")->property("error").toString(), QStringLiteral("Requerido"));
    QCOMPARE(app.find("portField")->property("error").toString(), QString());
    QCOMPARE(app.find("passField")->property("error").toString(), QStringLiteral("Requerido"));
    QVERIFY(!app.store.operations.join(" ").contains("write"));

    // The eye shows and hides the password.
    QObject *pass = app.input("passField");
    QCOMPARE(pass->property("echoMode").toInt(), 2); // TextInput.Password
    QVERIFY(app.click("eyeButton"));
    QCOMPARE(pass->property("echoMode").toInt(), 0);
    QCOMPARE(app.value("eyeIcon", "struck").toBool(), true);
    QVERIFY(app.click("eyeButton"));
    QCOMPARE(pass->property("echoMode").toInt(), 2);

    // Typing reaches the screen; a valid save leads to the drop screen.
    app.input("hostField")->setProperty("text", QStringLiteral("h"));
    QMetaObject::invokeMethod(app.input("hostField"), "textEdited");
    QCOMPARE(app.root->configScreen()->host(), QStringLiteral("h"));
    app.root->configScreen()->setUser(QStringLiteral("u"));
    app.root->configScreen()->setPass(QStringLiteral("p"));
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.text("title"), QStringLiteral("CORVANE"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::dropView()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    FakeDropService &service = app.service();

    QCOMPARE(app.text("title"), QStringLiteral("CORVANE"));
    const qreal dropTitleTop = app.titleTop();
    QCOMPARE(app.text("headerLine"), QStringLiteral("ana@vps.example.org:2222"));
    QCOMPARE(app.text("pickButton"), QStringLiteral("Tocá para elegir archivos"));
    QVERIFY(app.visible("recentProgress"));
    QVERIFY(!app.visible("statusLine"));
    QVERIFY(!app.visible("recentEmpty"));
    auto *card = qobject_cast<QQuickItem *>(app.find("recentList"));
    QVERIFY(card);
    const qreal loadingHeight = card->height();

    service.listings.first()->succeed({{"uno.txt", QDateTime(QDate(2024, 3, 5), QTime(9, 7))},
                                       {"dos.txt", QDateTime(QDate(2024, 3, 4), QTime(23, 0))}});
    QTest::qWait(20);
    QVERIFY(!app.visible("recentProgress"));
    QCOMPARE(app.value("recentRows", "count").toInt(), 2);
    // The rows are laid out in the card once they come, not just counted:
    // the card grows around both, as wide as the card's inside.
    auto *rows = qobject_cast<QQuickItem *>(app.find("recentRowsBox"));
    QVERIFY(rows);
    QTRY_VERIFY2(card->height() > loadingHeight && rows->height() >= 2 * 28,
                 qPrintable(QStringLiteral("card %1 (was %2), rows %3").arg(card->height()).arg(loadingHeight).arg(rows->height())));
    QVERIFY(rows->width() > card->width() / 2);
    const QPointF rowsTop = rows->mapToItem(card, QPointF(0, 0));
    QVERIFY(rowsTop.y() > 0 && rowsTop.y() + rows->height() <= card->height());

    // Pick: the dialog opens; its choice comes back through the picker.
    QVERIFY(app.click("pickButton"));
    QTRY_COMPARE(app.picker.requests.size(), 1);
    app.picker.requests.first()->succeed({{QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/b.txt")}});
    QTRY_COMPARE(app.text("pickButton"), QStringLiteral("2 archivo(s) elegido(s)"));
    QCOMPARE(app.value("pickedLines", "count").toInt(), 2);

    app.find("noteField")->setProperty("text", QStringLiteral("hola"));
    QCOMPARE(app.root->homeScreen()->note(), QStringLiteral("hola"));

    QVERIFY(app.click("uploadButton"));
    QCOMPARE(service.uploads.size(), 1);
    QCOMPARE(service.uploads.first()->note, QStringLiteral("hola"));
    QVERIFY(!app.enabled("uploadButton"));
    QCOMPARE(app.text("uploadButton"), QString());
    QVERIFY(app.visible("uploadSpinner"));
    QVERIFY(!app.enabled("pickButton"));
    QVERIFY(!app.enabled("settingsButton"));
    QVERIFY(app.enabled("noteField"));
    QVERIFY(app.visible("batchProgress"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Subiendo…"));
    QCOMPARE(app.color("statusLine"), QColor("#3DDC84"));

    service.uploads.first()->outcome.succeed({{"a.txt"}, {"b.txt"}, {"nota_101500.txt"}});
    QTest::qWait(20);
    QCOMPARE(app.text("statusLine"), QStringLiteral("Listo: 2 archivos y la nota"));
    QCOMPARE(app.value("landedRows", "count").toInt(), 3);
    QCOMPARE(app.color("statusLine"), QColor("#3DDC84"));
    QCOMPARE(app.value("noteField", "text").toString(), QString());
    QCOMPARE(app.text("pickButton"), QStringLiteral("Tocá para elegir archivos"));
    QCOMPARE(app.text("uploadButton"), QStringLiteral("SUBIR"));
    QVERIFY(!app.visible("batchProgress"));
    QVERIFY(app.visible("recentProgress"));

    // Nothing to send: the status turns red.
    service.listings.last()->fail(std::runtime_error("x"));
    QVERIFY(app.click("uploadButton"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Elegí un archivo o escribí una nota"));
    QCOMPARE(app.color("statusLine"), QColor("#FF5252"));
    QCOMPARE(app.value("recentRows", "count").toInt(), 2);

    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.text("title"), QStringLiteral("CONFIGURAR VPS"));
    QCOMPARE(app.input("hostField")->property("text").toString(), QStringLiteral("vps.example.org"));
    QTRY_COMPARE(app.text("hostKeyLine"), QStringLiteral("Todavía no se recuerda ninguna clave de este servidor"));
    QCOMPARE(app.value("hostKeyLine", "textFormat").toInt(), int(Qt::PlainText));
    // The title sits as low as on the drop screen, clear of the window's top edge.
    QCOMPARE(app.titleTop(), dropTitleTop);
    QVERIFY(dropTitleTop >= 12);
    QCOMPARE(warnings, QStringList());
}

void TestViews::errorView()
{
    App app(completeProfile, 1);
    QCOMPARE(app.open("error"), QString());
    QCOMPARE(app.text("loadError"), QStringLiteral("No se pudo leer el perfil guardado: no se pudo usar el llavero del "
                                                 "escritorio\nEl llavero respondió: El llavero no responde"));
    app.store.failAt = 0;
    QVERIFY(app.click("retryButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(warnings, QStringList());
}

// A profile read that lasts is the keyring waiting for its unlock; a quick
// one shows only the spinner.
void TestViews::busyViewSaysWhatItWaitsFor()
{
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(CORVANE_QML_DIR "/BusyView.qml")));
    std::unique_ptr<QObject> view(component.create());
    QVERIFY2(view, qPrintable(component.errorString()));
    QObject *text = findNamed(view.get(), QStringLiteral("busyText"));
    QVERIFY(text);
    QCOMPARE(text->property("text").toString(), QStringLiteral("Desbloqueando el llavero…"));
    QVERIFY(!text->property("visible").toBool());
    QTRY_VERIFY(text->property("visible").toBool());
}

void TestViews::errorViewStartsOver()
{
    App app(completeProfile, 1);
    QCOMPARE(app.open("error"), QString());
    app.store.failAt = 0;
    QCOMPARE(app.text("startOverButton"), QStringLiteral("Empezar de nuevo"));
    // Reintentar has the keyboard; Tab goes between the two.
    QVERIFY(app.activate());
    QCOMPARE(app.focused(), QStringLiteral("retryButton"));
    QCOMPARE(app.tabOrder(2), QStringList({"startOverButton", "retryButton"}));

    // It says what goes first, and "Cancelar" keeps it.
    QVERIFY(app.click("startOverButton"));
    QTRY_VERIFY(app.visible("startOverQuestion"));
    QCOMPARE(app.text("startOverText"),
             QStringLiteral("Se borrará el perfil guardado (servidor, puerto, usuario, contraseña y carpeta). "
                            "Las claves de servidor recordadas se conservan. ¿Continuar?"));
    QVERIFY(app.click("startOverNoButton"));
    QTRY_VERIFY(!app.visible("startOverQuestion"));
    QCOMPARE(app.root->view(), QStringLiteral("error"));
    QCOMPARE(app.store.values, completeProfile);

    QVERIFY(app.click("startOverButton"));
    QTRY_VERIFY(app.visible("startOverQuestion"));
    QVERIFY(app.click("startOverYesButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.input("hostField")->property("text").toString(), QString());
    QCOMPARE(app.input("passField")->property("text").toString(), QString());
    QCOMPARE(app.store.values.value("vps_password"), QString());
    QCOMPARE(warnings, QStringList());
}

void TestViews::recentCardFailuresAndPlainNames()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    FakeDropService &service = app.service();

    // A failed first listing is said, never shown as an empty server.
    service.listings.first()->fail(openingFailure(SocketError(QStringLiteral("<b>refused</b>"))));
    QTest::qWait(20);
    QVERIFY(!app.visible("recentEmpty"));
    QVERIFY(app.visible("recentNote"));
    QCOMPARE(app.text("recentNote"), QStringLiteral("No se pudo conectar a vps.example.org:2222 (<b>refused</b>)"));
    QCOMPARE(app.value("recentNote", "textFormat").toInt(), int(Qt::PlainText));

    // A name from the server that looks like markup is drawn as it is.
    const QString markup = QStringLiteral("<font size=7 color=red>HUGE");
    app.root->homeScreen()->listing()->refresh();
    service.listings.last()->succeed({{markup, QDateTime(QDate(2024, 3, 5), QTime(9, 7))}});
    QTest::qWait(20);
    QVERIFY(!app.visible("recentNote"));
    QCOMPARE(app.text("recentName"), markup);
    QCOMPARE(app.value("recentName", "textFormat").toInt(), int(Qt::PlainText));

    // A failed refresh keeps the list and says it is old.
    app.root->homeScreen()->listing()->refresh();
    service.listings.last()->fail(std::runtime_error("gone"));
    QTest::qWait(20);
    QCOMPARE(app.value("recentRows", "count").toInt(), 1);
    QCOMPARE(app.text("recentNote"), QStringLiteral("No se pudo leer la lista: error inesperado (gone)"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::cancelWhileUploading()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    FakeDropService &service = app.service();
    service.listings.first()->succeed({});
    QVERIFY(!app.visible("cancelButton"));
    QVERIFY(app.activate());

    app.find("noteField")->setProperty("text", QStringLiteral("hola"));
    QVERIFY(app.click("uploadButton"));
    QVERIFY(app.visible("cancelButton"));
    QVERIFY(app.enabled("cancelButton"));
    QCOMPARE(app.value("cancelButton", "text").toString(), QStringLiteral("Cancelar"));
    QVERIFY(!app.visible("progressLine"));
    service.uploads.last()->progress(2'000'000, 4'000'000, QStringLiteral("nota_101500.txt"), 2'000'000);
    QTest::qWait(20);
    QVERIFY(app.visible("progressLine"));
    QCOMPARE(app.text("progressLine"), QStringLiteral("2,0 MB de 4,0 MB"));

    QVERIFY(app.click("cancelButton"));
    QCOMPARE(service.cancels, 1);
    QVERIFY(!app.enabled("cancelButton"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Cancelando…"));
    service.uploads.last()->outcome.fail(UploadCancelled());
    QTest::qWait(20);
    QVERIFY(!app.visible("cancelButton"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Subida cancelada\nNo se subieron: la nota"));
    QCOMPARE(app.color("statusLine"), QColor("#3DDC84"));
    QCOMPARE(app.value("noteField", "text").toString(), QStringLiteral("hola"));

    // Esc does the same, also while typing in the note; it does nothing between batches.
    auto *note = qobject_cast<QQuickItem *>(app.find("noteField"));
    note->forceActiveFocus();
    QTest::keyClick(app.window, Qt::Key_Escape);
    QCOMPARE(service.cancels, 1);
    QVERIFY(app.click("uploadButton"));
    note->forceActiveFocus();
    QTest::keyClick(app.window, Qt::Key_Escape);
    QCOMPARE(service.cancels, 2);
    service.uploads.last()->outcome.fail(UploadCancelled());
    QCOMPARE(warnings, QStringList());
}

namespace {

void copy(const QString &format, const QByteArray &data, const QString &text = {})
{
    auto *mime = new QMimeData;
    mime->setData(format, data);
    if (!text.isEmpty())
        mime->setText(text);
    QGuiApplication::clipboard()->setMimeData(mime);
}

} // namespace

// Ctrl+V on the drop screen and in the note: files copied in a file manager
// are picked, text goes into an empty note, or is typed where the note is.
void TestViews::pasteOnTheDropScreen()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    app.service().listings.first()->succeed({});
    QVERIFY(app.activate());
    auto *screen = app.root->homeScreen();
    auto *pick = qobject_cast<QQuickItem *>(app.find("pickButton"));
    auto *note = qobject_cast<QQuickItem *>(app.find("noteField"));

    copy(QStringLiteral("x-special/gnome-copied-files"), "copy\nfile:///a/uno.txt\nfile:///a/dos.txt",
         QStringLiteral("/a/uno.txt\n/a/dos.txt"));
    pick->forceActiveFocus();
    QTest::keyClick(app.window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(screen->files()->paths(), QStringList({"/a/uno.txt", "/a/dos.txt"}));
    QCOMPARE(app.text("noteField"), QString());

    // In the note, files are picked too, not typed.
    copy(QStringLiteral("text/uri-list"), "file:///b/tres.txt\r\n", QStringLiteral("/b/tres.txt"));
    note->forceActiveFocus();
    QTest::keyClick(app.window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(screen->files()->paths(), QStringList({"/a/uno.txt", "/a/dos.txt", "/b/tres.txt"}));
    QCOMPARE(app.text("noteField"), QString());

    // Text: into the empty note from anywhere; in the note, typed where the cursor is.
    QGuiApplication::clipboard()->setText(QStringLiteral("hola"));
    pick->forceActiveFocus();
    QTest::keyClick(app.window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(app.text("noteField"), QStringLiteral("hola"));
    QCOMPARE(screen->note(), QStringLiteral("hola"));
    QTest::keyClick(app.window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(screen->note(), QStringLiteral("hola"));
    note->forceActiveFocus();
    note->setProperty("cursorPosition", 4);
    QTest::keyClick(app.window, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(screen->note(), QStringLiteral("holahola"));
    QCOMPARE(screen->files()->paths().size(), 3);
    QCOMPARE(warnings, QStringList());
}

void TestViews::handedDuringBatchSaidUnderIt()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    app.service().listings.first()->succeed({});
    app.find("noteField")->setProperty("text", QStringLiteral("hola"));
    QVERIFY(app.click("uploadButton"));
    QVERIFY(!app.visible("waitingLine"));
    app.root->handFiles({QStringLiteral("/a/uno.txt"), QStringLiteral("/a/dos.txt")});
    QTest::qWait(20);
    QVERIFY(app.visible("waitingLine"));
    QCOMPARE(app.text("waitingLine"), QStringLiteral("2 archivos esperan la próxima subida"));
    app.service().uploads.last()->outcome.succeed({UploadedFile{QStringLiteral("nota.txt")}});
    QTest::qWait(20);
    QVERIFY(!app.visible("waitingLine"));
    QCOMPARE(app.root->homeScreen()->files()->paths(), QStringList({"/a/uno.txt", "/a/dos.txt"}));
    QCOMPARE(warnings, QStringList());
}

void TestViews::lostConnectionToldUnderTheProgress()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    FakeDropService &service = app.service();
    service.listings.first()->succeed({});
    app.find("noteField")->setProperty("text", QStringLiteral("hola"));
    QVERIFY(app.click("uploadButton"));
    UploadCall &call = *service.uploads.last();
    QVERIFY(call.reconnecting);
    QVERIFY(!app.visible("reconnectLine"));
    call.progress(2'000'000, 4'000'000, QStringLiteral("nota_101500.txt"), 2'000'000);

    call.reconnecting(2, 5);
    QTest::qWait(20);
    QVERIFY(app.visible("reconnectLine"));
    QCOMPARE(app.text("reconnectLine"), QStringLiteral("Conexión perdida; reintentando (2 de 5)…"));
    QCOMPARE(app.color("reconnectLine"), QColor("#FFC857"));
    QCOMPARE(app.text("progressLine"), QStringLiteral("2,0 MB de 4,0 MB"));
    auto *told = qobject_cast<QQuickItem *>(app.find("reconnectLine"));
    auto *bytes = qobject_cast<QQuickItem *>(app.find("progressLine"));
    QVERIFY(told && bytes);
    QVERIFY(told->mapToScene(QPointF(0, 0)).y() >= bytes->mapToScene(QPointF(0, bytes->height())).y());

    // The new connection is up: the line goes; the next loss brings it back.
    call.reconnecting(0, 5);
    QTest::qWait(20);
    QVERIFY(!app.visible("reconnectLine"));
    call.reconnecting(1, 5);
    QTest::qWait(20);
    QCOMPARE(app.text("reconnectLine"), QStringLiteral("Conexión perdida; reintentando (1 de 5)…"));

    // Cancelar still stops the batch while it waits for a connection.
    QVERIFY(app.enabled("cancelButton"));
    QVERIFY(app.click("cancelButton"));
    QCOMPARE(service.cancels, 1);
    QVERIFY(!app.visible("reconnectLine"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Cancelando…"));
    call.outcome.fail(UploadCancelled());
    QTest::qWait(20);
    QVERIFY(!app.visible("batchProgress"));
    QCOMPARE(app.text("statusLine"), QStringLiteral("Subida cancelada\nNo se subieron: la nota"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::closeDuringBatchAsks()
{
    using namespace std::chrono_literals;
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    FakeDropService &service = app.service();
    service.listings.first()->succeed({});
    app.root->homeScreen()->setNote(QStringLiteral("hola"));
    app.root->homeScreen()->upload();

    // "No", or Esc, keeps the batch and the window.
    for (bool viaEscape : {false, true}) {
        app.window->close();
        QTRY_VERIFY(app.visible("closeQuestion"));
        QVERIFY(app.window->isVisible());
        if (viaEscape)
            QTest::keyClick(app.window, Qt::Key_Escape);
        else
            QVERIFY(app.click("closeNoButton"));
        QTRY_VERIFY(!app.visible("closeQuestion"));
        QVERIFY(app.window->isVisible());
        QCOMPARE(service.cancels, 0);
        QVERIFY(app.root->homeScreen()->batch()->running());
    }

    // "Sí" cancels; the window goes once the batch has ended. The question
    // opens on "No"; Tab goes between the two answers, marking each, and
    // stays inside the question.
    QVERIFY(app.activate());
    app.window->close();
    QTRY_VERIFY(app.visible("closeQuestion"));
    QTest::qWait(20);
    QCOMPARE(app.focused(), QStringLiteral("closeNoButton"));
    QCOMPARE(app.tabOrder(3), QStringList({"closeYesButton", "closeNoButton", "closeYesButton"}));
    QCOMPARE(service.cancels, 0);
    QVERIFY(app.click("closeYesButton"));
    QCOMPARE(service.cancels, 1);
    QTRY_VERIFY(!app.visible("closeQuestion"));
    QVERIFY(app.window->isVisible());
    // Closing again meanwhile neither asks nor closes.
    app.window->close();
    QTest::qWait(300);
    QVERIFY(!app.visible("closeQuestion"));
    QVERIFY(app.window->isVisible());
    service.uploads.last()->outcome.fail(UploadCancelled());
    QTRY_VERIFY(!app.window->isVisible());
    QCOMPARE(warnings, QStringList());
}

void TestViews::changedHostKeyReview()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    FakeDropService &service = app.service();
    QVERIFY(!app.visible("hostKeyBanner"));

    // What the server sent is drawn as it is, markup or not.
    const RememberedHostKey remembered{QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:<b>viejo</b>AAAA")};
    const RememberedHostKey presented{QStringLiteral("<i>ssh-rsa</i>"), QStringLiteral("SHA256:nuevo&amp;BBBB")};
    service.listings.first()->fail(hostKeyRefusal(remembered, presented));
    QTest::qWait(20);
    QVERIFY(app.visible("hostKeyBanner"));
    QVERIFY(!app.visible("hostKeyReview"));

    // Cancelar, and Esc, change nothing.
    for (bool viaEscape : {false, true}) {
        QVERIFY(app.click("reviewKeyButton"));
        QTRY_VERIFY(app.visible("hostKeyReview"));
        for (const QString &label : {QStringLiteral("rememberedKeyFingerprint"), QStringLiteral("presentedKeyFingerprint"),
                                     QStringLiteral("rememberedKeyAlgorithm"), QStringLiteral("presentedKeyAlgorithm"),
                                     QStringLiteral("hostKeyExplanation")})
            QCOMPARE(app.value(label, "textFormat").toInt(), int(Qt::PlainText));
        QCOMPARE(app.text("rememberedKeyFingerprint"), remembered.fingerprint);
        QCOMPARE(app.text("rememberedKeyAlgorithm"), QStringLiteral("Algoritmo: ssh-ed25519"));
        QCOMPARE(app.text("presentedKeyFingerprint"), presented.fingerprint);
        QCOMPARE(app.text("presentedKeyAlgorithm"), QStringLiteral("Algoritmo: <i>ssh-rsa</i>"));
        QVERIFY(app.text("hostKeyExplanation").contains(QStringLiteral("ana@vps.example.org:2222")));
        if (viaEscape) {
            QVERIFY(app.activate());
            QTest::keyClick(app.window, Qt::Key_Escape);
        } else {
            QCOMPARE(app.text("keepKeyButton"), QStringLiteral("Cancelar"));
            QVERIFY(app.click("keepKeyButton"));
        }
        QTRY_VERIFY(!app.visible("hostKeyReview"));
        QVERIFY(!app.root->homeScreen()->keyReview()->reviewing());
        QVERIFY(service.trusted.isEmpty());
        QCOMPARE(service.listings.size(), 1);
        QVERIFY(app.visible("hostKeyBanner"));
    }

    QVERIFY(app.click("reviewKeyButton"));
    QTRY_VERIFY(app.visible("hostKeyReview"));
    QCOMPARE(app.text("trustKeyButton"), QStringLiteral("Confiar en la clave nueva"));
    QVERIFY(app.click("trustKeyButton"));
    QTRY_VERIFY(!app.visible("hostKeyReview"));
    QCOMPARE(service.trusted, QList<RememberedHostKey>{presented});
    QCOMPARE(service.listings.size(), 2);
    QVERIFY(!app.visible("hostKeyBanner"));
    service.listings.last()->succeed({});
    QCOMPARE(warnings, QStringList());
}

namespace {

// Controls a screen reader can reach that have no name to read out.
QStringList unnamedControls(QQuickItem *from)
{
    QStringList unnamed;
    const QList<QQuickItem *> children = from->childItems();
    for (QQuickItem *child : children) {
        if (!child->isVisible())
            continue;
        const QByteArray type = child->metaObject()->className();
        const bool control = type.contains("Button") || type.contains("TextField") || type.contains("TextArea");
        if (control) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(child);
            if (!a || a->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << QString::fromLatin1(type) + u' ' + child->objectName();
        }
        unnamed << unnamedControls(child);
    }
    return unnamed;
}

} // namespace

void TestViews::everyControlHasAnAccessibleName()
{
    // As with a screen reader running: controls then pass their text on as their name.
    QAccessible::setActive(true);
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    QCOMPARE(unnamedControls(app.window->contentItem()).join(", "), QString());
    app.service().listings.first()->succeed({});
    // During a batch: the cancel button, and the upload button with its spinner for text.
    app.root->homeScreen()->setNote(QStringLiteral("hola"));
    app.root->homeScreen()->upload();
    QTest::qWait(20);
    QCOMPARE(unnamedControls(app.window->contentItem()).join(", "), QString());
    app.service().uploads.last()->outcome.succeed({{"nota_101500.txt"}});
    app.service().listings.last()->succeed({});
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(unnamedControls(app.window->contentItem()).join(", "), QString());
    QAccessible::setActive(false);
}

void TestViews::keyboardReachesEveryControlInReadingOrder()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    FakeDropService &service = app.service();
    service.listings.first()->succeed({{"uno.txt", QDateTime(QDate(2024, 3, 5), QTime(9, 7))}});

    const QStringList idle{"settingsButton", "pickButton", "noteField", "uploadButton", "recentList"};
    QCOMPARE(app.tabOrder(6), idle + QStringList{"settingsButton"});
    const QStringList backwards{"recentList", "uploadButton", "noteField", "pickButton", "settingsButton"};
    QCOMPARE(app.tabOrder(5, Qt::Key_Backtab), backwards);
    // Tab leaves the note as it was.
    app.root->homeScreen()->setNote(QStringLiteral("hola"));
    QCOMPARE(app.tabOrder(3), QStringList({"pickButton", "noteField", "uploadButton"}));
    QCOMPARE(app.root->homeScreen()->note(), QStringLiteral("hola"));

    // The shortcuts work wherever the keyboard is.
    QTest::keyClick(app.window, Qt::Key_F5);
    QCOMPARE(service.listings.size(), 2);
    QTest::keyClick(app.window, Qt::Key_O, Qt::ControlModifier);
    QTRY_COMPARE(app.picker.requests.size(), 1);
    app.picker.requests.last()->succeed(std::nullopt);
    QTest::qWait(20);

    // During a batch only the note, Cancelar and the list can be reached.
    QTest::keyClick(app.window, Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(service.uploads.size(), 1);
    auto *note = qobject_cast<QQuickItem *>(app.find("noteField"));
    note->forceActiveFocus(Qt::TabFocusReason);
    QCOMPARE(app.tabOrder(3), QStringList({"cancelButton", "recentList", "noteField"}));
    service.uploads.last()->outcome.succeed({{"nota_101500.txt"}});
    service.listings.last()->fail(keyRefusedForViews());

    // A changed host key puts its button after the settings button; its review keeps Tab inside.
    QTest::qWait(20);
    QVERIFY(app.visible("hostKeyBanner"));
    note->forceActiveFocus(Qt::TabFocusReason);
    QCOMPARE(app.tabOrder(4, Qt::Key_Backtab),
             QStringList({"pickButton", "reviewKeyButton", "settingsButton", "recentList"}));
    QCOMPARE(app.tabOrder(2), QStringList({"settingsButton", "reviewKeyButton"}));
    QTest::keyClick(app.window, Qt::Key_Space);
    QTRY_VERIFY(app.visible("hostKeyReview"));
    QTest::qWait(20);
    // The review opens on Cancelar.
    QCOMPARE(app.focused(), QStringLiteral("keepKeyButton"));
    QCOMPARE(app.tabOrder(2), QStringList({"trustKeyButton", "keepKeyButton"}));
    QTest::keyClick(app.window, Qt::Key_Space);
    QTRY_VERIFY(!app.visible("hostKeyReview"));
    QVERIFY(service.trusted.isEmpty());

    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    // The settings open in the host field; "Volver" heads the page, in the title bar.
    QCOMPARE(app.focused(), QStringLiteral("hostField"));
    const QStringList settings{"portField", "userField", "passField", "eyeButton", "passwordOnlyChoice",
                               "keyFileChoice", "dirField", "saveButton", "backButton", "hostField"};
    QCOMPARE(app.tabOrder(10), settings);
    QCOMPARE(app.tabOrder(3, Qt::Key_Backtab), QStringList({"backButton", "saveButton", "dirField"}));

    // Space chooses the key file: its path and "Elegir…" come next, before the folder.
    QCOMPARE(app.tabOrder(2, Qt::Key_Backtab), QStringList({"keyFileChoice", "passwordOnlyChoice"}));
    QTest::keyClick(app.window, Qt::Key_Tab);
    QTest::keyClick(app.window, Qt::Key_Space);
    QTRY_VERIFY(app.visible("chooseKeyButton"));
    QCOMPARE(app.tabOrder(4), QStringList({"keyPathField", "chooseKeyButton", "dirField", "saveButton"}));
    QCOMPARE(app.tabOrder(4, Qt::Key_Backtab),
             QStringList({"dirField", "chooseKeyButton", "keyPathField", "keyFileChoice"}));
    QCOMPARE(warnings, QStringList());
}

void TestViews::settingsLoginChoice()
{
    QAccessible::setActive(true);
    App app({});
    QCOMPARE(app.open("settings", 1000), QString());
    QTRY_VERIFY(app.root->configScreen()->agentChecked());

    // Password only, and no agent to offer.
    QCOMPARE(app.text("passwordOnlyChoice"), QStringLiteral("Solo contraseña"));
    QCOMPARE(app.text("keyFileChoice"), QStringLiteral("Archivo de clave"));
    QVERIFY(app.value("passwordOnlyChoice", "checked").toBool());
    QVERIFY(!app.value("keyFileChoice", "checked").toBool());
    QVERIFY(!app.visible("agentChoice"));
    QVERIFY(!app.visible("agentNote"));
    QVERIFY(!app.visible("keyPathField"));
    QVERIFY(!app.visible("chooseKeyButton"));
    QCOMPARE(app.value("passField", "label").toString(), QStringLiteral("Contraseña"));

    // The key file: the path and "Elegir…" appear, the password becomes optional.
    QVERIFY(app.click("keyFileChoice"));
    QCOMPARE(app.root->configScreen()->loginKind(), int(ConfigScreen::KeyFile));
    QVERIFY(!app.value("passwordOnlyChoice", "checked").toBool());
    QVERIFY(app.visible("keyPathField"));
    QVERIFY(app.visible("chooseKeyButton"));
    QCOMPARE(app.text("chooseKeyButton"), QStringLiteral("Elegir…"));
    QVERIFY(app.input("keyPathField")->property("readOnly").toBool());
    QCOMPARE(app.input("keyPathField")->property("text").toString(), QString());
    QCOMPARE(app.value("passField", "label").toString(), QStringLiteral("Contraseña (opcional con una clave)"));
    QCOMPARE(unnamedControls(app.window->contentItem()).join(", "), QString());

    // No file yet: refused with its message, and none under the password.
    app.root->configScreen()->setHost(QStringLiteral("vps.example.org"));
    app.root->configScreen()->setUser(QStringLiteral("ana"));
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.find("keyPathField")->property("error").toString(), QStringLiteral("Elegí el archivo de la clave"));
    QCOMPARE(app.find("passField")->property("error").toString(), QString());
    QVERIFY(!app.store.operations.join(" ").contains("write"));

    // "Elegir…" asks the dialog; its file shows in the field.
    QVERIFY(app.click("chooseKeyButton"));
    QTRY_COMPARE(app.keyPicker.requests.size(), 1);
    const QString path = QStringLiteral("/home/ana/.ssh/id_ed25519");
    app.keyPicker.requests.first()->succeed(path);
    QTRY_COMPARE(app.input("keyPathField")->property("text").toString(), path);
    QVERIFY(app.click("passwordOnlyChoice"));
    QVERIFY(!app.visible("keyPathField"));
    QVERIFY(app.click("keyFileChoice"));
    QCOMPARE(app.input("keyPathField")->property("text").toString(), path);

    // Saved without a password, with the key.
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.services.configs.last().loginKey(), LoginKeyChoice::file(path));
    QCOMPARE(app.services.configs.last().password(), QString());
    app.service().listings.first()->succeed({});

    // Back in the settings, the saved choice is there.
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QVERIFY(app.value("keyFileChoice", "checked").toBool());
    QCOMPARE(app.input("keyPathField")->property("text").toString(), path);
    QAccessible::setActive(false);
    QCOMPARE(warnings, QStringList());
}

void TestViews::settingsWithAgentThatDoesNotAnswer()
{
    QHash<QString, QString> profile = completeProfile;
    profile.insert("vps_login_key", "agent");
    App app(profile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    app.service().listings.first()->succeed({});
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QTRY_VERIFY(app.visible("agentNote"));

    // Still the profile's choice, said to answer nowhere, and reached by Tab after the others.
    QCOMPARE(app.text("agentChoice"), QStringLiteral("Agente SSH"));
    QVERIFY(app.value("agentChoice", "checked").toBool());
    QCOMPARE(app.text("agentNote"), QStringLiteral("No responde ningún agente SSH"));
    QCOMPARE(app.value("agentNote", "textFormat").toInt(), int(Qt::PlainText));
    QVERIFY(!app.visible("keyPathField"));
    QCOMPARE(app.value("passField", "label").toString(), QStringLiteral("Contraseña (opcional con una clave)"));
    qobject_cast<QQuickItem *>(app.input("passField"))->forceActiveFocus(Qt::TabFocusReason);
    QCOMPARE(app.tabOrder(5),
             QStringList({"eyeButton", "passwordOnlyChoice", "keyFileChoice", "agentChoice", "dirField"}));

    // Another choice leaves it offered, so it can be taken back.
    QVERIFY(app.click("passwordOnlyChoice"));
    QVERIFY(app.visible("agentChoice"));
    QVERIFY(!app.value("agentChoice", "checked").toBool());
    QCOMPARE(app.value("passField", "label").toString(), QStringLiteral("Contraseña"));
    QVERIFY(app.click("agentChoice"));
    QCOMPARE(app.root->configScreen()->loginKind(), int(ConfigScreen::SshAgent));
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.services.configs.last().loginKey(), LoginKeyChoice::agent());
    app.service().listings.first()->succeed({});
    QCOMPARE(warnings, QStringList());
}

void TestViews::passphraseDialog()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    QVERIFY(app.activate());
    QVERIFY(!app.visible("passphraseDialog"));

    // Asked over the drop screen.
    QCoro::Task<std::optional<PassphraseAnswer>> asked = app.prompt.asker()({QStringLiteral("/home/ana/.ssh/id_ed25519"), false});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    QTest::qWait(20);
    QCOMPARE(app.value("passphraseDialog", "title").toString(), QStringLiteral("Frase de contraseña"));
    QCOMPARE(app.text("passphraseMessage"),
             QStringLiteral("La clave id_ed25519 está protegida con una frase de contraseña."));
    QCOMPARE(app.text("passphraseKeyPath"), QStringLiteral("/home/ana/.ssh/id_ed25519"));
    for (const char *label : {"passphraseMessage", "passphraseKeyPath"})
        QCOMPARE(app.value(label, "textFormat").toInt(), int(Qt::PlainText));
    QCOMPARE(app.text("passphraseCancelButton"), QStringLiteral("Cancelar"));
    QCOMPARE(app.text("passphraseAcceptButton"), QStringLiteral("Aceptar"));
    QCOMPARE(app.text("rememberPassphrase"), QStringLiteral("Recordar en el llavero"));
    QVERIFY(!app.value("rememberPassphrase", "checked").toBool());

    // The keyboard starts in the field, hidden text; the eye shows it.
    QCOMPARE(app.focused(), QStringLiteral("passphraseField"));
    QObject *field = app.input("passphraseField");
    QCOMPARE(field->property("echoMode").toInt(), 2); // TextInput.Password
    app.type("una frase");
    QCOMPARE(field->property("text").toString(), QStringLiteral("una frase"));
    QVERIFY(app.click("passphraseEyeButton"));
    QCOMPARE(field->property("echoMode").toInt(), 0);
    QVERIFY(app.click("passphraseEyeButton"));
    QCOMPARE(field->property("echoMode").toInt(), 2);

    // Tab stays inside, in reading order; Space ticks the box, Enter accepts.
    qobject_cast<QQuickItem *>(field)->forceActiveFocus(Qt::TabFocusReason);
    QCOMPARE(app.tabOrder(5), QStringList({"passphraseEyeButton", "rememberPassphrase", "passphraseCancelButton",
                                           "passphraseAcceptButton", "passphraseField"}));
    QCOMPARE(app.tabOrder(1), QStringList{"passphraseEyeButton"});
    QCOMPARE(app.tabOrder(1), QStringList{"rememberPassphrase"});
    QTest::keyClick(app.window, Qt::Key_Space);
    QVERIFY(app.value("rememberPassphrase", "checked").toBool());
    QTest::keyClick(app.window, Qt::Key_Return);
    // Handed over and gone from the field at once.
    QCOMPARE(field->property("text").toString(), QString());
    const std::optional<PassphraseAnswer> answer = await(std::move(asked));
    QVERIFY(answer);
    QCOMPARE(answer->passphrase, QStringLiteral("una frase"));
    QVERIFY(answer->remember);
    QTRY_VERIFY(!app.visible("passphraseDialog"));
    QCOMPARE(app.prompt.question(), 0);

    // After a wrong one, it says so; Esc gives up, whatever was typed.
    asked = app.prompt.asker()({QStringLiteral("/home/ana/.ssh/id_ed25519"), true});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    QTest::qWait(20);
    QCOMPARE(app.text("passphraseMessage"), QStringLiteral("La frase de contraseña no es correcta. Probá de nuevo."));
    // A new question starts empty, unticked and hidden.
    QCOMPARE(field->property("text").toString(), QString());
    QVERIFY(!app.value("rememberPassphrase", "checked").toBool());
    QCOMPARE(field->property("echoMode").toInt(), 2);
    app.type("otra");
    QTest::keyClick(app.window, Qt::Key_Escape);
    QVERIFY(!await(std::move(asked)));
    QTRY_VERIFY(!app.visible("passphraseDialog"));
    QCOMPARE(field->property("text").toString(), QString());

    // The button, with a click outside doing nothing first.
    asked = app.prompt.asker()({QStringLiteral("/home/ana/.ssh/id_ed25519"), false});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    QTest::qWait(20);
    QTest::mouseClick(app.window, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::qWait(50);
    QVERIFY(app.visible("passphraseDialog"));
    QVERIFY(app.click("passphraseCancelButton"));
    QVERIFY(!await(std::move(asked)));
    QTRY_VERIFY(!app.visible("passphraseDialog"));

    // While the profile is in the file, the keyring is not offered, nor reached by Tab.
    app.prompt.setCanRemember(false);
    asked = app.prompt.asker()({QStringLiteral("/home/ana/.ssh/id_ed25519"), false});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    QTest::qWait(20);
    QVERIFY(!app.visible("rememberPassphrase"));
    QCOMPARE(app.tabOrder(4), QStringList({"passphraseEyeButton", "passphraseCancelButton",
                                           "passphraseAcceptButton", "passphraseField"}));
    app.type("una frase");
    QTest::keyClick(app.window, Qt::Key_Return);
    const std::optional<PassphraseAnswer> unremembered = await(std::move(asked));
    QVERIFY(unremembered);
    QCOMPARE(unremembered->passphrase, QStringLiteral("una frase"));
    QVERIFY(!unremembered->remember);
    QTRY_VERIFY(!app.visible("passphraseDialog"));
    app.service().listings.first()->succeed({});
    QCOMPARE(warnings, QStringList());
}

void TestViews::passphraseQuestionsOneAfterAnother()
{
    App app({});
    QCOMPARE(app.open("settings"), QString());
    QVERIFY(app.activate());
    const AskPassphrase ask = app.prompt.asker();
    QCoro::Task<std::optional<PassphraseAnswer>> first = ask({QStringLiteral("/claves/primera"), false});
    QCoro::Task<std::optional<PassphraseAnswer>> second = ask({QStringLiteral("/claves/segunda"), false});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    QTest::qWait(20);
    QCOMPARE(app.text("passphraseKeyPath"), QStringLiteral("/claves/primera"));
    app.type("uno");
    QVERIFY(app.click("passphraseAcceptButton"));
    std::optional<PassphraseAnswer> answer = await(std::move(first));
    QVERIFY(answer);
    QCOMPARE(answer->passphrase, QStringLiteral("uno"));
    QVERIFY(!answer->remember);

    // The second comes up once the first has gone, empty.
    QTRY_COMPARE(app.text("passphraseKeyPath"), QStringLiteral("/claves/segunda"));
    QTRY_VERIFY(app.value("passphraseDialog", "opened").toBool());
    QCOMPARE(app.text("passphraseMessage"),
             QStringLiteral("La clave segunda está protegida con una frase de contraseña."));
    QCOMPARE(app.input("passphraseField")->property("text").toString(), QString());
    QCOMPARE(app.focused(), QStringLiteral("passphraseField"));
    app.type("dos");
    QTest::keyClick(app.window, Qt::Key_Enter);
    answer = await(std::move(second));
    QVERIFY(answer);
    QCOMPARE(answer->passphrase, QStringLiteral("dos"));
    QTRY_VERIFY(!app.visible("passphraseDialog"));

    // A question still open when the window goes gets nothing.
    QCoro::Task<std::optional<PassphraseAnswer>> left = ask({QStringLiteral("/claves/tercera"), false});
    QTRY_VERIFY(app.visible("passphraseDialog"));
    app.engine.reset();
    QVERIFY(!await(std::move(left)));
    QCOMPARE(warnings, QStringList());
}

void TestViews::errorViewForAKeyringThatNeverAnswered_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("loadError");
    QTest::newRow("unlock refused")
        << int(SecureStoreError::Refused)
        << "No se pudo leer el perfil guardado: no se desbloqueó el llavero del escritorio\n"
           "Se canceló el pedido para desbloquearlo. Nada de lo guardado se borró: tocá «Reintentar» y desbloquealo";
    QTest::newRow("no keyring service")
        << int(SecureStoreError::NoService)
        << "No se pudo leer el perfil guardado: el escritorio no tiene un servicio de llavero\n"
           "Instalá e iniciá gnome-keyring o KeePassXC con su servicio de secretos y tocá «Reintentar»";
}

void TestViews::errorViewForAKeyringThatNeverAnswered()
{
    QFETCH(int, kind);
    QFETCH(QString, loadError);
    App app(completeProfile, 1);
    app.store.failureKind = SecureStoreError::Kind(kind);
    app.store.failureMessage = QStringLiteral("The name org.freedesktop.secrets was not provided by any .service files");
    QCOMPARE(app.open("error"), QString());
    QCOMPARE(app.text("loadError"), loadError);
    // Starting over would hit the same keyring: only "Reintentar" is offered.
    QVERIFY(!app.visible("startOverButton"));
    QVERIFY(app.visible("retryButton"));
    QVERIFY(app.activate());
    QCOMPARE(app.focused(), QStringLiteral("retryButton"));

    app.store.failAt = 0;
    QVERIFY(app.click("retryButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.text("headerLine"), QStringLiteral("ana@vps.example.org:2222"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::goingOnWithoutKeyring()
{
    App app(completeProfile, 1);
    app.store.failureKind = SecureStoreError::NoService;
    QCOMPARE(app.open("error"), QString());
    QCOMPARE(app.text("withoutKeyringButton"), QStringLiteral("Seguir sin llavero"));
    QVERIFY(app.text("withoutKeyringNote").contains(app.file.filePath()));
    QVERIFY(app.activate());
    QCOMPARE(app.focused(), QStringLiteral("retryButton"));
    QCOMPARE(app.tabOrder(2), QStringList({"withoutKeyringButton", "retryButton"}));

    // A profile already in the file: its password is asked for.
    for (const auto &[key, value] : {std::pair{"vps_host", "vps.example.org"}, {"vps_port", "2222"},
                                     {"vps_username", "ana"}, {"vps_remote_dir", "Drop"}})
        await(app.file.write(QString::fromLatin1(key), QString::fromLatin1(value)));
    QVERIFY(app.click("withoutKeyringButton"));
    QCOMPARE(app.reach("password"), QString());
    QCOMPARE(app.text("passwordQuestion"), QStringLiteral("Contraseña de ana@vps.example.org:2222"));
    QCOMPARE(app.focused(), QStringLiteral("startPasswordField"));
    QCOMPARE(app.value("startPasswordField", "echoMode").toInt(), 2); // TextInput.Password
    app.type("pw");
    QTest::keyClick(app.window, Qt::Key_Return);
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.services.configs.last().password(), QStringLiteral("pw"));

    // The settings say where the profile is kept.
    app.root->_onEdit();
    QCOMPARE(app.reach("settings"), QString());
    QTRY_VERIFY(app.visible("profilePlace"));
    QVERIFY(app.text("profilePlace").contains(app.file.filePath()));
    QCOMPARE(warnings, QStringList());
}

void TestViews::savingIntoALockedKeyringKeepsWhatWasTyped()
{
    App app({});
    QCOMPARE(app.open("settings"), QString());
    ConfigScreen *settings = app.root->configScreen();
    settings->setHost(QStringLiteral("vps.example.org"));
    settings->setUser(QStringLiteral("ana"));
    settings->setPass(QStringLiteral("clave"));
    QTest::qWait(50);
    // Every write from here on meets the locked keyring whose prompt was dismissed.
    app.store.failureKind = SecureStoreError::Refused;
    app.store.failureMessage = QStringLiteral("Cannot create an item in a locked collection");
    for (int n = 1; n <= 20; ++n)
        app.store.failing.insert(int(app.store.operations.size()) + n);
    QVERIFY(app.click("saveButton"));
    QTRY_VERIFY(app.visible("saveError"));
    QCOMPARE(app.text("saveError"), QStringLiteral("No se desbloqueó el llavero del escritorio. No se guardó el perfil "
                                                   "nuevo.\nSe canceló el pedido para desbloquearlo. Guardá de nuevo "
                                                   "y desbloquealo"));
    QCOMPARE(app.root->view(), QStringLiteral("settings"));
    QCOMPARE(app.input("hostField")->property("text").toString(), QStringLiteral("vps.example.org"));
    QCOMPARE(app.input("userField")->property("text").toString(), QStringLiteral("ana"));
    QCOMPARE(app.input("passField")->property("text").toString(), QStringLiteral("clave"));
    QVERIFY(app.enabled("saveButton"));

    // Unlocked, the same press saves it.
    app.store.failing.clear();
    QVERIFY(app.click("saveButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.store.values.value("vps_password"), QStringLiteral("clave"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::closeQuestionGoesWhenTheBatchEnds()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    FakeDropService &service = app.service();
    service.listings.first()->succeed({});
    QVERIFY(app.activate());

    // Answered "No" (here with Esc): the batch ending later leaves the window.
    app.root->homeScreen()->setNote(QStringLiteral("primera"));
    app.root->homeScreen()->upload();
    app.window->close();
    QTRY_VERIFY(app.visible("closeQuestion"));
    QTest::keyClick(app.window, Qt::Key_Escape);
    QTRY_VERIFY(!app.visible("closeQuestion"));
    service.uploads.last()->outcome.succeed({{"nota_101459.txt"}});
    QTest::qWait(100);
    QVERIFY(app.window->isVisible());

    app.root->homeScreen()->setNote(QStringLiteral("hola"));
    app.root->homeScreen()->upload();
    app.window->close();
    QTRY_VERIFY(app.visible("closeQuestion"));
    QVERIFY(app.window->isVisible());
    // The batch ends before an answer: nothing is left to ask about, and the
    // window goes as the user wanted, without cancelling anything.
    service.uploads.last()->outcome.succeed({{"nota_101500.txt"}});
    QTRY_VERIFY(!app.window->isVisible());
    QVERIFY(!app.root->closeAsked());
    QCOMPARE(service.cancels, 0);
    QCOMPARE(warnings, QStringList());
}

void TestViews::partialListIsSaid()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 500), QString());
    FakeDropService &service = app.service();
    service.partial = true;
    service.listings.first()->succeed({{QStringLiteral("nuevo.txt"), QDateTime(QDate(2024, 3, 5), QTime(9, 0))}});
    QTest::qWait(20);
    QVERIFY(app.visible("recentPartial"));
    QVERIFY2(app.text("recentPartial").startsWith(QStringLiteral("Se muestran los más recientes de lo leído")),
             qPrintable(app.text("recentPartial")));
    // Over the rows, where it is seen whatever their number.
    auto *partial = qobject_cast<QQuickItem *>(app.find("recentPartial"));
    auto *rows = qobject_cast<QQuickItem *>(app.find("recentRowsBox"));
    QVERIFY(partial && rows);
    QVERIFY(partial->mapToScene({0, 0}).y() < rows->mapToScene({0, 0}).y());

    service.partial = false;
    app.root->homeScreen()->listing()->refresh();
    service.listings.last()->succeed({});
    QTest::qWait(20);
    QVERIFY(!app.visible("recentPartial"));
}

void TestViews::oldListIsMarkedAndTheReasonIsOnTop()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 500), QString());
    FakeDropService &service = app.service();
    QList<RemoteFile> many;
    for (int i = 0; i < 12; ++i)
        many.append({QStringLiteral("archivo%1.bin").arg(i), QDateTime(QDate(2024, 3, 5), QTime(9, i))});
    service.listings.first()->succeed(many);
    QTest::qWait(20);
    QVERIFY(!app.visible("recentStale"));
    QCOMPARE(app.value("recentRowsBox", "opacity").toReal(), 1.0);

    app.root->homeScreen()->listing()->refresh();
    QTest::qWait(20);
    // Reading again: the rows stay, dimmed, under the running bar.
    QVERIFY(app.visible("recentProgress"));
    QCOMPARE(app.value("recentRows", "count").toInt(), 12);
    QVERIFY(app.value("recentRowsBox", "opacity").toReal() < 1.0);
    service.listings.last()->fail(connectionRefusal());
    QTest::qWait(20);
    QVERIFY(!app.visible("recentProgress"));
    QVERIFY(app.visible("recentNote"));
    QCOMPARE(app.text("recentNote"), QStringLiteral("No se pudo conectar a vps.example.org:2222 (Connection refused)"));
    QCOMPARE(app.color("recentNote"), QColor("#FF5252"));
    QVERIFY(app.visible("recentStale"));
    QCOMPARE(app.text("recentStale"), QStringLiteral("Lista anterior, puede no estar al día"));
    QCOMPARE(app.value("recentRows", "count").toInt(), 12);
    QVERIFY(app.value("recentRowsBox", "opacity").toReal() < 1.0);
    // Both come before the rows, right under the card's title.
    auto *note = qobject_cast<QQuickItem *>(app.find("recentNote"));
    auto *stale = qobject_cast<QQuickItem *>(app.find("recentStale"));
    auto *rows = qobject_cast<QQuickItem *>(app.find("recentRowsBox"));
    QVERIFY(note && stale && rows);
    QVERIFY(note->mapToScene({0, 0}).y() < stale->mapToScene({0, 0}).y());
    QVERIFY(stale->mapToScene({0, 0}).y() + stale->height() <= rows->mapToScene({0, 0}).y());

    app.root->homeScreen()->listing()->refresh();
    service.listings.last()->succeed(many.mid(0, 2));
    QTest::qWait(20);
    QVERIFY(!app.visible("recentNote"));
    QVERIFY(!app.visible("recentStale"));
    QCOMPARE(app.value("recentRowsBox", "opacity").toReal(), 1.0);
    QCOMPARE(app.value("recentRows", "count").toInt(), 2);
    QCOMPARE(warnings, QStringList());
}


namespace {

QList<QUrl> manyUrls(int count)
{
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i)
        urls.append(QUrl::fromLocalFile(QStringLiteral("/tmp/archivo %1.txt").arg(i)));
    return urls;
}

QStringList textsOf(QQuickWindow *window, const QString &name)
{
    QStringList texts;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == name && item->isVisible())
            texts.append(item->property("text").toString());
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(window->contentItem());
    return texts;
}


// The Theme singleton as the views get it, from the folder they are loaded from.
std::unique_ptr<QObject> loadTheme(QQmlEngine &engine)
{
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport \"file://" CORVANE_QML_DIR "\"\n"
                      "QtObject { readonly property QtObject theme: Theme }",
                      QUrl::fromLocalFile(QStringLiteral(CORVANE_QML_DIR "/ThemeProbe.qml")));
    std::unique_ptr<QObject> probe(component.create());
    if (!probe)
        qWarning() << component.errors();
    return probe;
}

// WCAG 2 relative luminance of an opaque colour.
double luminance(const QColor &colour)
{
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour seen where `front` is drawn at `opacity` (its own alpha too) over an opaque `back`.
QColor over(const QColor &front, const QColor &back, double opacity)
{
    const double a = front.alphaF() * opacity;
    return QColor::fromRgbF(float(a * front.redF() + (1 - a) * back.redF()),
                            float(a * front.greenF() + (1 - a) * back.greenF()),
                            float(a * front.blueF() + (1 - a) * back.blueF()));
}

const char *const textColours[] = {"text", "secondaryText", "hintText", "disabledText", "errorText",
                                   "warningText", "accent", "textOnAccent"};

// Visible, non-empty text under `from` whose colour is none of the theme's text colours.
QStringList foreignTextColours(QQuickItem *from, const QList<QColor> &allowed)
{
    QStringList foreign;
    if (!from->isVisible() || from->opacity() == 0)
        return foreign;
    const bool text = from->inherits("QQuickText") || from->inherits("QQuickTextInput") || from->inherits("QQuickTextEdit");
    if (text && !from->property("text").toString().isEmpty()) {
        const QColor colour = from->property("color").value<QColor>();
        if (!allowed.contains(colour))
            foreign << from->property("text").toString().left(30) + u'=' + colour.name(QColor::HexArgb);
        // Selected text lies on the accent: textOnAccent, the last allowed.
        const QVariant selected = from->property("selectedTextColor");
        if (selected.isValid() && selected.value<QColor>() != allowed.last())
            foreign << from->property("text").toString().left(30) + QStringLiteral(" selected=")
                           + selected.value<QColor>().name(QColor::HexArgb);
    }
    const QList<QQuickItem *> children = from->childItems();
    for (QQuickItem *child : children)
        foreign << foreignTextColours(child, allowed);
    return foreign;
}

} // namespace

void TestViews::manyFilesKeepTheButtonInSight()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 760), QString());
    app.root->homeScreen()->dropFiles(manyUrls(40));
    QTest::qWait(20);
    QCOMPARE(app.value("pickedLines", "count").toInt(), 40);
    QCOMPARE(app.text("choiceSummary"), QStringLiteral("40 archivos"));
    // The list scrolls inside; the page does not grow with it.
    auto *button = qobject_cast<QQuickItem *>(app.find("uploadButton"));
    auto *list = qobject_cast<QQuickItem *>(app.find("pickedList"));
    QVERIFY(button && list);
    QVERIFY(list->height() < 300);
    const QRectF inWindow = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    QVERIFY2(inWindow.bottom() <= app.window->height() && inWindow.top() >= 0,
             qPrintable(QString::number(inWindow.bottom())));

    // After the batch the status counts and the names scroll in their own list.
    QVERIFY(app.click("uploadButton"));
    QList<UploadedFile> written;
    for (int i = 0; i < 40; ++i)
        written.append({QStringLiteral("archivo_%1.txt").arg(i)});
    app.service().uploads.first()->outcome.succeed(written);
    QTest::qWait(20);
    QCOMPARE(app.text("statusLine"), QStringLiteral("Listo: 40 archivos"));
    QCOMPARE(app.value("landedRows", "count").toInt(), 40);
    QVERIFY(app.value("landedList", "height").toReal() < 300);
    QCOMPARE(warnings, QStringList());
}

void TestViews::picksCanBeRemovedAndShowTheirState()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    app.root->homeScreen()->dropFiles(manyUrls(3));
    QTest::qWait(20);
    // Tab reaches "Quitar todos", then the files as one stop, in reading order.
    app.find("pickButton")->setProperty("focus", true);
    QCOMPARE(app.tabOrder(3), QStringList({"clearPickedButton", "pickedList", "noteField"}));
    QTest::keyClick(app.window, Qt::Key_Backtab);
    QTest::keyClick(app.window, Qt::Key_Down);
    QTest::keyClick(app.window, Qt::Key_Down);
    QTest::qWait(10);
    QAccessibleInterface *focused = QAccessible::queryAccessibleInterface(app.window->activeFocusItem());
    QVERIFY(focused);
    QCOMPARE(focused->text(QAccessible::Name), QStringLiteral("Archivos elegidos"));
    QCOMPARE(focused->text(QAccessible::Description), QStringLiteral("archivo 2.txt"));
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(20);
    QCOMPARE(textsOf(app.window, "pickedName"), QStringList({"archivo 0.txt", "archivo 1.txt"}));

    QVERIFY(app.click("uploadButton"));
    UploadCall &call = *app.service().uploads.first();
    QCOMPARE(call.files, QStringList({"/tmp/archivo 0.txt", "/tmp/archivo 1.txt"}));
    QCOMPARE(textsOf(app.window, "pickedState"), QStringList({"En espera", "En espera"}));
    QVERIFY(textsOf(app.window, "removeButton").isEmpty());
    QVERIFY(!app.visible("clearPickedButton"));
    call.progress(10, 100, QStringLiteral("archivo_0.txt"), 10);
    call.landed(0, {QStringLiteral("archivo_0.txt")});
    call.progress(20, 100, QStringLiteral("archivo_1.txt"), 10);
    QTest::qWait(20);
    const QStringList states = textsOf(app.window, "pickedState");
    QCOMPARE(states.size(), 2);
    QCOMPARE(states[0], QStringLiteral("En el servidor"));
    QVERIFY(states[1].endsWith(" %"));
    call.outcome.fail(std::runtime_error("x"));
    QTest::qWait(20);
    QCOMPARE(textsOf(app.window, "pickedState"), QStringList({"Falló"}));
    QCOMPARE(textsOf(app.window, "landedName"), QStringList({"archivo 0.txt → archivo_0.txt"}));

    QVERIFY(app.click("clearPickedButton"));
    QCOMPARE(app.root->homeScreen()->files()->paths(), QStringList());
    QVERIFY(!app.visible("pickedList"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::namesAreCopied()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    app.service().listings.first()->succeed({{"uno.txt", QDateTime(QDate(2024, 3, 5), QTime(9, 7))},
                                             {"dos.txt", QDateTime(QDate(2024, 3, 4), QTime(23, 0))}});
    QTest::qWait(20);
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();

    // Ctrl+C on the row the arrows reached.
    app.find("recentList")->setProperty("focus", true);
    QTest::keyClick(app.window, Qt::Key_Down);
    QTest::keyClick(app.window, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(clipboard->text(), QStringLiteral("dos.txt"));
    // The row says it was copied, in place of its date, for a moment.
    const auto copiedMarks = [&app] { return textsOf(app.window, QStringLiteral("copiedMark")); };
    QCOMPARE(copiedMarks(), QStringList{"Copiado"});
    QCOMPARE(textsOf(app.window, "recentName"), QStringList({"uno.txt", "dos.txt"}));
    QTRY_COMPARE_WITH_TIMEOUT(copiedMarks(), QStringList(), 3000);

    // The menu key opens "Copiar nombre" on it; the menu copies too.
    QTest::keyClick(app.window, Qt::Key_Up);
    QTest::keyClick(app.window, Qt::Key_Menu);
    QTRY_VERIFY(app.visible("recentRowsCopy"));
    QVERIFY(app.click("recentRowsCopy"));
    QTRY_COMPARE(clipboard->text(), QStringLiteral("uno.txt"));

    // A right click on a landed name copies the name it got on the server.
    app.root->homeScreen()->dropFiles({QUrl::fromLocalFile("/tmp/plano living.pdf")});
    QVERIFY(app.click("uploadButton"));
    app.service().uploads.first()->outcome.succeed({{"plano_living.pdf"}});
    QTest::qWait(20);
    auto *name = qobject_cast<QQuickItem *>(app.find("landedName"));
    QVERIFY(name);
    QCOMPARE(name->property("text").toString(), QStringLiteral("plano living.pdf → plano_living.pdf"));
    const QPointF at = name->mapToScene(QPointF(10, name->height() / 2));
    QTest::mouseClick(app.window, Qt::RightButton, {}, at.toPoint());
    QTRY_VERIFY(app.visible("landedRowsCopy"));
    QVERIFY(app.click("landedRowsCopy"));
    QTRY_COMPARE(clipboard->text(), QStringLiteral("plano_living.pdf"));
    QCOMPARE(copiedMarks(), QStringList{"Copiado"});
    QCOMPARE(warnings, QStringList());
}

void TestViews::themeTextContrast_data()
{
    QTest::addColumn<QString>("foreground");
    QTest::addColumn<QString>("background");
    // The front's opacity: a list that may be out of date is dimmed.
    QTest::addColumn<bool>("stale");

    // Every ground text is drawn on: the window, a card, a dialog.
    for (const char *ground : {"background", "card", "dialog"}) {
        for (const char *front : {"text", "secondaryText", "hintText", "disabledText", "errorText", "warningText",
                                  "accent"})
            QTest::addRow("%s on %s", front, ground) << front << ground << false;
    }
    QTest::newRow("dimmed row name on card") << "text" << "card" << true;
    QTest::newRow("dimmed row date on card") << "hintText" << "card" << true;
    // A highlighted button, and one that cannot be pressed.
    QTest::newRow("textOnAccent on accent") << "textOnAccent" << "accent" << false;
    QTest::newRow("disabledText on disabledFill") << "disabledText" << "disabledFill" << false;
}

void TestViews::themeTextContrast()
{
    QFETCH(QString, foreground);
    QFETCH(QString, background);
    QFETCH(bool, stale);
    QQmlEngine engine;
    std::unique_ptr<QObject> probe = loadTheme(engine);
    QVERIFY(probe);
    auto *theme = probe->property("theme").value<QObject *>();
    QVERIFY(theme);
    QCOMPARE(theme->property("accent").value<QColor>(), QColor("#3DDC84"));

    const QColor back = theme->property(background.toLatin1()).value<QColor>();
    const QColor front = theme->property(foreground.toLatin1()).value<QColor>();
    QVERIFY(back.isValid() && front.isValid());
    QCOMPARE(back.alpha(), 255);
    const double opacity = stale ? theme->property("staleOpacity").toDouble() : 1.0;
    QVERIFY(opacity > 0 && opacity <= 1);
    const double ratio = contrast(over(front, back, opacity), back);
    if (ratio < 4.5)
        QFAIL(qPrintable(QStringLiteral("%1 on %2: %3:1").arg(foreground, background).arg(ratio, 0, 'f', 2)));
}

void TestViews::viewsDrawTextInThemeColours_data()
{
    QTest::addColumn<QString>("state");
    QTest::newRow("settings, errors shown") << "settings";
    QTest::newRow("settings, key file placeholder") << "key file";
    QTest::newRow("error view") << "error";
    QTest::newRow("start over question") << "start over";
    QTest::newRow("passphrase question") << "passphrase";
    QTest::newRow("host key review") << "host key";
    QTest::newRow("drop screen, files picked, a failed listing over old rows") << "drop";
    QTest::newRow("drop screen, a batch trying a new connection") << "reconnecting";
}

void TestViews::viewsDrawTextInThemeColours()
{
    QFETCH(QString, state);
    QQmlEngine engine;
    std::unique_ptr<QObject> probe = loadTheme(engine);
    QVERIFY(probe);
    auto *theme = probe->property("theme").value<QObject *>();
    QList<QColor> allowed;
    for (const char *name : textColours)
        allowed << theme->property(name).value<QColor>();

    const bool fails = state == "error" || state == "start over";
    const bool empty = state == "settings" || state == "key file";
    App app(empty ? QHash<QString, QString>() : completeProfile, fails ? 1 : 0);
    QString dialog;
    if (empty) {
        QCOMPARE(app.open("settings", 1000), QString());
        if (state == "key file")
            app.root->configScreen()->setLoginKind(ConfigScreen::KeyFile);
        QVERIFY(app.click("saveButton"));
        QTRY_VERIFY(app.visible("saveError") || app.find("hostField")->property("error").toString() != "");
    } else if (fails) {
        QCOMPARE(app.open("error"), QString());
        if (state == "start over") {
            QVERIFY(app.click("startOverButton"));
            dialog = QStringLiteral("startOverQuestion");
        }
    } else {
        QCOMPARE(app.open("drop"), QString());
        if (state == "drop") {
            app.service().listings.first()->succeed({{"uno.txt", QDateTime(QDate(2024, 3, 5), QTime(9, 7))}});
            app.root->homeScreen()->dropFiles({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt")),
                                               QUrl::fromLocalFile(QStringLiteral("/tmp/b.txt"))});
            app.root->homeScreen()->listing()->refresh();
            QTRY_COMPARE(app.service().listings.size(), 2);
            app.service().listings.last()->fail(std::make_exception_ptr(connectionRefusal()));
            QTest::qWait(300);
            QCOMPARE(foreignTextColours(app.window->contentItem(), allowed).join(", "), QString());
            QCOMPARE(warnings, QStringList());
            return;
        }
        if (state == "reconnecting") {
            app.service().listings.first()->succeed({});
            app.root->homeScreen()->setNote(QStringLiteral("hola"));
            app.root->homeScreen()->upload();
            UploadCall &call = *app.service().uploads.last();
            call.progress(2'000'000, 4'000'000, QStringLiteral("nota_101500.txt"), 2'000'000);
            call.reconnecting(2, 5);
            QTRY_VERIFY(app.visible("reconnectLine"));
            QTest::qWait(300);
            QCOMPARE(foreignTextColours(app.window->contentItem(), allowed).join(", "), QString());
            call.outcome.fail(std::runtime_error("x"));
            QCOMPARE(warnings, QStringList());
            return;
        }
        if (state == "passphrase") {
            QCoro::Task<std::optional<PassphraseAnswer>> asked =
                app.prompt.asker()({QStringLiteral("/home/ana/.ssh/id_ed25519"), false});
            dialog = QStringLiteral("passphraseDialog");
            QTRY_VERIFY(app.visible(dialog));
            QTest::qWait(300);
            const QStringList foreign = foreignTextColours(
                app.find(dialog)->property("contentItem").value<QQuickItem *>()->parentItem(), allowed);
            QCOMPARE(foreign.join(", "), QString());
            app.prompt.cancel(app.prompt.question());
            await(std::move(asked));
            return;
        }
        app.service().listings.first()->fail(keyRefusedForViews());
        QTRY_VERIFY(app.visible("hostKeyBanner"));
        QVERIFY(app.click("reviewKeyButton"));
        dialog = QStringLiteral("hostKeyReview");
    }
    QQuickItem *scanned = app.window->contentItem();
    if (!dialog.isEmpty()) {
        QTRY_VERIFY(app.visible(dialog));
        // Past the opening's fade.
        QTest::qWait(300);
        scanned = app.find(dialog)->property("contentItem").value<QQuickItem *>()->parentItem();
    }
    QCOMPARE(foreignTextColours(scanned, allowed).join(", "), QString());
    QCOMPARE(warnings, QStringList());
}

void TestViews::hostKeyReviewKeys_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("Enter on Cancelar") << QList<int>{Qt::Key_Return} << false;
    QTest::newRow("keypad Enter on Cancelar") << QList<int>{Qt::Key_Enter} << false;
    QTest::newRow("Tab, Enter on Confiar") << QList<int>{Qt::Key_Tab, Qt::Key_Return} << true;
    QTest::newRow("Tab, Tab, Enter back on Cancelar") << QList<int>{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Enter} << false;
    QTest::newRow("Esc") << QList<int>{Qt::Key_Escape} << false;
    QTest::newRow("Tab, Esc") << QList<int>{Qt::Key_Tab, Qt::Key_Escape} << false;
}

void TestViews::hostKeyReviewKeys()
{
    QFETCH(QList<int>, keys);
    QFETCH(bool, trusted);
    App app(completeProfile);
    QCOMPARE(app.open("drop"), QString());
    QVERIFY(app.activate());
    FakeDropService &service = app.service();
    service.listings.first()->fail(keyRefusedForViews());
    QTRY_VERIFY(app.visible("hostKeyBanner"));
    // Opened with the mouse, the keyboard still starts on the safe choice, marked.
    QVERIFY(app.click("reviewKeyButton"));
    QTRY_VERIFY(app.visible("hostKeyReview"));
    QTRY_COMPARE(app.focused(), QStringLiteral("keepKeyButton"));
    QVERIFY(App::ringShown(qobject_cast<QQuickItem *>(app.find("keepKeyButton"))));

    for (int key : keys) {
        QTest::keyClick(app.window, Qt::Key(key));
        QTest::qWait(10);
    }
    QTRY_VERIFY(!app.visible("hostKeyReview"));
    QVERIFY(!app.root->homeScreen()->keyReview()->reviewing());
    QCOMPARE(service.trusted.size(), trusted ? 1 : 0);
    QCOMPARE(service.listings.size(), trusted ? 2 : 1);
    QCOMPARE(app.visible("hostKeyBanner"), !trusted);
    if (trusted)
        service.listings.last()->succeed({});
    QCOMPARE(warnings, QStringList());
}

void TestViews::windowTitleNamesTheServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("title");
    QTest::newRow("port 22 goes unsaid") << "vps.ejemplo.net" << "22" << QStringLiteral("Corvane — ana@vps.ejemplo.net");
    QTest::newRow("another port") << "vps.example.org" << "2222" << QStringLiteral("Corvane — ana@vps.example.org:2222");
    QTest::newRow("IPv6, port 22") << "2001:db8::7" << "22" << QStringLiteral("Corvane — ana@2001:db8::7");
    QTest::newRow("IPv6, another port") << "2001:db8::7" << "2222" << QStringLiteral("Corvane — ana@[2001:db8::7]:2222");
}

void TestViews::windowTitleNamesTheServer()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, title);
    QHash<QString, QString> profile = completeProfile;
    profile["vps_host"] = host;
    profile["vps_port"] = port;
    App app(profile);
    QCOMPARE(app.open("drop"), QString());
    QCOMPARE(app.window->title(), title);
    // Editing the settings leaves the saved server named.
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.window->title(), title);
    QCOMPARE(warnings, QStringList());
}

void TestViews::windowTitleFollowsTheProfile()
{
    // No profile yet, then one saved.
    {
        App app({});
        QCOMPARE(app.open("settings"), QString());
        QCOMPARE(app.window->title(), QStringLiteral("Corvane"));
        ConfigScreen *settings = app.root->configScreen();
        settings->setHost(QStringLiteral("vps.ejemplo.net"));
        settings->setUser(QStringLiteral("ana"));
        settings->setPass(QStringLiteral("pw"));
        settings->save();
        QCOMPARE(app.reach("drop"), QString());
        QCOMPARE(app.window->title(), QStringLiteral("Corvane — ana@vps.ejemplo.net"));
    }
    // The profile could not be read, then is started over: never a server's name.
    App app(completeProfile, 1);
    QCOMPARE(app.open("error"), QString());
    QCOMPARE(app.window->title(), QStringLiteral("Corvane"));
    app.store.failAt = 0;
    QVERIFY(app.click("startOverButton"));
    QTRY_VERIFY(app.visible("startOverQuestion"));
    QVERIFY(app.click("startOverYesButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.window->title(), QStringLiteral("Corvane"));
    QCOMPARE(warnings, QStringList());
}

namespace {

// The names of the picked rows marked as the keyboard's current one.
QList<QQuickItem *> pickMarks(QQuickWindow *window)
{
    QList<QQuickItem *> marks;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->objectName() == QLatin1String("pickedRowMark") && item->isVisible())
            marks.append(item);
        for (QQuickItem *child : item->childItems())
            walk(child);
    };
    walk(window->contentItem());
    return marks;
}

QStringList markedPicks(QQuickWindow *window)
{
    QStringList names;
    for (QQuickItem *mark : pickMarks(window))
        names.append(mark->parentItem()->property("name").toString());
    return names;
}

} // namespace

void TestViews::enterPressesTheFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void TestViews::enterPressesTheFocusedButton()
{
    QFETCH(int, key);
    App app({});
    QCOMPARE(app.open("settings", 1000), QString());
    QVERIFY(app.activate());
    // Lands on the button as the keyboard does, then presses the key there.
    const auto press = [&](const char *button) {
        auto *item = qobject_cast<QQuickItem *>(app.find(QLatin1String(button)));
        if (!item || !item->isVisible())
            return false;
        item->forceActiveFocus(Qt::TabFocusReason);
        QTest::qWait(10);
        if (app.focused() != QLatin1String(button))
            return false;
        QTest::keyClick(app.window, Qt::Key(key));
        QTest::qWait(20);
        return true;
    };

    // GUARDAR Y CONECTAR: empty, the messages; filled, the drop screen.
    QVERIFY(press("saveButton"));
    QCOMPARE(app.find("hostField")->property("error").toString(), QStringLiteral("Requerido"));
    QVERIFY(!app.store.operations.join(" ").contains("write"));
    ConfigScreen *settings = app.root->configScreen();
    settings->setHost(QStringLiteral("vps.example.org"));
    settings->setUser(QStringLiteral("ana"));
    settings->setPass(QStringLiteral("pw"));
    QVERIFY(press("saveButton"));
    QCOMPARE(app.reach("drop"), QString());
    app.service().listings.first()->succeed({});

    // The gear, then Volver.
    QVERIFY(press("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QVERIFY(press("backButton"));
    QCOMPARE(app.reach("drop"), QString());
    app.service().listings.first()->succeed({});

    // Tocá para elegir archivos.
    QVERIFY(press("pickButton"));
    QTRY_COMPARE(app.picker.requests.size(), 1);
    app.picker.requests.first()->succeed(manyUrls(2));
    QTRY_COMPARE(app.root->homeScreen()->files()->paths().size(), 2);

    // SUBIR; a held key presses it once.
    auto *upload = qobject_cast<QQuickItem *>(app.find("uploadButton"));
    upload->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyPress(app.window, Qt::Key(key));
    QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(app.window, &repeat);
    QTest::keyRelease(app.window, Qt::Key(key));
    QTest::qWait(20);
    QCOMPARE(app.service().uploads.size(), 1);
    QCOMPARE(app.service().uploads.first()->files,
             QStringList({"/tmp/archivo 0.txt", "/tmp/archivo 1.txt"}));
    QCOMPARE(warnings, QStringList());
}

void TestViews::fieldReachedByTabIsTypedOver()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    app.service().listings.first()->succeed({});
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    ConfigScreen *settings = app.root->configScreen();

    // Tab into the port, type: the port is what was typed, not added to 2222.
    QCOMPARE(app.tabOrder(1), QStringList({"portField"}));
    QCOMPARE(app.input("portField")->property("selectedText").toString(), QStringLiteral("2222"));
    app.type("2520");
    QCOMPARE(settings->port(), QStringLiteral("2520"));
    // Back into the host with Backtab, the same.
    QCOMPARE(app.tabOrder(1, Qt::Key_Backtab), QStringList({"hostField"}));
    app.type("otro.example.org");
    QCOMPARE(settings->host(), QStringLiteral("otro.example.org"));

    // A wrong port is said on Enter, and goes as soon as it is typed right.
    QCOMPARE(app.tabOrder(1), QStringList({"portField"}));
    app.type("25x");
    QTest::keyClick(app.window, Qt::Key_Return);
    QTest::qWait(20);
    QCOMPARE(app.find("portField")->property("error").toString(), QStringLiteral("Puerto inválido"));
    QTest::keyClick(app.window, Qt::Key_Backspace);
    QTest::qWait(10);
    QCOMPARE(app.find("portField")->property("error").toString(), QString());
    QCOMPARE(settings->port(), QStringLiteral("25"));
    QCOMPARE(app.root->view(), QStringLiteral("settings"));
    QVERIFY(!app.store.operations.join(" ").contains("write"));

    // A click puts the caret where it falls: nothing is taken whole.
    auto *user = qobject_cast<QQuickItem *>(app.input("userField"));
    QTest::mouseClick(app.window, Qt::LeftButton, {},
                      user->mapToScene(QPointF(user->width() - 20, user->height() / 2)).toPoint());
    QTest::qWait(20);
    QCOMPARE(app.focused(), QStringLiteral("userField"));
    QCOMPARE(app.input("userField")->property("selectedText").toString(), QString());
    app.type("a");
    QCOMPARE(settings->user(), QStringLiteral("anaa"));
    QCOMPARE(warnings, QStringList());
}

void TestViews::pickedFilesAreOneTabStop()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 760), QString());
    QVERIFY(app.activate());
    app.service().listings.first()->succeed({});
    HomeScreen *home = app.root->homeScreen();
    home->dropFiles(manyUrls(40));
    QTest::qWait(20);
    const auto current = [&] {
        return home->files()->names().value(app.value("pickedList", "current").toInt());
    };

    // Forty files, one stop between "Quitar todos" and the note; marked on its first row.
    qobject_cast<QQuickItem *>(app.find("pickButton"))->forceActiveFocus(Qt::TabFocusReason);
    QCOMPARE(app.tabOrder(3), QStringList({"clearPickedButton", "pickedList", "noteField"}));
    QCOMPARE(app.tabOrder(1, Qt::Key_Backtab), QStringList({"pickedList"}));
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 0.txt"}));

    // Down to the last row, which scrolls into sight inside the list; no further.
    for (int i = 0; i < 45; ++i)
        QTest::keyClick(app.window, Qt::Key_Down);
    QTest::qWait(20);
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 39.txt"}));
    auto *list = qobject_cast<QQuickItem *>(app.find("pickedList"));
    QQuickItem *mark = pickMarks(app.window).value(0);
    QVERIFY(list && mark);
    const QRectF seen = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    const QRectF marked = mark->mapRectToScene(QRectF(0, 0, mark->width(), mark->height()));
    QVERIFY2(seen.contains(marked), qPrintable(QStringLiteral("%1 past %2").arg(marked.bottom()).arg(seen.bottom())));
    QTest::keyClick(app.window, Qt::Key_Up);
    QCOMPARE(current(), QStringLiteral("archivo 38.txt"));

    // Delete: the next row takes the place; after the last, the one before.
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(10);
    QCOMPARE(home->files()->paths().size(), 39);
    QVERIFY(!home->files()->names().contains("archivo 38.txt"));
    QCOMPARE(app.focused(), QStringLiteral("pickedList"));
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 39.txt"}));
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(10);
    QCOMPARE(app.focused(), QStringLiteral("pickedList"));
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 37.txt"}));
    // From the top, each the one after it.
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(app.window, Qt::Key_Up);
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(10);
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 1.txt"}));

    // The last one gone, the keyboard is on the pick button, marked.
    while (!home->files()->paths().isEmpty() && app.focused() == QLatin1String("pickedList"))
        QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(20);
    QVERIFY(home->files()->paths().isEmpty());
    QVERIFY(!app.visible("pickedList"));
    QCOMPARE(app.focused(), QStringLiteral("pickButton"));
    QVERIFY(App::ringShown(qobject_cast<QQuickItem *>(app.find("pickButton"))));

    // "Quitar todos" from the keyboard leaves it there too.
    home->dropFiles(manyUrls(3));
    QTest::qWait(20);
    QCOMPARE(app.tabOrder(1), QStringList({"clearPickedButton"}));
    QTest::keyClick(app.window, Qt::Key_Return);
    QTest::qWait(20);
    QVERIFY(home->files()->paths().isEmpty());
    QCOMPARE(app.focused(), QStringLiteral("pickButton"));

    // During a batch the rows are read, not taken out; landed, they leave the keyboard on the button.
    home->dropFiles(manyUrls(2));
    QTest::qWait(20);
    home->upload();
    QTest::qWait(20);
    qobject_cast<QQuickItem *>(app.find("pickedList"))->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(app.window, Qt::Key_Down);
    QTest::keyClick(app.window, Qt::Key_Delete);
    QTest::qWait(10);
    QCOMPARE(home->files()->paths().size(), 2);
    QCOMPARE(markedPicks(app.window), QStringList({"archivo 1.txt"}));
    app.service().uploads.first()->outcome.succeed({{"archivo_0.txt"}, {"archivo_1.txt"}});
    QTRY_VERIFY(home->files()->paths().isEmpty());
    QTRY_COMPARE(app.focused(), QStringLiteral("pickButton"));
    app.service().listings.last()->succeed({});
    QCOMPARE(warnings, QStringList());
}

void TestViews::settingsLeftUnsaved()
{
    App app(completeProfile);
    QCOMPARE(app.open("drop", 1000), QString());
    QVERIFY(app.activate());
    app.service().listings.first()->succeed({});
    const QHash<QString, QString> before = app.store.values;
    const auto writes = [&] { return app.store.operations.filter(QStringLiteral("write ")).size(); };

    // Nothing changed: Volver goes straight back to the same profile.
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.text("backButton"), QStringLiteral("Volver"));
    QVERIFY(app.click("backButton"));
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.services.configs.size(), 2);
    QCOMPARE(app.services.configs.last(), app.services.configs.first());
    app.service().listings.first()->succeed({});

    // Changed: Esc asks, opening on "Seguir editando", which keeps what was typed.
    QVERIFY(app.click("settingsButton"));
    QCOMPARE(app.reach("settings"), QString());
    QCOMPARE(app.tabOrder(1), QStringList({"portField"}));
    app.type("2520");
    QTest::keyClick(app.window, Qt::Key_Escape);
    QTRY_VERIFY(app.visible("discardQuestion"));
    QCOMPARE(app.text("discardText"), QStringLiteral("¿Descartar los cambios? La configuración guardada queda como estaba."));
    QCOMPARE(app.text("keepEditingButton"), QStringLiteral("Seguir editando"));
    QCOMPARE(app.text("discardButton"), QStringLiteral("Descartar"));
    QTRY_COMPARE(app.focused(), QStringLiteral("keepEditingButton"));
    QTest::keyClick(app.window, Qt::Key_Return);
    QTRY_VERIFY(!app.visible("discardQuestion"));
    QCOMPARE(app.root->view(), QStringLiteral("settings"));
    QCOMPARE(app.root->configScreen()->port(), QStringLiteral("2520"));
    QCOMPARE(app.focused(), QStringLiteral("portField"));
    // Esc inside the question answers it, and only it; the keyboard is back where it was, marked.
    QCOMPARE(app.tabOrder(2, Qt::Key_Backtab), QStringList({"hostField", "backButton"}));
    QTest::keyClick(app.window, Qt::Key_Return);
    QTRY_VERIFY(app.visible("discardQuestion"));
    QTest::keyClick(app.window, Qt::Key_Escape);
    QTRY_VERIFY(!app.visible("discardQuestion"));
    QCOMPARE(app.focused(), QStringLiteral("backButton"));
    QVERIFY(App::ringShown(qobject_cast<QQuickItem *>(app.find("backButton"))));
    QCOMPARE(app.root->view(), QStringLiteral("settings"));

    // "Descartar": the drop screen with the profile as it was, the store untouched.
    QTest::keyClick(app.window, Qt::Key_Escape);
    QTRY_VERIFY(app.visible("discardQuestion"));
    QTRY_COMPARE(app.focused(), QStringLiteral("keepEditingButton"));
    QCOMPARE(app.tabOrder(1), QStringList({"discardButton"}));
    QTest::keyClick(app.window, Qt::Key_Enter);
    QCOMPARE(app.reach("drop"), QString());
    QCOMPARE(app.services.configs.last().port(), 2222);
    QCOMPARE(app.services.configs.last(), app.services.configs.first());
    QCOMPARE(app.window->title(), QStringLiteral("Corvane — ana@vps.example.org:2222"));
    QCOMPARE(writes(), 0);
    QCOMPARE(app.store.values, before);
    app.service().listings.first()->succeed({});
    QCOMPARE(warnings, QStringList());
}

void TestViews::firstStartHasNoWayBack()
{
    App app({});
    QCOMPARE(app.open("settings", 1000), QString());
    QVERIFY(app.activate());
    QVERIFY(!app.visible("backButton"));
    app.type("vps.example.org");
    QTest::keyClick(app.window, Qt::Key_Escape);
    QTest::qWait(20);
    QVERIFY(!app.visible("discardQuestion"));
    QCOMPARE(app.root->view(), QStringLiteral("settings"));
    QCOMPARE(app.root->configScreen()->host(), QStringLiteral("vps.example.org"));
    // Tab never lands on it.
    QCOMPARE(app.tabOrder(1, Qt::Key_Backtab), QStringList({"saveButton"}));
    QCOMPARE(app.tabOrder(1), QStringList({"hostField"}));
    QCOMPARE(warnings, QStringList());
}

#ifdef Q_OS_WIN
// Ends as the program does on Windows: once the report is written, without
// the libraries' own teardown, which under Wine never returns after Qt Quick.
int main(int argc, char *argv[])
{
    int status;
    {
        QGuiApplication app(argc, argv);
        chooseGraphicsApi();
        QTEST_SET_MAIN_SOURCE_PATH
        TestViews test;
        status = QTest::qExec(&test, argc, argv);
    }
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(status));
    return status;
}
#else
QTEST_MAIN(TestViews)
#endif
#include "test_views.moc"
