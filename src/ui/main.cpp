#include "ui/batch_attention.h"
#include "ui/batch_follow.h"
#include "ui/desktop_clipboard.h"
#include "ui/file_dialog_picker.h"
#include "ui/graphics_api.h"
#include "ui/passphrase_prompt.h"
#include "ui/root_switch.h"
#include "ui/screens_module.h"
#include "ui/single_instance.h"
#include "ui/window_geometry.h"
#include "drop/sftp_service.h"
#include "base/process_guard.h"
#include "drop/local_file.h"
#ifdef Q_OS_WIN
#include "ui/tray_notifier.h"
#include "ui/windows_taskbar_progress.h"
#else
#include "ui/freedesktop_notifier.h"
#endif
#ifdef Q_OS_WIN
#include "store/dpapi_secure_store.h"
#else
#include "store/file_secure_store.h"
#include "store/keychain_secure_store.h"
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLibraryInfo>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QTranslator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Prints to standard output or error. corvane.exe is a window program, with
// no console of its own: it writes to whatever its standard handles lead to,
// else to the console of the one that started it, else in a message box.
void say(const QString &text, bool error)
{
#ifdef Q_OS_WIN
    const auto writeConsole = [&](HANDLE handle) {
        DWORD written = 0;
        return WriteConsoleW(handle, reinterpret_cast<const wchar_t *>(text.utf16()), DWORD(text.size()), &written,
                             nullptr)
            != 0;
    };
    HANDLE handle = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN) {
        DWORD mode = 0;
        if (GetConsoleMode(handle, &mode) && writeConsole(handle))
            return;
        const QByteArray bytes = text.toUtf8();
        DWORD written = 0;
        if (WriteFile(handle, bytes.constData(), DWORD(bytes.size()), &written, nullptr))
            return;
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        const bool written = console != INVALID_HANDLE_VALUE && writeConsole(console);
        if (console != INVALID_HANDLE_VALUE)
            CloseHandle(console);
        FreeConsole();
        if (written)
            return;
    }
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t *>(text.utf16()), L"Corvane",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
#else
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), error ? stderr : stdout);
    std::fflush(error ? stderr : stdout);
#endif
}

// Qt's own texts (the command line's help, its dialogs) in Spanish: Qt's
// translations where they are installed, else the copy built in.
void speakSpanish(QTranslator &translator)
{
    if (translator.load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || translator.load(QStringLiteral("qtbase_es"), QStringLiteral(":/translations")))
        QCoreApplication::installTranslator(&translator);
}

struct CommandLine {
    QCommandLineParser parser;
    // Qt's own help option is described in English even in its Spanish
    // translation; the version's is Qt's Spanish.
#ifdef Q_OS_WIN
    QCommandLineOption help{{QStringLiteral("?"), QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Muestra esta ayuda.")};
#else
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Muestra esta ayuda.")};
#endif
    QCommandLineOption version{QStringLiteral("v")};

    CommandLine()
    {
        parser.addOption(help);
        version = parser.addVersionOption();
        parser.setApplicationDescription(QStringLiteral(
            "Corvane sube archivos y una nota a tu servidor por SSH.\n"
            "Los ARCHIVOS dados se eligen como con Ctrl+O; si Corvane ya está abierto, se suman a esa ventana."));
        parser.addPositionalArgument(QStringLiteral("archivos"), QStringLiteral("Los archivos que se eligen."),
                                     QStringLiteral("[ARCHIVOS…]"));
    }
};

// Whether the arguments ask for the help or the version, or hold an option
// of ours that is wrong: answered before any window system is reached, so
// also without a display. Qt's own options (-platform …) have one dash.
bool answeredWithoutWindow(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0)
            return false;
        if (std::strncmp(arg, "--", 2) == 0)
            return true;
        for (const char *option : {"-h", "-?", "-v"}) {
            if (std::strcmp(arg, option) == 0)
                return true;
        }
    }
    return false;
}

// Answers --help, --version and a wrong command line; the status to end with,
// or nothing to go on.
std::optional<int> answerCommandLine(CommandLine &line)
{
    if (!line.parser.parse(QCoreApplication::arguments())) {
        say(line.parser.errorText() + QStringLiteral("\nPara ver las opciones: corvane --help\n"), true);
        return 1;
    }
    if (line.parser.isSet(line.help)) {
        say(line.parser.helpText(), false);
        return 0;
    }
    if (line.parser.isSet(line.version)) {
        say(QStringLiteral("Corvane ") + QStringLiteral(CORVANE_VERSION) + QLatin1Char('\n'), false);
        return 0;
    }
    return std::nullopt;
}

// The files named on the command line as absolute paths, relative ones taken
// from the folder it was run in. On Unix read from the arguments' bytes,
// which need not be UTF-8 (Qt's decoding would lose them).
QStringList filesOf(const QCommandLineParser &parser, int argc, char *argv[])
{
    const QStringList given = parser.positionalArguments();
    QStringList files;
#ifdef Q_OS_UNIX
    QList<QByteArray> raw;
    bool optionsOver = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (!optionsOver && arg == "--") {
            optionsOver = true;
            continue;
        }
        if (!optionsOver && arg.startsWith('-') && arg != "-")
            continue;
        raw.append(arg);
    }
    if (raw.size() == given.size()) {
        QByteArray here(4096, '\0');
        while (!::getcwd(here.data(), size_t(here.size())) && errno == ERANGE)
            here.resize(here.size() * 2);
        const QString folder = localPathFromBytes(QByteArray(here.constData()));
        for (const QByteArray &arg : raw) {
            const QString path = localPathFromBytes(arg);
            files.append(QDir::cleanPath(arg.startsWith('/') ? path : folder + QLatin1Char('/') + path));
        }
        return files;
    }
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
#endif
    for (const QString &arg : given)
        files.append(QDir::cleanPath(QDir::current().absoluteFilePath(arg)));
    return files;
}

