#include "test_proftpd.h"

#include "peer_process.h"
#include "test_sshd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

using namespace corvane_peers;

namespace {

const char kProftpd[] = "/usr/sbin/proftpd";
const char kModules[] = "/usr/lib/proftpd";
const char kModSftp[] = "/usr/lib/proftpd/mod_sftp.so";

const QStringList kKinds{QStringLiteral("ed25519"), QStringLiteral("rsa"), QStringLiteral("ecdsa")};

} // namespace

TestProftpd::TestProftpd() = default;

TestProftpd::~TestProftpd()
{
    stop();
}

bool TestProftpd::available(QString *whyNot)
{
    QString reason;
    if (::geteuid() != 0)
        reason = QStringLiteral("needs root: it runs proftpd and creates the local user %1").arg(TestSshd::user());
    else if (!QFileInfo(QLatin1String(kProftpd)).isExecutable())
        reason = QStringLiteral("no %1 (install proftpd-core)").arg(QLatin1String(kProftpd));
    else if (!QFileInfo::exists(QLatin1String(kModSftp)))
        reason = QStringLiteral("no %1 (install proftpd-mod-crypto)").arg(QLatin1String(kModSftp));
    else if (!TestSshd::available(&reason))
        reason = QStringLiteral("its user and host keys come from the sshd fixture: %1").arg(reason);
    if (whyNot)
        *whyNot = reason;
    return reason.isEmpty();
}

bool TestProftpd::start(const QStringList &extraDirectives)
{
    stop();
    m_error.clear();
    QString why;
    if (!available(&why)) {
        m_error = why;
        return false;
    }
    if (!TestSshd::ensureUser(&m_error))
        return false;
    for (const QString &kind : kKinds) {
        if (TestSshd::hostKeyPath(kind).isEmpty()) {
            m_error = QStringLiteral("no %1 host key").arg(kind);
            return false;
        }
    }
    return startOnAFreePort([&](bool *portClash) { return startOnce(extraDirectives, portClash); });
}

bool TestProftpd::startOnce(const QStringList &extraDirectives, bool *portClash)
{
    if (!preparePeer(QStringLiteral("proftpd"), &m_dir, &m_port, &m_error))
        return false;
    const auto path = [this](const char *name) { return m_dir->filePath(QLatin1String(name)); };
    QString cfg;
    // The main server is the SFTP one: with SocketBindTight it binds only
    // 127.0.0.1:port, so nothing answers FTP on 21.
    cfg += QStringLiteral(
        "ServerName \"corvane-test-proftpd\"\n"
        "ServerType standalone\n"
        "DefaultAddress 127.0.0.1\n"
        "SocketBindTight on\n"
        "UseIPv6 off\n");
    cfg += QStringLiteral("Port %1\n").arg(m_port);
    cfg += QStringLiteral("PidFile %1\n").arg(path("proftpd.pid"));
    cfg += QStringLiteral("ScoreboardFile %1\n").arg(path("proftpd.scoreboard"));
    cfg += QStringLiteral("SystemLog %1\n").arg(path("proftpd.log"));
    cfg += QStringLiteral("TransferLog %1\n").arg(path("xfer.log"));
    cfg += QStringLiteral("TraceLog %1\n").arg(path("trace.log"));
    // Level 8 names each SFTP request and reply, nothing of the bytes.
    cfg += QStringLiteral("Trace sftp:8\n");
    // No DNS, no ident, no wtmp; mod_delay's login padding would only slow tests.
    cfg += QStringLiteral(
        "UseReverseDNS off\n"
        "<IfModule mod_ident.c>\n"
        "  IdentLookups off\n"
        "</IfModule>\n"
        "WtmpLog off\n"
        "DelayEngine off\n"
        "User nobody\n"
        "Group nogroup\n"
        "Umask 022\n");
    cfg += QStringLiteral("ModulePath %1\n").arg(QLatin1String(kModules));
    cfg += QStringLiteral("LoadModule mod_sftp.c\n");
    // The system's passwords, straight from /etc/shadow: no PAM session
    // modules to fail inside a container.
    cfg += QStringLiteral(
        "AuthOrder mod_auth_unix.c\n"
        "RequireValidShell off\n"
        "MaxLoginAttempts 10\n"
        // ProFTPD refuses to write over an existing file unless told.
        "AllowOverwrite on\n"
        "SFTPEngine on\n"
        "SFTPAuthMethods password\n");
    cfg += QStringLiteral("SFTPLog %1\n").arg(path("sftp.log"));
    for (const QString &kind : kKinds)
        cfg += QStringLiteral("SFTPHostKey %1\n").arg(TestSshd::hostKeyPath(kind));
    cfg += QStringLiteral("<Limit LOGIN>\n  AllowUser %1\n  DenyAll\n</Limit>\n").arg(TestSshd::user());
    for (const QString &line : extraDirectives)
        cfg += line + QLatin1Char('\n');
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(cfg.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(configPath());
        return false;
    }
    file.close();

    m_process = startListening(QStringLiteral("proftpd"), QString::fromLatin1(kProftpd),
                               {QStringLiteral("--nodaemon"), QStringLiteral("-c"), configPath()},
                               path("proftpd.out"), m_port, [this] { return log(); }, &m_error, portClash);
    if (!m_process)
        m_port = 0;
    return m_process != nullptr;
}

bool TestProftpd::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

void TestProftpd::stop()
{
    if (!m_process)
        return;
    if (isRunning())
        endPeer(*m_process);
    m_process.reset();
}

QString TestProftpd::fingerprint(const QString &keyType)
{
    return TestSshd::fingerprint(keyType);
}

QByteArray TestProftpd::readFile(const QString &name) const
{
    if (!m_dir)
        return {};
    QFile f(m_dir->filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray TestProftpd::log() const
{
    return readFile(QStringLiteral("proftpd.log")) + readFile(QStringLiteral("sftp.log"))
        + readFile(QStringLiteral("trace.log"));
}

QString TestProftpd::configPath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("proftpd.conf")) : QString();
}

qint64 TestProftpd::pid() const
{
    return isRunning() ? m_process->processId() : 0;
}
