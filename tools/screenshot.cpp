// Writes PNGs of the real views, driven through the screens with a made-up
// profile and listing: settings.png, settings-key.png, passphrase.png,
// drop.png, uploading.png, waiting.png (two files handed during the batch,
// waiting to be the next choice), reconnecting.png (the same batch after its
// connection was lost), done.png, copied.png (a landed name just copied), many.png (forty files, some on the
// server, one on its way), failed.png, narrow.png (the drop screen at the
// narrowest window) and hostkey.png (the review of a server that showed
// another key); with a second argument "keyring", keyring.png (the start-up
// error of a keyring whose unlock was dismissed) only.
#include "drop/naming.h"
#include "memory_secure_store.h"
#include "ui/passphrase_prompt.h"
#include "ui/root_switch.h"
#include "ui/screens_module.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <utility>

using namespace std::chrono_literals;

namespace {

const QString host = QStringLiteral("vps.ejemplo.net");

// Answers at once with a fixed listing; a batch runs until `release` is set.
class SampleService : public DropService {
public:
    static inline bool release = false;
    static inline bool failNext = false;
    static inline bool refuseKey = false;
    // A batch of many files that stops on its fifth, half sent, until releaseMany.
    static inline bool many = false;
    static inline bool releaseMany = false;
    // The batch's connection is lost: its second try runs until this is unset.
    static inline bool cut = false;

