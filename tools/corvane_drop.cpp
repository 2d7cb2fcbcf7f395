// corvane-drop: the drop service from the command line, for scripts,
// benchmarks and end-to-end tests. The password comes from CORVANE_PASSWORD.
#include "known_hosts_store.h"
#include "drop/sftp_service.h"
#include "drop/user_message.h"
#include "base/text.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace {

const char usage[] = "usage: corvane-drop --host H [--port P] --user U [--dir D] [--known-hosts FILE] "
                     "[--note TEXT] [--list] [FILE ...]\n";

struct Arguments {
    QString host, user, dir = VpsConfig::defaultRemoteDir(), knownHosts;
    qint64 port = VpsConfig::defaultPort;
    std::optional<QString> note;
    bool list = false;
    QStringList files;
};

std::optional<Arguments> parse(const QStringList &args)
{
    Arguments a;
    bool haveHost = false, haveUser = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        std::optional<QString> v;
        if (arg == u"--list") {
            a.list = true;
        } else if (arg == u"--") {
            a.files += args.mid(i + 1);
            break;
        } else if (arg.startsWith(u"--")) {
            if (!(v = value()))
                return std::nullopt;
            if (arg == u"--host") {
                a.host = *v;
                haveHost = true;
            } else if (arg == u"--user") {
                a.user = *v;
                haveUser = true;
            } else if (arg == u"--port") {
                const std::optional<qint64> port = text::readInteger(*v);
                if (!port || !VpsConfig::isValidPort(*port))
                    return std::nullopt;
                a.port = *port;
            } else if (arg == u"--dir") {
                a.dir = *v;
            } else if (arg == u"--known-hosts") {
                a.knownHosts = *v;
            } else if (arg == u"--note") {
                a.note = *v;
            } else {
                return std::nullopt;
            }
        } else {
            a.files << arg;
        }
    }
    if (!haveHost || !haveUser || (a.files.isEmpty() && !a.note && !a.list))
        return std::nullopt;
    return a;
}

void printLine(FILE *to, const QString &line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, bytes.size(), to);
}

QCoro::Task<int> run(Arguments a)
{
    // Without a file, a fingerprint is remembered for this run only.
    auto store = std::make_unique<KnownHostsStore>(a.knownHosts);
    const QString password = qEnvironmentVariable("CORVANE_PASSWORD");
    SftpService service(VpsConfig(a.host, a.port, a.user, password, a.dir), *store);

    int status = 0;
    if (!a.files.isEmpty() || a.note) {
        try {
            const QList<UploadedFile> written = co_await service.uploadFiles(a.files, a.note.value_or(QString()));
            for (const UploadedFile &f : written)
                printLine(stdout, f.name);
        } catch (...) {
            printLine(stderr, userMessage(std::current_exception(), FailedStep::Uploading));
            status = 1;
        }
    }
    if (status == 0 && a.list) {
        try {
            const QList<RemoteFile> recent = co_await service.listRecent();
            for (const RemoteFile &f : recent)
                printLine(stdout, f.name + u'\t' + f.modified.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        } catch (...) {
            printLine(stderr, userMessage(std::current_exception(), FailedStep::Listing));
            status = 1;
        }
    }
    co_await service.close();
    std::fflush(stdout);
    co_return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const std::optional<Arguments> args = parse(QCoreApplication::arguments());
    if (!args) {
        std::fputs(usage, stderr);
        return 2;
    }
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(run(*args), &app, [](int status) { QCoreApplication::exit(status); });
    });
    return app.exec();
}