// Brought to the front, as when the user clicks it, for the files another start handed.
void bringToFront(QQuickWindow &window)
{
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    window.show();
    window.raise();
    window.requestActivate();
}

int answerWithoutDisplay(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    QTranslator translator;
    speakSpanish(translator);
    CommandLine line;
    return answerCommandLine(line).value_or(0);
}

int run(int argc, char *argv[])
{
    if (answeredWithoutWindow(argc, argv))
        return answerWithoutDisplay(argc, argv);
    // A QApplication, for the widget file dialog where the desktop has no native one.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setOrganizationName(QStringLiteral("Corvane"));
    QApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("org.corvane.Corvane"));
    QTranslator translator;
    speakSpanish(translator);
    CommandLine line;
    if (const std::optional<int> status = answerCommandLine(line))
        return *status;
    const QStringList files = filesOf(line.parser, argc, argv);
    if (files.size() > SingleInstance::maxPaths) {
        say(QStringLiteral("Demasiados archivos: a lo sumo %1 de una vez.\n").arg(SingleInstance::maxPaths), true);
        return 1;
    }

    // One window per user: a running one takes the files, and this start ends.
    std::optional<SingleInstance> instance;
    if (const std::optional<SingleInstance::Place> place = SingleInstance::userPlace()) {
        instance.emplace(*place);
        switch (instance->start(files)) {
        case SingleInstance::Outcome::HandedOver:
            return 0;
        case SingleInstance::Outcome::Refused:
            say(QStringLiteral("Corvane ya está abierto, pero no tomó los archivos.\n"), true);
            return 1;
        case SingleInstance::Outcome::Alone:
            instance.reset();
            break;
        case SingleInstance::Outcome::Serving:
            break;
        }
    }

    QQuickStyle::setStyle(QStringLiteral("Material"));
    chooseGraphicsApi();
    FileDialogPicker::useDarkWidgets();

#ifdef Q_OS_WIN
    DpapiSecureStore store;
#else
    KeychainSecureStore store;
    // Where the desktop has no keyring service.
    FileSecureStore fileStore;
#endif
    FileDialogPicker picker;
    DesktopClipboard clipboard;
    PassphrasePrompt prompt;
    // The service keeps its host keys where the root keeps the profile.
    RootSwitch *rootOf = nullptr;
    RootSwitch root(
        store,
        [&rootOf, &prompt](const VpsConfig &config) {
            SftpServiceOptions options;
            options.askPassphrase = prompt.asker();
            return std::make_unique<SftpService>(config, rootOf->store(), std::move(options));
        },
        picker, &picker, &prompt);
    rootOf = &root;
#ifdef Q_OS_WIN
    root.setKeyringPlace(QStringLiteral("El perfil se guarda cifrado para tu usuario de Windows."));
#else
    root.setFileStore(&fileStore);
#endif
    root.setClipboard(&clipboard);
    root.handFiles(files);
#ifdef Q_OS_WIN
    TrayNotifier notifier;
#else
    FreedesktopNotifier notifier;
#endif

    // Declared last, so the views go before the objects they bind to.
    QQmlApplicationEngine engine;
    linkScreensQmlModule();
    engine.setInitialProperties({{QStringLiteral("rootSwitch"), QVariant::fromValue(&root)}});
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/Corvane/Main.qml")));
    QSettings settings;
    // Gone before the window they point to.
#ifdef Q_OS_WIN
    std::optional<WindowsTaskbarProgress> taskbar;
#endif
    std::optional<BatchAttention> attention;
    if (auto *window = engine.rootObjects().isEmpty() ? nullptr
                                                     : qobject_cast<QQuickWindow *>(engine.rootObjects().first())) {
        windowGeometry::restore(*window, settings);
        QObject::connect(&app, &QCoreApplication::aboutToQuit, window,
                         [window, &settings] { windowGeometry::save(*window, settings); });
        TaskbarProgress *button = nullptr;
#ifdef Q_OS_WIN
        button = &taskbar.emplace(*window);
#endif
        attention.emplace(&notifier, button, [window] { return window->isActive(); },
                          [window] { bringToFront(*window); });
        followBatches(root, *attention);
        QObject::connect(window, &QWindow::activeChanged, &*attention, [window, &attention] {
            if (window->isActive())
                attention->windowActivated();
        });
        if (instance) {
            QObject::connect(&*instance, &SingleInstance::filesHanded, window, [window, &root](const QStringList &paths) {
                root.handFiles(paths);
                bringToFront(*window);
            });
        }
    }
    root.start();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // Before Qt starts anything: this program reads neither variable, and
    // no child (the D-Bus launcher, a file dialog's helper) is to inherit them.
    processGuard::keepMemoryPrivate();
    processGuard::takeEnvironmentSecrets();
    const int status = run(argc, argv);
#ifdef Q_OS_WIN
    // Everything of ours is closed and written by now. What is left is the
    // libraries' own teardown, which under Wine never returned once Qt Quick
    // had run (the MinGW C++ runtime's, with the window long gone): so the
    // process ends here, with the same status.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(status));
#endif
    return status;
}
