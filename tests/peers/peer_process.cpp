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

quint16 freeLocalPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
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
