#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// New empty directories below the test user's home (TestSshd::home()), named
// after prefix, this process and a count; removed when this goes.
class UserScratchDirs
{
public:
    explicit UserScratchDirs(const QString &prefix) : m_prefix(prefix) {}
    ~UserScratchDirs();
    UserScratchDirs(const UserScratchDirs &) = delete;
    UserScratchDirs &operator=(const UserScratchDirs &) = delete;

    // Relative to home; empty when it cannot be made.
    QString make();

private:
    QString m_prefix;
    QStringList m_made;
};

// A real OpenSSH sshd on 127.0.0.1 for one test, with password login for a
// throwaway local user (not root, so permission tests mean something). Needs
// root. Host keys are generated once per process and shared by all instances.
class TestSshd
{
public:
    TestSshd();
    ~TestSshd();
    TestSshd(const TestSshd &) = delete;
    TestSshd &operator=(const TestSshd &) = delete;

    // False with the reason when this machine cannot run it (not root, no sshd).
    static bool available(QString *whyNot = nullptr);

    static QString user();     // "corvane-test"
    static QString password(); // "corvane-test-pw"
    static QString home();     // the user's home directory
    // Creates the user if missing and sets its password (once per process).
    static bool ensureUser(QString *error = nullptr);

    // Each entry of extraOptions is "Key=Value", given to sshd as -o Key=Value
    // (it overrides the generated config). Blocks until the port accepts TCP.
    bool start(const QStringList &extraOptions = {});
    // The SFTP server sshd runs for the "sftp" subsystem (internal-sftp
    // unless set); set before start().
    void setSftpServer(const QString &command) { m_sftpServer = command; }
    QString errorString() const { return m_error; }
    bool isRunning() const;
    quint16 port() const { return m_port; }
    qint64 pid() const;

    void stop();   // SIGTERM, then SIGKILL; also ends its per-connection children
    void kill();   // SIGKILL to sshd and all its children: the server vanishes
    bool pause();  // SIGSTOP to sshd and all its children: connections stall
    bool resume(); // SIGCONT to the same

    // keyType: "ed25519", "rsa", "ecdsa" or an algorithm name such as
    // "ssh-ed25519", "rsa-sha2-512", "ecdsa-sha2-nistp256".
    static QString fingerprint(const QString &keyType); // "SHA256:..." as ssh-keygen -lf gives
    static QString publicKeyLine(const QString &keyType); // the .pub line "type base64 comment"
    // The private key file of that type (OpenSSH format), for other servers
    // that should present the same keys; empty if the keys cannot be made.
    static QString hostKeyPath(const QString &keyType);

    QByteArray log() const; // sshd's log (LogLevel DEBUG1: negotiated algorithms, auth)
    QString configPath() const;

    // Files of the test user, relative to home(); paths may not leave home.
    static QString userPath(const QString &rel);
    static bool makeUserDir(const QString &rel, int mode = 0755); // like mkdir -p, chowned
    static bool writeUserFile(const QString &rel, const QByteArray &data, int mode = 0644);
    static QByteArray readUserFile(const QString &rel, bool *ok = nullptr); // read as root
    static bool userPathExists(const QString &rel);
    static bool setUserMode(const QString &rel, int mode);
    static bool removeUserPath(const QString &rel); // recursive
    // A new empty directory (relative to home) unique to this fixture,
    // removed when the fixture is destroyed.
    QString scratchDir() { return m_scratch.make(); }

private:
    bool startOnce(const QStringList &extraOptions, bool *portClash);
    void signalAll(int sig, bool masterFirst);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_sftpServer = QStringLiteral("internal-sftp");
    bool m_paused = false;
    QString m_error;
    UserScratchDirs m_scratch{QStringLiteral("corvane-t")};
};
