#pragma once

#include "test_sshd.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// ProFTPD with mod_sftp on 127.0.0.1 for one test: an SFTP server that is not
// OpenSSH's. It logs in TestSshd's throwaway user with the same password
// (checked against the system's passwords) and presents the same host keys,
// so the profile and file helpers of TestSshd apply. Needs root. Only the
// SSH port listens; there is no FTP listener.
class TestProftpd
{
public:
    TestProftpd();
    ~TestProftpd();
    TestProftpd(const TestProftpd &) = delete;
    TestProftpd &operator=(const TestProftpd &) = delete;

    // False with the reason when this machine cannot run it (not root, no
    // proftpd or no mod_sftp).
    static bool available(QString *whyNot = nullptr);

    // Each entry of extraDirectives is one more line of the generated config
    // (a later directive may override an earlier one). Blocks until the port
    // accepts TCP.
    bool start(const QStringList &extraDirectives = {});
    void stop(); // SIGTERM, then SIGKILL; also ends its per-connection processes
    QString errorString() const { return m_error; }
    bool isRunning() const;
    quint16 port() const { return m_port; }
    qint64 pid() const; // the listener's; each connection gets a child of it

    // keyType as for TestSshd::fingerprint: the same keys.
    static QString fingerprint(const QString &keyType);

    // ProFTPD's own log, then mod_sftp's, then the trace of SFTP requests.
    QByteArray log() const;
    QString configPath() const;

    // A new empty directory (relative to the test user's home) unique to this
    // fixture, removed when the fixture is destroyed.
    QString scratchDir() { return m_scratch.make(); }

private:
    bool startOnce(const QStringList &extraDirectives, bool *portClash);
    QByteArray readFile(const QString &name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
    UserScratchDirs m_scratch{QStringLiteral("corvane-p")};
};
