#include "test_sshd.h"

#include "peer_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvane_peers;

namespace {

const char kUser[] = "corvane-test";
const char kPassword[] = "corvane-test-pw";
const char kSshd[] = "/usr/sbin/sshd";

struct HostKeys
{
    std::unique_ptr<QTemporaryDir> dir;
    QHash<QString, QString> fingerprint; // kind -> SHA256:...
    QHash<QString, QString> publicLine;
    QString error;
    bool ready = false;
};

QMutex &keysMutex()
{
    static QMutex m;
    return m;
}

HostKeys &hostKeys()
{
    static HostKeys keys;
    return keys;
}

const QStringList kKinds{QStringLiteral("ed25519"), QStringLiteral("rsa"), QStringLiteral("ecdsa")};

// Generated once per process: ssh-keygen for rsa 3072 takes a while.
bool ensureHostKeys(QString *error)
{
    QMutexLocker lock(&keysMutex());
    HostKeys &keys = hostKeys();
    if (keys.ready)
        return true;
    keys.dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-hostkeys-XXXXXX"));
    if (!keys.dir->isValid()) {
        *error = QStringLiteral("cannot make a temp dir for host keys");
        return false;
    }
    for (const QString &kind : kKinds) {
        const QString path = keys.dir->filePath(QStringLiteral("ssh_host_%1_key").arg(kind));
        QStringList args{QStringLiteral("-q"), QStringLiteral("-t"), kind, QStringLiteral("-N"),
                         QString(), QStringLiteral("-C"), QStringLiteral("corvane-test-sshd"),
                         QStringLiteral("-f"), path};
        if (kind == QLatin1String("rsa"))
            args << QStringLiteral("-b") << QStringLiteral("3072");
        else if (kind == QLatin1String("ecdsa"))
            args << QStringLiteral("-b") << QStringLiteral("256");
        QByteArray out;
        if (!runTool(QStringLiteral("ssh-keygen"), args, &out)) {
            *error = QStringLiteral("ssh-keygen -t %1 failed: %2").arg(kind, QString::fromLocal8Bit(out));
            return false;
        }
        if (!runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-lf"), path + QStringLiteral(".pub")}, &out)) {
            *error = QStringLiteral("ssh-keygen -lf failed: %1").arg(QString::fromLocal8Bit(out));
            return false;
        }
        // "256 SHA256:abc... comment (ED25519)"
        const QList<QByteArray> fields = out.trimmed().split(' ');
        if (fields.size() < 2 || !fields.at(1).startsWith("SHA256:")) {
            *error = QStringLiteral("unexpected ssh-keygen -lf output: %1").arg(QString::fromLocal8Bit(out));
            return false;
        }
        keys.fingerprint.insert(kind, QString::fromLatin1(fields.at(1)));
        QFile pub(path + QStringLiteral(".pub"));
        if (pub.open(QIODevice::ReadOnly))
            keys.publicLine.insert(kind, QString::fromLatin1(pub.readAll().trimmed()));
    }
    keys.ready = true;
    return true;
}

struct passwd *userEntry()
{
    return ::getpwnam(kUser);
}

// Resolves rel below home; empty when it would leave home.
QString safeUserPath(const QString &rel)
{
    const QString base = QDir::cleanPath(TestSshd::home());
    const QString full = QDir::cleanPath(base + QLatin1Char('/') + rel);
    if (full != base && !full.startsWith(base + QLatin1Char('/')))
        return {};
    return full;
}

bool chownToUser(const QString &path)
{
    struct passwd *pw = userEntry();
    return pw && ::lchown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

} // namespace

TestSshd::TestSshd() = default;

TestSshd::~TestSshd()
{
    stop();
}

bool TestSshd::available(QString *whyNot)
{
    QString reason;
    if (::geteuid() != 0)
        reason = QStringLiteral("needs root: it runs sshd and creates the local user %1").arg(QLatin1String(kUser));
    else if (!QFileInfo(QLatin1String(kSshd)).isExecutable())
        reason = QStringLiteral("no %1 (install openssh-server)").arg(QLatin1String(kSshd));
    else if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh-keygen")))
        reason = QStringLiteral("no ssh-keygen (install openssh-client)");
    else if (!QFileInfo::exists(QStringLiteral("/usr/sbin/useradd")))
        reason = QStringLiteral("no useradd");
    if (whyNot)
        *whyNot = reason;
    return reason.isEmpty();
}

QString TestSshd::user() { return QString::fromLatin1(kUser); }
QString TestSshd::password() { return QString::fromLatin1(kPassword); }

QString TestSshd::home()
{
    struct passwd *pw = userEntry();
    return pw ? QFile::decodeName(pw->pw_dir) : QStringLiteral("/home/%1").arg(QLatin1String(kUser));
}

bool TestSshd::ensureUser(QString *error)
{
    static std::atomic<bool> done{false};
    if (done)
        return true;
    QString dummy;
    QString &err = error ? *error : dummy;
    // Test programs may run side by side: one of them creates the user.
    QLockFile lock(QDir::tempPath() + QStringLiteral("/corvane-test-user.lock"));
    lock.setStaleLockTime(120000);
    if (!lock.tryLock(120000)) {
        err = QStringLiteral("cannot take the user creation lock");
        return false;
    }
    QByteArray out;
    if (!userEntry()) {
        if (!runTool(QStringLiteral("/usr/sbin/useradd"),
                     {QStringLiteral("-m"), QStringLiteral("-U"), QStringLiteral("-s"), QStringLiteral("/bin/bash"),
                      QStringLiteral("-c"), QStringLiteral("Corvane test account"), user()},
                     &out) && !userEntry()) {
            err = QStringLiteral("useradd %1 failed: %2").arg(user(), QString::fromLocal8Bit(out));
            return false;
        }
    }
    if (!runTool(QStringLiteral("/usr/sbin/chpasswd"), {}, &out,
                 QStringLiteral("%1:%2\n").arg(user(), password()).toUtf8())) {
        err = QStringLiteral("chpasswd failed: %1").arg(QString::fromLocal8Bit(out));
        return false;
    }
    // A home left over from elsewhere must exist and belong to the user.
    const QString h = home();
    QDir().mkpath(h);
    chownToUser(h);
    ::chmod(QFile::encodeName(h).constData(), 0755);
    done = true;
    return true;
}

bool TestSshd::start(const QStringList &extraOptions)
{
    stop();
    m_error.clear();
    QString why;
    if (!available(&why)) {
        m_error = why;
        return false;
    }
    if (!ensureUser(&m_error) || !ensureHostKeys(&m_error))
        return false;
    // sshd insists on its privilege separation directory.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    ::chmod("/run/sshd", 0755);
    return startOnAFreePort([&](bool *portClash) { return startOnce(extraOptions, portClash); });
}

bool TestSshd::startOnce(const QStringList &extraOptions, bool *portClash)
{
    if (!preparePeer(QStringLiteral("sshd"), &m_dir, &m_port, &m_error))
        return false;
    QString cfg;
    cfg += QStringLiteral("ListenAddress 127.0.0.1:%1\n").arg(m_port);
    for (const QString &kind : kKinds)
        cfg += QStringLiteral("HostKey %1\n").arg(hostKeys().dir->filePath(QStringLiteral("ssh_host_%1_key").arg(kind)));
    cfg += QStringLiteral("PidFile %1\n").arg(m_dir->filePath(QStringLiteral("sshd.pid")));
    // UsePAM no: sshd checks /etc/shadow itself, so no PAM session modules
    // (loginuid, limits) can fail inside a container.
    cfg += QStringLiteral(
        "PasswordAuthentication yes\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication no\n"
        "PermitEmptyPasswords no\n"
        "PermitRootLogin no\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "AuthorizedKeysFile none\n"
        "LogLevel DEBUG1\n"
        "SyslogFacility AUTH\n"
        "LoginGraceTime 60\n"
        "MaxStartups 100:30:200\n"
        "MaxAuthTries 10\n"
        "X11Forwarding no\n"
        "PrintMotd no\n"
        "UseDNS no\n");
    cfg += QStringLiteral("Subsystem sftp %1\n").arg(m_sftpServer);
    cfg += QStringLiteral("AllowUsers %1\n").arg(user());
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(cfg.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(configPath());
        return false;
    }
    file.close();

    QStringList args{QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), configPath(),
                     QStringLiteral("-E"), m_dir->filePath(QStringLiteral("sshd.log"))};
    for (const QString &option : extraOptions)
        args << QStringLiteral("-o") << option;