    QCoro::Task<QList<RemoteFile>> listRecent() override
    {
        co_await QCoro::sleepFor(50ms);
        if (refuseKey) {
            const RememberedHostKey remembered{QStringLiteral("ssh-ed25519"),
                                               QStringLiteral("SHA256:4uBp1cJ0eF7yQmT2vXz8kLr3NwA9hGd6sE5oPiU1jYc")};
            const RememberedHostKey presented{QStringLiteral("ssh-ed25519"),
                                              QStringLiteral("SHA256:Qz7Rm2WcK9tYb4LhN1xVe8SgJ3pDf6uAo0iTnH5kEwM")};
            const auto refused = std::make_exception_ptr(HostKeyRefused(
                remembered.algorithm, remembered.fingerprint, presented.algorithm, presented.fingerprint));
            throw SftpConnectionException(refused, OpeningStep::LoggingIn, host, 22);
        }
        const QDateTime now(QDate(2025, 6, 14), QTime(18, 42));
        QList<RemoteFile> files;
        const QStringList names{"nota_184200.txt", "presupuesto_cocina.pdf", "IMG_20250614_181503.jpg",
                                "IMG_20250614_181455.jpg", "backup-notebook-junio.tar.gz",
                                "acta_reunion_vecinos_2025_06_13_version_final_revisada.docx",
                                "nota_091233.txt"};
        for (int i = 0; i < names.size(); ++i)
            files.append({names[i], now.addSecs(-i * 2400 - i * i * 3000)});
        co_return files;
    }

    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                 UploadProgress progress, UploadLanded landed,
                                                 UploadReconnecting reconnecting) override
    {
        co_await QCoro::sleepFor(10ms);
        if (many) {
            qint64 total = 0;
            for (const QString &path : localPaths)
                total += QFileInfo(path).size();
            qint64 sent = 0;
            for (int i = 0; i < 5 && i < localPaths.size(); ++i) {
                const QString name = naming::sanitizeName(QFileInfo(localPaths[i]).fileName());
                const qint64 size = QFileInfo(localPaths[i]).size();
                sent += i < 4 ? size : size / 2;
                progress(sent, total, name, i < 4 ? size : size / 2);
                if (i < 4)
                    landed(i, {name});
            }
            while (!releaseMany)
                co_await QCoro::sleepFor(50ms);
        }
        if (failNext)
            throw SftpConnectionException(
                std::make_exception_ptr(SocketError(QStringLiteral("Network unreachable"), SocketError::Unreachable)),
                OpeningStep::LoggingIn, host, 22);
        // About 9,8 MB/s, told every tenth of a second until released.
        qint64 sent = 0;
        while (!release) {
            if (cut) {
                reconnecting(1, 5);
                reconnecting(2, 5);
                while (cut)
                    co_await QCoro::sleepFor(50ms);
                reconnecting(0, 5);
            }
            const qint64 first = QFileInfo(localPaths.value(0)).size();
            progress(sent, 48'000'000, QDir(localPaths.value(0)).dirName(), std::min(sent, first));
            co_await QCoro::sleepFor(100ms);
            sent = std::min<qint64>(sent + 980'000, 48'000'000);
        }
        QList<UploadedFile> written;
        for (const QString &path : localPaths)
            written.append({naming::sanitizeName(QFileInfo(path).fileName())});
        if (!note.isEmpty())
            written.append({QStringLiteral("nota_184511.txt")});
        co_return written;
    }

    void cancelUpload() override {}
    QCoro::Task<void> trustHostKey(RememberedHostKey) override { co_return; }
    QCoro::Task<void> close() override { co_return; }
};

class NoPicker : public FilePicker {
public:
    QCoro::Task<std::optional<QList<QUrl>>> pickFiles() override { co_return std::nullopt; }
};

class SampleKeyPicker : public KeyFilePicker {
public:
    QCoro::Task<std::optional<QString>> pickKeyFile(QString) override
    {
        co_return QStringLiteral("/home/ana/.ssh/id_ed25519");
    }
};

// The view's item of that name, or null.
QQuickItem *itemNamed(QQuickItem *from, const QString &name)
{
    if (from->objectName() == name)
        return from;
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

QCoro::Task<void> shoot(QQuickWindow *window, const QString &path)
{
    co_await QCoro::sleepFor(400ms);
    window->grabWindow().save(path);
}

// Until a screen is there: a busy machine takes its time to compile the views.
template <typename Screen>
QCoro::Task<Screen *> reached(std::function<Screen *()> screen)
{
    for (int tries = 0; !screen() && tries < 1500; ++tries)
        co_await QCoro::sleepFor(20ms);
    if (!screen())
        qFatal("the screen never came");
    co_return screen();
}

QCoro::Task<void> run(RootSwitch &root, PassphrasePrompt &prompt, QQuickWindow *window, QString dir)
{
    ConfigScreen *settings = co_await reached<ConfigScreen>([&root] { return root.configScreen(); });
    // A key file chosen, and the question for its passphrase.
    settings->setHost(host);
    settings->setUser(QStringLiteral("ana"));
    settings->setLoginKind(ConfigScreen::KeyFile);
    settings->chooseKeyFile();
    co_await shoot(window, dir + QStringLiteral("/settings-key.png"));
    const PassphraseRequest request{QStringLiteral("/home/ana/.ssh/id_ed25519"), false};
    QCoro::Task<std::optional<PassphraseAnswer>> asked = prompt.ask(request);
    co_await shoot(window, dir + QStringLiteral("/passphrase.png"));
    prompt.cancel(prompt.question());
    co_await asked;

    settings->setLoginKind(ConfigScreen::PasswordOnly);
    settings->setUser(QString());
    settings->setHost(QStringLiteral("   "));
    settings->save();
    co_await shoot(window, dir + QStringLiteral("/settings.png"));

    settings->setHost(host);
    settings->setUser(QStringLiteral("ana"));
    settings->setPass(QStringLiteral("una clave larga"));
    settings->save();
    co_await shoot(window, dir + QStringLiteral("/drop.png"));

    HomeScreen *home = co_await reached<HomeScreen>([&root] { return root.homeScreen(); });
    // Files of their sizes (sparse), so each row shows its share.
    QTemporaryDir picked;
    QList<QUrl> chosen;
    for (const auto &[name, size] : {std::pair{"IMG_20250614_184420.jpg", 30'000'000}, {"plano living.pdf", 18'000'000}}) {
        QFile file(picked.filePath(QString::fromUtf8(name)));
        if (file.open(QIODevice::WriteOnly))
            file.resize(size);
        chosen.append(QUrl::fromLocalFile(file.fileName()));
    }
    home->dropFiles(chosen);
    home->setNote(QStringLiteral("Medidas del living: 4,20 × 3,85 m"));
    home->upload();
    // Long enough for a speed estimate.
    co_await QCoro::sleepFor(1200ms);
    co_await shoot(window, dir + QStringLiteral("/uploading.png"));

    // Another start hands files meanwhile: they wait for the next batch.
    home->addFiles({QStringLiteral("/home/ana/Documentos/presupuesto_cocina.pdf"),
                    QStringLiteral("/home/ana/Fotos/IMG_20250614_184501.jpg")});
    co_await shoot(window, dir + QStringLiteral("/waiting.png"));

    SampleService::cut = true;
    co_await shoot(window, dir + QStringLiteral("/reconnecting.png"));
    SampleService::cut = false;

    SampleService::release = true;
    co_await shoot(window, dir + QStringLiteral("/done.png"));

    // "Copiar nombre" on the second landed row.
    if (QQuickItem *landed = itemNamed(window->contentItem(), QStringLiteral("landedList")))
        QMetaObject::invokeMethod(landed, "copyName", Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("plano_living.pdf")));
    co_await shoot(window, dir + QStringLiteral("/copied.png"));
    // The files that waited are the next choice; the rest goes with them.
    home->clearPicked();

    // Forty files, the fifth on its way.
    QTemporaryDir photos;
    QList<QUrl> urls;
    for (int i = 0; i < 40; ++i) {
        QFile photo(photos.filePath(QStringLiteral("IMG_20250614_19%1.jpg").arg(i * 7 % 60, 2, 10, QLatin1Char('0'))
                                    .replace(QStringLiteral("IMG_"), i % 9 == 3 ? QStringLiteral("foto ") : QStringLiteral("IMG_"))));
        if (photo.open(QIODevice::WriteOnly))
            photo.resize(1'200'000 + qint64(i) * 137'000);
        urls.append(QUrl::fromLocalFile(photo.fileName()));
    }
    SampleService::many = true;
    home->dropFiles(urls);
    home->upload();
    co_await QCoro::sleepFor(300ms);
    co_await shoot(window, dir + QStringLiteral("/many.png"));
    SampleService::releaseMany = true;
    co_await QCoro::sleepFor(200ms);
    SampleService::many = false;

    SampleService::failNext = true;
    home->dropFiles({QUrl::fromLocalFile(QStringLiteral("/home/ana/Fotos/IMG_20250614_190102.jpg"))});
    home->upload();
    co_await shoot(window, dir + QStringLiteral("/failed.png"));

    SampleService::refuseKey = true;
    home->listing()->refresh();
    co_await QCoro::sleepFor(300ms);
    home->keyReview()->open();
    co_await shoot(window, dir + QStringLiteral("/hostkey.png"));
    // Trusted elsewhere: the next listing gets through and the banner goes.
    home->keyReview()->cancel();
    SampleService::refuseKey = false;
    home->listing()->refresh();
    co_await QCoro::sleepFor(300ms);

    window->resize(360, window->height());
    co_await shoot(window, dir + QStringLiteral("/narrow.png"));
    QCoreApplication::quit();
}

} // namespace

// The start-up error view of a keyring whose unlock was dismissed.
QCoro::Task<void> keyringRefused(RootSwitch &root, QQuickWindow *window, QString dir)
{
    for (int tries = 0; root.loadError().isEmpty() && tries < 1500; ++tries)
        co_await QCoro::sleepFor(20ms);
    co_await shoot(window, dir + QStringLiteral("/keyring.png"));
    QCoreApplication::quit();
}

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

    // With "keyring": only the error view of a keyring that stayed locked.
    const bool keyring = argc > 2 && QByteArray(argv[2]) == "keyring";
    MemorySecureStore store;
    if (keyring) {
        store.failAt = 1;
        store.failureKind = SecureStoreError::Refused;
    }
    NoPicker picker;
    SampleKeyPicker keyPicker;
    PassphrasePrompt prompt;
    RootSwitch root(
        store, [](const VpsConfig &) { return std::make_unique<SampleService>(); }, picker, &keyPicker, &prompt);

    QQmlApplicationEngine engine;
    linkScreensQmlModule();
    engine.setInitialProperties({{QStringLiteral("rootSwitch"), QVariant::fromValue(&root)}});
    engine.load(QUrl::fromLocalFile(QStringLiteral(CORVANE_QML_DIR "/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    root.start();
    QCoro::Task<void> shots = keyring ? keyringRefused(root, window, dir) : run(root, prompt, window, dir);
    return app.exec();
}
