#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// The scriptable recording SSH peer (tests/server/test_server.py on Debian's
// asyncssh). Scenarios, their options and the record format are documented at
// the top of that script.
class TestServer
{
public:
    TestServer();
    ~TestServer(); // stops it
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // False with the reason when /usr/bin/python3 cannot import asyncssh.
    static bool available(QString *whyNot = nullptr);
    static QString scriptDir(); // tests/server in the source tree
    static QString python();    // /usr/bin/python3 (the one with asyncssh)

    static QString defaultUser();     // "corvane"
    static QString defaultPassword(); // "corvane-pw"

    // Host keys are kept in this dir (made when missing) so restarts present
    // the same keys. Default: one temp dir per test process. Call before start().
    void setHostKeyDir(const QString &dir) { m_hostKeyDir = dir; }

    // Starts `test_server.py --scenario scenario args...` and waits for its
    // port; 0 on failure (see errorString()). --user/--password default to the
    // values above; args may override them. The sftp root is a temp dir owned
    // by this object unless args give --root.
    quint16 start(const QString &scenario, const QStringList &args = {});
    QString errorString() const { return m_error; }
    quint16 port() const { return m_port; }
    bool isRunning() const;
    QString scenario() const { return m_scenario; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    void stop();   // closes its stdin, then SIGTERM, then SIGKILL
    void kill();   // SIGKILL
    bool pause();  // SIGSTOP: every connection stalls
    bool resume(); // SIGCONT

    // Host key of an asyncssh scenario, by "ed25519"/"rsa"/"ecdsa" or an
    // algorithm name; empty when the scenario presents none.
    QString fingerprint(const QString &keyType) const; // "SHA256:..."
    QString publicKeyLine(const QString &keyType) const;

    QString root() const { return m_root; } // the sftp root ("" for scenarios without sftp)
    QString rootPath(const QString &rel) const;
    QByteArray readRootFile(const QString &rel, bool *ok = nullptr) const;

    // Every record written so far, in order.
    QString recordPath() const;
    QList<QJsonObject> records() const;
    QList<QJsonObject> records(const QString &type) const;
    // A request id or handle of an "sftp" or "sftp_reply" record, told apart
    // from the same value on the connection's other SFTP sessions.
    static QString ofSession(const QJsonObject &record, const QString &value);
    // Waits, running the event loop, until a record matches (true) or
    // timeoutMs passes (false).
    bool waitForRecord(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 5000) const;
    bool waitForRecord(const QString &type, int timeoutMs = 5000) const;

    QByteArray stderrOutput() const; // the script's stderr, for failure messages

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_scenario;
    QString m_user;
    QString m_password;
    QString m_root;
    QString m_hostKeyDir;
    QString m_error;
    struct Key { QString algorithm, fingerprint, publicLine; };
    QList<Key> m_keys;
};

// Runs tests/server/ssh_probe.py, an asyncssh client: password login, SFTP,
// optional --put NAME / --list DIR and algorithm choices in extraArgs. Gives
// its JSON answer (ok, error_class, error, server_version, fingerprint,
// host_key_alg, sftp_version, sha256, listing), or {ok:false, error_class:"ProbeFailed"} when it could not run.
QJsonObject runSshProbe(quint16 port, const QString &user, const QString &password,
                        const QStringList &extraArgs = {}, int timeoutMs = 60000);