    m_process = startListening(QStringLiteral("sshd"), QString::fromLatin1(kSshd), args,
                               m_dir->filePath(QStringLiteral("sshd.out")), m_port, [this] { return log(); },
                               &m_error, portClash);
    if (!m_process)
        m_port = 0;
    return m_process != nullptr;
}

bool TestSshd::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 TestSshd::pid() const
{
    return isRunning() ? m_process->processId() : 0;
}

void TestSshd::signalAll(int sig, bool masterFirst)
{
    if (!isRunning())
        return;
    const qint64 master = m_process->processId();
    QList<qint64> pids = descendants(master);
    if (masterFirst)
        pids.prepend(master);
    else
        pids.append(master);
    for (qint64 p : std::as_const(pids))
        ::kill(static_cast<pid_t>(p), sig);
}

void TestSshd::stop()
{
    if (!m_process)
        return;
    if (isRunning()) {
        endPeer(*m_process, [this] {
            if (m_paused)
                resume();
        });
    }
    m_process.reset();
    m_paused = false;
}

void TestSshd::kill()
{
    if (!m_process)
        return;
    signalAll(SIGKILL, true);
    m_process->waitForFinished(5000);
    m_process.reset();
    m_paused = false;
}

bool TestSshd::pause()
{
    if (!isRunning())
        return false;
    signalAll(SIGSTOP, true); // master first: no new children appear meanwhile
    m_paused = true;
    return true;
}

