#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A program run to its end (killed after 30 s): its output and errors, trimmed.
inline QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAll()).trimmed();
}

// xdotool on the current DISPLAY: window ids, one a line, for searches.
inline QString xdotool(const QStringList &args)
{
    return run(QStringLiteral("xdotool"), args);
}
