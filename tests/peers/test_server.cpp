#include "test_server.h"

#include "peer_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QThread>

#include <csignal>

using namespace corvane_peers;

#ifndef CORVANE_PEERS_SERVER_DIR
#error "CORVANE_PEERS_SERVER_DIR must name tests/server"
#endif

namespace {

QString processHostKeyDir()
{
    static QMutex mutex;
    static std::unique_ptr<QTemporaryDir> dir;
    QMutexLocker lock(&mutex);
    if (!dir)
        dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-peer-keys-XXXXXX"));
    return dir->isValid() ? dir->path() : QString();
}

QString optionValue(const QStringList &args, const QString &name, const QString &fallback)
{
    QString value = fallback;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == name && i + 1 < args.size())
            value = args.at(i + 1);
        else if (args.at(i).startsWith(name + QLatin1Char('=')))
            value = args.at(i).mid(name.size() + 1);
    }
    return value;
}

} // namespace

TestServer::TestServer() = default;

TestServer::~TestServer()
{
    stop();
}

QString TestServer::scriptDir() { return QStringLiteral(CORVANE_PEERS_SERVER_DIR); }
QString TestServer::python() { return QStringLiteral("/usr/bin/python3"); }
QString TestServer::defaultUser() { return QStringLiteral("corvane"); }
QString TestServer::defaultPassword() { return QStringLiteral("corvane-pw"); }

bool TestServer::available(QString *whyNot)
{
    // One import check per process; it takes a noticeable fraction of a second.
    static QMutex mutex;
    static bool checked = false;
    static QString reason;
    QMutexLocker lock(&mutex);
    if (!checked) {
        checked = true;
        QByteArray out;
        if (!QFileInfo(python()).isExecutable())
            reason = QStringLiteral("no %1").arg(python());
        else if (!runTool(python(), {QStringLiteral("-W"), QStringLiteral("ignore"), QStringLiteral("-c"),
                                     QStringLiteral("import asyncssh")}, &out, {}, 60000))
            reason = QStringLiteral("%1 cannot import asyncssh (install python3-asyncssh): %2")
                         .arg(python(), QString::fromLocal8Bit(out.right(500)));
        else if (!QFileInfo::exists(scriptDir() + QStringLiteral("/test_server.py")))
            reason = QStringLiteral("no %1/test_server.py").arg(scriptDir());
    }
    if (whyNot)
        *whyNot = reason;
    return reason.isEmpty();
}

quint16 TestServer::start(const QString &scenario, const QStringList &args)
{
    stop();
    m_error.clear();
    m_keys.clear();
    m_root.clear();
    m_port = 0;
    QString why;
    if (!available(&why)) {
        m_error = why;
        return 0;
    }
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-peer-XXXXXX"));
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot make a temp dir");
        return 0;
    }
    m_scenario = scenario;
    m_user = optionValue(args, QStringLiteral("--user"), defaultUser());
    m_password = optionValue(args, QStringLiteral("--password"), defaultPassword());
    const QString ownRoot = m_dir->filePath(QStringLiteral("root"));
    QDir().mkpath(ownRoot);
    const QString keyDir = m_hostKeyDir.isEmpty() ? processHostKeyDir() : m_hostKeyDir;

    QStringList argv{QStringLiteral("-W"), QStringLiteral("ignore"),
                     scriptDir() + QStringLiteral("/test_server.py"),
                     QStringLiteral("--scenario"), scenario,
                     QStringLiteral("--record"), recordPath(),
                     QStringLiteral("--user"), defaultUser(),
                     QStringLiteral("--password"), defaultPassword(),
                     QStringLiteral("--root"), ownRoot};
    if (!keyDir.isEmpty())
        argv << QStringLiteral("--host-key-dir") << keyDir;
    argv << args; // later options win in argparse

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(python());
    m_process->setArguments(argv);
    m_process->setStandardErrorFile(m_dir->filePath(QStringLiteral("stderr.txt")));
    dieWithParent(*m_process);
    m_process->start(); // stdin stays an open pipe: closing it ends the script
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("cannot run %1: %2").arg(python(), m_process->errorString());
        m_process.reset();
        return 0;
    }
    QDeadlineTimer deadline(60000); // rsa host key generation on a slow machine
    QByteArray pending;
    while (!deadline.hasExpired() && m_port == 0) {
        if (!m_process->canReadLine()) {
            if (m_process->state() != QProcess::Running)
                break;
            m_process->waitForReadyRead(200);
            continue;
        }
        const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.value(0) == QLatin1String("PORT")) {
            m_port = static_cast<quint16>(parts.value(1).toUInt());
        } else if (parts.value(0) == QLatin1String("ROOT")) {
            m_root = line.mid(5);
        } else if (parts.value(0) == QLatin1String("HOSTKEY") && parts.size() >= 5) {
            m_keys.append({parts.at(1), parts.at(2), parts.mid(3).join(QLatin1Char(' '))});
        }
    }
    if (m_port == 0) {
        m_error = QStringLiteral("test_server.py --scenario %1 did not report a port: %2")
                      .arg(scenario, QString::fromLocal8Bit(stderrOutput().right(4000)));
        kill();
        return 0;
    }
    return m_port;
}