bool TestSshd::resume()
{
    if (!isRunning())
        return false;
    signalAll(SIGCONT, false);
    m_paused = false;
    return true;
}

QString TestSshd::fingerprint(const QString &keyType)
{
    QString err;
    if (!ensureHostKeys(&err))
        return {};
    return hostKeys().fingerprint.value(hostKeyKind(keyType));
}

QString TestSshd::publicKeyLine(const QString &keyType)
{
    QString err;
    if (!ensureHostKeys(&err))
        return {};
    return hostKeys().publicLine.value(hostKeyKind(keyType));
}

QString TestSshd::hostKeyPath(const QString &keyType)
{
    QString err;
    const QString kind = hostKeyKind(keyType);
    if (kind.isEmpty() || !ensureHostKeys(&err))
        return {};
    return hostKeys().dir->filePath(QStringLiteral("ssh_host_%1_key").arg(kind));
}

QByteArray TestSshd::log() const
{
    if (!m_dir)
        return {};
    QFile f(m_dir->filePath(QStringLiteral("sshd.log")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TestSshd::configPath() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("sshd_config")) : QString();
}

QString TestSshd::userPath(const QString &rel)
{
    return safeUserPath(rel);
}

// mkdir -p below home; each created component belongs to the user. Existing
// directories keep their mode (tests set modes on purpose).
static bool makeUserDirs(const QString &full)
{
    const QString base = QDir::cleanPath(TestSshd::home());
    QString path = base;
    const QStringList parts = full.mid(base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        if (QFileInfo(path).isDir())
            continue;
        if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0 || !chownToUser(path))
            return false;
    }
    return true;
}

bool TestSshd::makeUserDir(const QString &rel, int mode)
{
    if (!ensureUser())
        return false;
    const QString full = safeUserPath(rel);
    if (full.isEmpty() || !makeUserDirs(full))
        return false;
    return full == QDir::cleanPath(home())
        || ::chmod(QFile::encodeName(full).constData(), static_cast<mode_t>(mode)) == 0;
}

bool TestSshd::writeUserFile(const QString &rel, const QByteArray &data, int mode)
{
    if (!ensureUser())
        return false;
    const QString full = safeUserPath(rel);
    if (full.isEmpty() || full == QDir::cleanPath(home()) || !makeUserDirs(QFileInfo(full).path()))
        return false;
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        return false;
    f.close();
    return chownToUser(full) && ::chmod(QFile::encodeName(full).constData(), static_cast<mode_t>(mode)) == 0;
}

QByteArray TestSshd::readUserFile(const QString &rel, bool *ok)
{
    const QString full = safeUserPath(rel);
    QFile f(full);
    const bool opened = !full.isEmpty() && f.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    return opened ? f.readAll() : QByteArray();
}

bool TestSshd::userPathExists(const QString &rel)
{
    const QString full = safeUserPath(rel);
    return !full.isEmpty() && QFileInfo(full).exists();
}

bool TestSshd::setUserMode(const QString &rel, int mode)
{
    const QString full = safeUserPath(rel);
    return !full.isEmpty() && ::chmod(QFile::encodeName(full).constData(), static_cast<mode_t>(mode)) == 0;
}

bool TestSshd::removeUserPath(const QString &rel)
{
    const QString full = safeUserPath(rel);
    if (full.isEmpty() || full == QDir::cleanPath(home()))
        return false;
    const QFileInfo info(full);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isDir() && !info.isSymLink()) {
        // Tests make unreadable dirs on purpose; root can still chmod them.
        runTool(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+rwx"), full});
        return QDir(full).removeRecursively();
    }
    return QFile::remove(full);
}

UserScratchDirs::~UserScratchDirs()
{
    for (const QString &dir : std::as_const(m_made))
        TestSshd::removeUserPath(dir);
}

QString UserScratchDirs::make()
{
    static std::atomic<int> counter{0};
    const QString rel = QStringLiteral("%1%2-%3").arg(m_prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
    TestSshd::removeUserPath(rel);
    if (!TestSshd::makeUserDir(rel, 0755))
        return {};
    m_made.append(rel);
    return rel;
}
