// corvane-drop: the drop service from the command line, for scripts,
// benchmarks and end-to-end tests. `corvane-drop --help` tells how to use it.
#include "command_line.h"
#include "console_text.h"
#include "known_hosts_store.h"
#include "printed_name.h"
#include "stop_signals.h"
#include "terminal_password.h"
#include "terminal_progress.h"
#include "drop/local_file.h"
#include "drop/sftp_service.h"
#include "messages/listing_note.h"
#include "messages/user_message.h"
#include "base/process_guard.h"
#ifdef Q_OS_WIN
#include "store/dpapi_secure_store.h"
#else
#include "store/file_secure_store.h"
#include "store/keychain_secure_store.h"
#endif

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

void print(FILE *to, const QString &text)
{
    writeText(to, text);
}

void printLine(FILE *to, const QString &line)
{
    print(to, line + u'\n');
}

// What goes to standard error: the server's and the file system's words in
// it (status texts, names) are escaped and cut, as a terminal would act on them.
void printMessage(const QString &message)
{
    printLine(stderr, printedMessage(message));
}

// Arguments as given: on Unix QCoreApplication::arguments() decodes the bytes
// lossily, and a file whose name is not UTF-8 could not be opened.
QStringList givenArguments(int argc, char *argv[])
{
#ifdef Q_OS_UNIX
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(localPathFromBytes(QByteArray(argv[i])));
    return arguments;
#else
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    return QCoreApplication::arguments();
#endif
}

// The server and the store for its host keys: the one saved by the desktop
// program, or the one named on the command line.
struct Target {
    std::unique_ptr<SecureStore> store;
    std::optional<VpsConfig> profile;
};

#ifndef Q_OS_WIN
bool noKeyringService(const std::exception_ptr &failure)
{
    const std::optional<SecureStoreError> e = failureAs<SecureStoreError>(failure);
    return e && e->kind == SecureStoreError::NoService;
}

// The file keeps no password: the environment's, or the terminal's, as for --host.
std::optional<VpsConfig> withPassword(const VpsConfig &p, std::optional<QString> password)
{
    if (!p.password().isEmpty() || p.loginKey().kind != LoginKeyChoice::None)
        return p;
    if (!password)
        password = askPassword(printedMessage(QStringLiteral("Contraseña de %1@%2: ").arg(p.username(), p.host())));
    if (!password) {
        printMessage(QStringLiteral("corvane-drop: falta la contraseña: definí CORVANE_PASSWORD"));
        return std::nullopt;
    }
    return VpsConfig(p.host(), p.port(), p.username(), *password, p.remoteDir(), p.loginKey());
}
#endif

void sayLoadFailure(const std::exception_ptr &failure)
{
    // Said as the desktop program says it: which keyring state, and that nothing was lost.
    FailureContext context(FailedStep::LoadingProfile);
    context.fromCommandLine = true;
    printMessage(userMessage(failure, context));
}

QCoro::Task<Target> savedTarget(std::optional<QString> password)
{
    // The desktop program's names, so that its store is the one opened.
    QCoreApplication::setOrganizationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    Target target;
#ifdef Q_OS_WIN
    target.store = std::make_unique<DpapiSecureStore>();
#else
    target.store = std::make_unique<KeychainSecureStore>();
#endif
    std::exception_ptr failure;
    try {
        target.profile = co_await VpsConfig::load(*target.store);
    } catch (...) {
        failure = std::current_exception();
    }
#ifndef Q_OS_WIN
    // No keyring: the file the desktop program keeps the profile in instead.
    if (failure && noKeyringService(failure) && FileSecureStore().exists()) {
        failure = {};
        target.store = std::make_unique<FileSecureStore>();
        try {
            target.profile = co_await VpsConfig::load(*target.store);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && target.profile) {
            // Without a password nothing is tried; the reason is said.
            target.profile = withPassword(*target.profile, std::move(password));
            co_return target;
        }
    }
#else
    Q_UNUSED(password);
#endif
    if (failure) {
        sayLoadFailure(failure);
        co_return target;
    }
    if (!target.profile)
        printMessage(QStringLiteral("No hay un servidor guardado en Corvane: configuralo ahí o usá --host y --user"));
    co_return target;
}

// The password is the environment's when it was given there.
Target namedTarget(const DropCommand &c, std::optional<QString> password)
{
    if (!password && c.key.kind != LoginKeyChoice::None)
        password = QString(); // the key alone
    else if (!password)
        password = askPassword(printedMessage(QStringLiteral("Contraseña de %1@%2: ").arg(c.user, *c.host)));
    Target target;
    // Without a file, a fingerprint is remembered for this run only.
    target.store = std::make_unique<KnownHostsStore>(c.hostKeys);
    if (!password)
        printMessage(QStringLiteral("corvane-drop: falta la contraseña: definí CORVANE_PASSWORD"));
    else
        target.profile = VpsConfig(*c.host, c.port, c.user, *password, c.dir, c.key);
    return target;
}