bool TestServer::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

void TestServer::stop()
{
    if (!m_process)
        return;
    if (isRunning()) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGCONT); // in case it was paused
        closeThenEnd(*m_process);
    }
    m_process.reset();
}

void TestServer::kill()
{
    if (!m_process)
        return;
    if (isRunning()) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_process.reset();
}

bool TestServer::pause()
{
    return isRunning() && ::kill(static_cast<pid_t>(m_process->processId()), SIGSTOP) == 0;
}

bool TestServer::resume()
{
    return isRunning() && ::kill(static_cast<pid_t>(m_process->processId()), SIGCONT) == 0;
}

QString TestServer::fingerprint(const QString &keyType) const
{
    const QString kind = hostKeyKind(keyType);
    for (const Key &key : m_keys) {
        if (hostKeyKind(key.algorithm) == kind)
            return key.fingerprint;
    }
    return {};
}

QString TestServer::publicKeyLine(const QString &keyType) const
{
    const QString kind = hostKeyKind(keyType);
    for (const Key &key : m_keys) {
        if (hostKeyKind(key.algorithm) == kind)
            return key.publicLine;
    }
    return {};
}

QString TestServer::rootPath(const QString &rel) const
{
    if (m_root.isEmpty())
        return {};
    const QString full = QDir::cleanPath(m_root + QLatin1Char('/') + rel);
    return full == m_root || full.startsWith(m_root + QLatin1Char('/')) ? full : QString();
}

QByteArray TestServer::readRootFile(const QString &rel, bool *ok) const
{
    QFile f(rootPath(rel));
    const bool opened = !rootPath(rel).isEmpty() && f.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    return opened ? f.readAll() : QByteArray();
}

QString TestServer::recordPath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("records.jsonl")) : QString();
}

QList<QJsonObject> TestServer::records() const
{
    QList<QJsonObject> result;
    QFile f(recordPath());
    if (!f.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // A line being written right now has no newline yet and may not parse.
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            result.append(doc.object());
    }
    return result;
}

QList<QJsonObject> TestServer::records(const QString &type) const
{
    QList<QJsonObject> result;
    for (const QJsonObject &r : records()) {
        if (r.value(QLatin1String("type")).toString() == type)
            result.append(r);
    }
    return result;
}

QString TestServer::ofSession(const QJsonObject &record, const QString &value)
{
    return QString::number(record.value(QLatin1String("session")).toInt()) + u':' + value;
}

bool TestServer::waitForRecord(const std::function<bool(const QJsonObject &)> &match, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        for (const QJsonObject &r : records()) {
            if (match(r))
                return true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    } while (!deadline.hasExpired());
    return false;
}

bool TestServer::waitForRecord(const QString &type, int timeoutMs) const
{
    return waitForRecord([&type](const QJsonObject &r) { return r.value(QLatin1String("type")).toString() == type; },
                         timeoutMs);
}

QByteArray TestServer::stderrOutput() const
{
    if (!m_dir)
        return {};
    QFile f(m_dir->filePath(QStringLiteral("stderr.txt")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject runSshProbe(quint16 port, const QString &user, const QString &password,
                        const QStringList &extraArgs, int timeoutMs)
{
    QStringList args{QStringLiteral("-W"), QStringLiteral("ignore"),
                     TestServer::scriptDir() + QStringLiteral("/ssh_probe.py"),
                     QStringLiteral("--port"), QString::number(port),
                     QStringLiteral("--user"), user,
                     QStringLiteral("--password"), password,
                     QStringLiteral("--timeout"), QString::number(qMax(1, timeoutMs / 1000 - 5))};
    args << extraArgs;
    QProcess p;
    p.setProgram(TestServer::python());
    p.setArguments(args);
    dieWithParent(p);
    p.start();
    QJsonObject failed{{QStringLiteral("ok"), false}, {QStringLiteral("error_class"), QStringLiteral("ProbeFailed")}};
    if (!p.waitForStarted(10000))
        return failed;
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        failed.insert(QStringLiteral("error"), QStringLiteral("probe did not finish"));
        return failed;
    }
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    const QJsonDocument doc = QJsonDocument::fromJson(lines.last());
    if (!doc.isObject()) {
        failed.insert(QStringLiteral("error"), QString::fromLocal8Bit(p.readAllStandardError().right(2000)));
        return failed;
    }
    return doc.object();
}
