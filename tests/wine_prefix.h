#pragma once

// Files of the throwaway WINEPREFIX the Windows tier runs in, for the Linux
// suites that drive the Windows programs (test_windows_drop, _desktop).
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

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

} // namespace wine_prefix