// From the environment once, or from the terminal as often as it is wrong.
QCoro::Task<std::optional<PassphraseAnswer>> askKeyPassphrase(PassphraseRequest request,
                                                              std::optional<QString> fromEnvironment)
{
    if (fromEnvironment) {
        if (request.wrongBefore)
            co_return std::nullopt;
        co_return PassphraseAnswer{*fromEnvironment, false};
    }
    if (request.wrongBefore)
        printMessage(QStringLiteral("La frase de contraseña no es correcta."));
    std::optional<QString> passphrase =
        askPassword(printedMessage(QStringLiteral("Frase de contraseña de la clave %1: ").arg(request.keyPath)));
    if (!passphrase)
        co_return std::nullopt;
    co_return PassphraseAnswer{*passphrase, false};
}

// What a stop signal needs to know of the run.
struct Stop {
    // Set while a batch runs: it is cancelled rather than dropped.
    std::function<void()> cancelBatch;
    int signal = 0;
};

// The status for a run ended by a signal, as a shell reports one.
int signalStatus(int signal)
{
    return 128 + signal;
}

// With --host the target is made before, as its password may be asked for.
QCoro::Task<int> run(DropCommand c, std::optional<Target> named, std::optional<QString> password,
                     std::optional<QString> keyPassphrase, Stop &stop, TerminalProgress &progress)
{
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Target target;
    if (named)
        target = std::move(*named);
    else
        target = co_await savedTarget(std::move(password));
    if (!target.profile)
        co_return c.host ? ExitUsage : ExitFailed;
    SftpServiceOptions options;
    options.acceptHostKey = c.acceptHostKey;
    options.askPassphrase = [keyPassphrase](PassphraseRequest request) {
        return askKeyPassphrase(request, keyPassphrase);
    };
    SftpService service(*target.profile, *target.store, options);
    service.onHostKeyNotRemembered([&progress, &target](std::exception_ptr failure) {
        FailureContext context{FailedStep::RememberingHostKey, target.profile->host(), target.profile->port()};
        context.fromCommandLine = true;
        progress.sayAbove(printedMessage(userMessage(failure, context)));
    });

    int status = ExitDone;
    if (!c.files.isEmpty() || c.note) {
        // Each name as soon as its file is there, so a failed run still tells what went up.
        QList<qsizetype> landedIndexes;
        const auto landed = [&progress, &landedIndexes](qsizetype index, const UploadedFile &f) {
            landedIndexes.append(index);
            progress.printAbove(printedName(f.name));
        };
        const auto report = [&progress](qint64 sent, qint64 total, const QString &, qint64) { progress.report(sent, total); };
        const auto reconnecting = [&progress](int attempt, int tries) { progress.reconnecting(attempt, tries); };
        stop.cancelBatch = [&service] { service.cancelUpload(); };
        progress.start();
        try {
            co_await service.uploadFiles(c.files, c.note.value_or(QString()), report, landed, reconnecting);
        } catch (...) {
            progress.finish();
            // The names that went up are printed already; those that did not are told.
            FailureContext context{FailedStep::Uploading, target.profile->host(), target.profile->port()};
            for (const QString &name : notLanded(c.files, c.note.value_or(QString()), landedIndexes))
                context.notSent.append(printedName(name));
            printMessage(userMessage(std::current_exception(), context));
            status = ExitFailed;
        }
        progress.finish();
        stop.cancelBatch = {};
        if (stop.signal)
            status = signalStatus(stop.signal);
    }
    if (status == ExitDone && c.list) {
        try {
            const QList<RemoteFile> recent = co_await service.listRecent();
            for (const RemoteFile &f : recent)
                printLine(stdout,
                          printedName(f.name) + u'\t' + f.modified.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
            if (service.lastListingPartial())
                printLine(stderr, partialListingNote());
        } catch (...) {
            printMessage(userMessage(std::current_exception(),
                                          {FailedStep::Listing, target.profile->host(), target.profile->port()}));
            status = ExitFailed;
        }
    }
    co_await service.close();
    std::fflush(stdout);
    co_return status;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything could start a process: the keyring's D-Bus session may.
    processGuard::keepMemoryPrivate();
    processGuard::EnvironmentSecrets secrets = processGuard::takeEnvironmentSecrets();
    QCoreApplication app(argc, argv);
    const std::variant<DropCommand, CommandExit> parsed = parseCommandLine(givenArguments(argc, argv));
    if (const auto *exit = std::get_if<CommandExit>(&parsed)) {
        if (exit->status == ExitDone)
            print(stdout, exit->text);
        else
            print(stderr, printedMessage(exit->text));
        return exit->status;
    }
    const DropCommand &command = std::get<DropCommand>(parsed);
    // Asked before the signals are caught: a signal at the prompt ends the run there.
    std::optional<Target> named;
    std::optional<QString> password = std::move(secrets.password);
    if (command.host)
        named = namedTarget(command, std::exchange(password, std::nullopt));

    Stop stop;
    TerminalProgress progress;
    // The first signal cancels a running batch, which then ends the run; with
    // none running, or at a second signal, the run ends at once.
    const StopSignals stopSignals([&stop, &progress](int signal) {
        const bool again = stop.signal != 0;
        stop.signal = signal;
        if (stop.cancelBatch && !again) {
            stop.cancelBatch();
            return;
        }
        progress.finish();
        std::fflush(stdout);
        QCoreApplication::exit(signalStatus(signal));
    });
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(run(command, std::move(named), std::move(password), std::move(secrets.keyPassphrase), stop, progress), &app,
                       [](int status) { QCoreApplication::exit(status); });
    });
    return app.exec();
}
