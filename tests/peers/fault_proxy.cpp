#include "fault_proxy.h"

#include "peer_process.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#ifndef CORVANE_PEERS_SERVER_DIR
#error "CORVANE_PEERS_SERVER_DIR must name tests/server"
#endif

using namespace corvane_peers;

namespace {

QString python() { return QStringLiteral("/usr/bin/python3"); }
QString script() { return QStringLiteral(CORVANE_PEERS_SERVER_DIR "/fault_proxy.py"); }

constexpr int kReplyMs = 5000;

} // namespace

FaultProxy::FaultProxy() = default;

FaultProxy::~FaultProxy()
{
    stop();
}

bool FaultProxy::available(QString *whyNot)
{
    QString reason;
    if (!QFileInfo(python()).isExecutable())
        reason = QStringLiteral("no %1").arg(python());
    else if (!QFileInfo::exists(script()))
        reason = QStringLiteral("no %1").arg(script());
    if (whyNot)
        *whyNot = reason;
    return reason.isEmpty();
}

bool FaultProxy::start(quint16 targetPort, const QStringList &faultArguments)
{
    stop();
    m_error.clear();
    m_faults.clear();
    m_haveStats = false;
    m_port = 0;
    if (!available(&m_error))
        return false;

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(python());
    m_process->setArguments(QStringList{script(), QStringLiteral("--target-port"), QString::number(targetPort)}
                            << faultArguments);
    // Its complaints (a bad option, an unreachable target) land in the test's log.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*m_process);
    m_process->start(); // stdin stays an open pipe: the control channel, and closing it ends the proxy
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("cannot run %1: %2").arg(python(), m_process->errorString());
        m_process.reset();
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!m_process->canReadLine() && isRunning() && !deadline.hasExpired())
        m_process->waitForReadyRead(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime())));
    const QList<QByteArray> first = m_process->readLine().trimmed().split(' ');
    if (first.size() == 2 && first.at(0) == "port")
        m_port = static_cast<quint16>(first.at(1).toUInt());
    if (m_port == 0) {
        m_error = QStringLiteral("fault_proxy.py %1 did not report a port")
                      .arg(faultArguments.join(QLatin1Char(' ')));
        stop();
        return false;
    }
    return true;
}

bool FaultProxy::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

void FaultProxy::stop()
{
    if (!m_process)
        return;
    if (isRunning())
        closeThenEnd(*m_process);
    readLines(); // fault lines printed before it ended
    m_process.reset();
}

void FaultProxy::readLines()
{
    if (!m_process)
        return;
    while (m_process->canReadLine()) {
        const QByteArray line = m_process->readLine().trimmed();
        const QList<QByteArray> parts = line.split(' ');
        if (parts.value(0) == "fault") {
            m_faults.append(QString::fromUtf8(line));
        } else if (parts.size() == 5 && parts.at(0) == "bytes" && parts.at(3) == "connections") {
            m_lastStats = {parts.at(1).toLongLong(), parts.at(2).toLongLong(), parts.at(4).toInt()};
            m_haveStats = true;
        }
    }
}

bool FaultProxy::command(const QByteArray &line)
{
    if (!isRunning())
        return false;
    readLines();
    m_haveStats = false;
    // The proxy handles its stdin in order, so the stats reply comes after
    // whatever the command did.
    m_process->write(line + "\nstats\n");
    QDeadlineTimer deadline(kReplyMs);
    while (!m_haveStats && isRunning() && !deadline.hasExpired()) {
        m_process->waitForReadyRead(qMax<qint64>(1, qMin<qint64>(200, deadline.remainingTime())));
        readLines();
    }
    return m_haveStats;
}

void FaultProxy::resetNow()
{
    command("reset");
}

void FaultProxy::silenceNow()
{
    command("silent");
}

void FaultProxy::retarget(quint16 port)
{
    command("target " + QByteArray::number(port));
}

FaultProxy::Stats FaultProxy::stats()
{
    return command({}) ? m_lastStats : Stats{};
}

QStringList FaultProxy::faults()
{
    if (isRunning())
        m_process->waitForReadyRead(0);
    readLines();
    return m_faults;
}
