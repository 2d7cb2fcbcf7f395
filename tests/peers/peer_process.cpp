#include "peer_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace corvane_peers {

void dieWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

static qint64 parentOf(const QString &pidDir)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pidDir));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : -1;
}

QList<qint64> descendants(qint64 pid)
{
    QMultiHash<qint64, qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 child = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        const qint64 parent = parentOf(entry);
        if (parent > 0)
            children.insert(parent, child);
    }
    QList<qint64> result;
    QList<qint64> queue{pid};
    while (!queue.isEmpty()) {
        const qint64 p = queue.takeFirst();
        for (qint64 c : children.values(p)) {
            result.append(c);
            queue.append(c);
        }
    }
    return result;
}

void endPeer(QProcess &process, const std::function<void()> &beforeEnd)
{
    const QList<qint64> children = descendants(process.processId());
    if (beforeEnd)
        beforeEnd();
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    for (qint64 p : children)
        ::kill(static_cast<pid_t>(p), SIGKILL);
}

void closeThenEnd(QProcess &process)
{
    process.closeWriteChannel();
    if (process.waitForFinished(3000))
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

bool preparePeer(const QString &name, std::unique_ptr<QTemporaryDir> *dir, quint16 *port, QString *error)
{
    *dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-%1-XXXXXX").arg(name));
    if (!(*dir)->isValid()) {
        *error = QStringLiteral("cannot make a temp dir");
        return false;
    }
    *port = freeLocalPort();
    if (*port == 0) {
        *error = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    return true;
}

quint16 freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

std::unique_ptr<QProcess> startListening(const QString &name, const QString &program, const QStringList &args,
                                         const QString &outputFile, quint16 port,
                                         const std::function<QByteArray()> &log, QString *error,
                                         bool *portClash)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(args);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(outputFile);
    dieWithParent(*process);
    process->start();
    if (!process->waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(name, process->errorString());
        return nullptr;
    }
    QProcess *proc = process.get();
    const bool up = waitForTcp(port, 15000, [proc] { return proc->state() == QProcess::Running; });
    if (up && proc->state() == QProcess::Running)
        return process;

    QFile out(outputFile);
    out.open(QIODevice::ReadOnly);
    const QByteArray diag = log() + out.readAll();
    *portClash = diag.contains("Address already in use");
    *error = QStringLiteral("%1 did not come up on port %2: %3").arg(name).arg(port).arg(QString::fromLocal8Bit(diag.right(4000)));
    process->kill();
    process->waitForFinished(5000);
    return nullptr;
}

bool startOnAFreePort(const std::function<bool(bool *portClash)> &startOnce)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool clash = false;
        if (startOnce(&clash))
            return true;
        if (!clash)
            return false;
    }
    return false;
}

bool waitForTcp(quint16 port, int timeoutMs, const std::function<bool()> &alive)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (!alive())
            return false;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(250)) {
            socket.abort();
            return true;
        }
        QThread::msleep(25);
    }
    return false;
}

QString hostKeyKind(const QString &keyType)
{
    const QString t = keyType.toLower();
    if (t.contains(QLatin1String("ed25519")))
        return QStringLiteral("ed25519");
    if (t.contains(QLatin1String("ecdsa")) || t.contains(QLatin1String("nistp")))
        return QStringLiteral("ecdsa");
    if (t.contains(QLatin1String("rsa")))
        return QStringLiteral("rsa");
    return {};
}

bool runTool(const QString &program, const QStringList &args, QByteArray *output,
             const QByteArray &input, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return false;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace corvane_peers
