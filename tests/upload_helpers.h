#pragma once

// What the suites that upload against real peers share: local files to pick,
// their bytes, the names a batch gave, failures as the user reads them, and
// a way to cut sshd's sessions.
#include "await.h"
#include "peers/peer_process.h"
#include "peers/test_server.h"
#include "peers/test_sshd.h"
#include "drop/drop_service.h"
#include "messages/user_message.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

struct LocalFiles {
    QTemporaryDir dir;
    QString add(const QString &rel, const QByteArray &bytes)
    {
        const QString path = dir.filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write a local test file");
        f.write(bytes);
        return path;
    }
};

inline QByteArray pattern(qsizetype n, char seed)
{
    QByteArray b(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(seed + i * 7 + (i >> 8));
    return b;
}

inline QStringList names(const QList<UploadedFile> &files)
{
    QStringList out;
    for (const UploadedFile &f : files)
        out << f.name;
    return out;
}

// What the user would read of a failure; no password may ever be part of it.
template<typename T>
QString failureText(QCoro::Task<T> task, const FailureContext &context)
{
    QString message = QStringLiteral("no failure");
    try {
        await(std::move(task));
    } catch (...) {
        message = userMessage(std::current_exception(), context);
    }
    for (const QString &secret : {TestSshd::password(), TestServer::defaultPassword()}) {
        if (message.contains(secret))
            QTest::qFail("a failure message holds the password", __FILE__, __LINE__);
    }
    return message;
}

// port: the server's, where the message is to name it.
inline QString failureOf(QCoro::Task<QList<UploadedFile>> task, quint16 port = 0)
{
    return failureText(std::move(task), {FailedStep::Uploading, QStringLiteral("127.0.0.1"), port});
}

inline QString listFailure(QCoro::Task<QList<RemoteFile>> task, quint16 port = 0)
{
    return failureText(std::move(task), {FailedStep::Listing, QStringLiteral("127.0.0.1"), port});
}

// The SFTP requests a recording server saw, as "OP path" or "OP".
inline QStringList sftpOps(const TestServer &server)
{
    QStringList out;
    for (const QJsonObject &o : server.records("sftp")) {
        const QString op = o["op"].toString();
        if (op == "INIT")
            continue;
        out << (o.contains("path") ? op + ' ' + o["path"].toString() : op);
    }
    return out;
}

inline QStringList rootNames(const TestServer &server, const QString &rel)
{
    return QDir(server.rootPath(rel)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

inline QStringList userNames(const QString &rel)
{
    return QDir(TestSshd::userPath(rel)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Kills the per-connection sshd processes, leaving the listener up: the
// server side of every open session dies, new connections still work.
inline void killSessionsOf(qint64 listener)
{
    for (qint64 pid : corvane_peers::descendants(listener))
        ::kill(pid_t(pid), SIGKILL);
}

inline void killSessions(const TestSshd &sshd)
{
    killSessionsOf(sshd.pid());
}
