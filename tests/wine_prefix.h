#pragma once

// Files of the throwaway WINEPREFIX the Windows tier runs in, for the Linux
// suites that drive the Windows programs (test_windows_drop, _desktop).
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace wine_prefix {

// A file in the prefix's C: drive, named by its Windows path.
inline QString unixPath(const QString &windowsPath)
{
    QString rest = windowsPath.mid(3);
    rest.replace('\\', '/');
    // Wine keeps users' folders in lower case; the drive's names are found case-blind.
    if (rest.startsWith("Users/"))
        rest.replace(0, 5, "users");
    return qEnvironmentVariable("WINEPREFIX") + "/drive_c/" + rest;
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Today's day folder name, as the programs name it.
inline QString today()
{
    return QDate::currentDate().toString("yyyy-MM-dd");
}

struct Run {
    int status;
    QString out, err;
};

// corvane-drop.exe (CORVANE_WIN_DROP) to its end, with the password and key
// passphrase given. No password or agent of the caller's, nor the DLLs of
// the SDK: the program finds what it loads in its folder or not at all.
inline Run dropExe(const QStringList &args, const QString &password, const QString &keyPassphrase = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"CORVANE_PASSWORD", "CORVANE_KEY_PASSPHRASE", "SSH_AUTH_SOCK", "WINEPATH",
                             "QT_PLUGIN_PATH"})
        env.remove(name);
    if (!password.isEmpty())
        env.insert("CORVANE_PASSWORD", password);
    if (!keyPassphrase.isEmpty())
        env.insert("CORVANE_KEY_PASSPHRASE", keyPassphrase);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start("wine", QStringList{qEnvironmentVariable("CORVANE_WIN_DROP")} + args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    // Windows' line ends become plain ones, so the texts compare as on Linux.
    auto text = [](const QByteArray &b) { return QString::fromUtf8(b).replace("\r\n", "\n"); };
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, text(p.readAllStandardOutput()),
            text(p.readAllStandardError())};
}

} // namespace wine_prefix
