#pragma once

// Keys from ssh-keygen and the tests' own Windows programs (the agents'
// stand-in, a file holder), for the Linux suites that drive the Windows
// programs under Wine (test_windows_keys, _desktop). The programs come from
// CORVANE_WIN_TESTS, with Qt from CORVANE_WIN_SUITE_PATH.
#include "test_sshd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <utility>
#include <vector>

namespace wine_helpers {

// sshd taking keys alone.
inline const QStringList keyOnlySshd = {"PubkeyAuthentication=yes", "AuthenticationMethods=publickey",
                                 "PasswordAuthentication=no", "KbdInteractiveAuthentication=no",
                                 "AuthorizedKeysFile=.ssh/corvane_authorized_keys", "StrictModes=no"};

// A Linux path as the Windows programs see it, on Wine's Z: drive.
inline QString zPath(const QString &path)
{
    return "Z:" + QString(path).replace('/', '\\');
}

struct Key {
    QString file; // the private key, as ssh-keygen writes it
    QByteArray publicLine;
    QString fingerprint;
};

// A new key from ssh-keygen, in OpenSSH's format.
inline Key newKey(const QString &file, const QString &type, const QString &passphrase = {})
{
    QDir().mkpath(QFileInfo(file).path());
    QFile::remove(file);
    QFile::remove(file + ".pub");
    QProcess gen;
    QStringList args{"-q", "-t", type, "-N", passphrase, "-C", type, "-f", file};
    if (type == "rsa")
        args << "-b" << "2048";
    gen.start("ssh-keygen", args);
    if (!gen.waitForFinished(60000) || gen.exitCode() != 0)
        return {};
    QFile pub(file + ".pub");
    if (!pub.open(QIODevice::ReadOnly))
        return {};
    Key key{file, pub.readAll(), {}};
    gen.start("ssh-keygen", {"-l", "-E", "sha256", "-f", file + ".pub"});
    if (!gen.waitForFinished(60000) || gen.exitCode() != 0)
        return {};
    key.fingerprint = QString::fromLatin1(gen.readAllStandardOutput()).section(' ', 1, 1);
    return key;
}

inline bool authorize(const QList<Key> &keys)
{
    QByteArray lines;
    for (const Key &k : keys)
        lines += k.publicLine;
    return TestSshd::makeUserDir(".ssh", 0700) && TestSshd::writeUserFile(".ssh/corvane_authorized_keys", lines, 0600);
}

// A Windows program of the tests' own, under Wine until it is destroyed,
// once it says it is ready.
class WindowsHelper {
public:
    WindowsHelper(const QString &program, const QStringList &args, const QString &ready)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WINEPATH", qEnvironmentVariable("CORVANE_WIN_SUITE_PATH"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start("wine", QStringList{qEnvironmentVariable("CORVANE_WIN_TESTS") + '/' + program} + args);
        for (int i = 0; i < 600 && !QFile::exists(ready) && _process.state() != QProcess::NotRunning; ++i)
            QTest::qWait(100);
        _ready = QFile::exists(ready);
    }
    ~WindowsHelper()
    {
        _process.kill();
        _process.waitForFinished(30000);
    }
    bool ready() const { return _ready; }

private:
    QProcess _process;
    bool _ready = false;
};

// key_agent_double.exe: OpenSSH's agent pipe, Pageant or both, each holding
// the keys given; record() says which requests came, in order.
class Agents {
public:
    Agents(const QList<Key> &pipeKeys, const QList<Key> &pageantKeys)
    {
        for (const auto &[keys, option] : {std::pair{pipeKeys, QStringLiteral("--pipe")},
                                           std::pair{pageantKeys, QStringLiteral("--pageant")}}) {
            if (keys.isEmpty())
                continue;
            const QString ready = _dir.filePath(option.mid(2) + ".ready");
            QStringList args{"--ready", zPath(ready), "--record", zPath(_dir.filePath("record"))};
            args << option;
            if (option == "--pipe")
                args << R"(\\.\pipe\openssh-ssh-agent)";
            for (const Key &k : keys)
                args << zPath(k.file);
            _helpers.push_back(std::make_unique<WindowsHelper>("key_agent_double.exe", args, ready));
        }
    }
    bool ready() const
    {
        for (const auto &h : _helpers) {
            if (!h->ready())
                return false;
        }
        return !_helpers.empty();
    }
    QStringList record() const
    {
        QFile f(_dir.filePath("record"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                                           : QStringList();
    }
    void forget() { QFile::remove(_dir.filePath("record")); }

private:
    QTemporaryDir _dir;
    std::vector<std::unique_ptr<WindowsHelper>> _helpers;
};

} // namespace wine_helpers
