#pragma once

// Local files of the kinds that are not regular ones, and files named by raw
// bytes, for the suites that pick them.
#include "drop/local_file.h"

#include <QFile>
#include <QString>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// Makes a file of the kind named ("pipe", "socket", "device", "broken link")
// in dir under name and gives its path; a device is /dev/null itself. Empty
// when it could not be made.
inline QString makeNotRegular(const QString &kind, const QString &dir, const QString &name)
{
    const QString path = dir + u'/' + name;
    const QByteArray bytes = QFile::encodeName(path);
    if (kind == u"pipe")
        return ::mkfifo(bytes.constData(), 0600) == 0 ? path : QString();
    if (kind == u"socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (size_t(bytes.size()) >= sizeof address.sun_path)
            return {};
        std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Left behind once closed, as a socket file with nobody listening.
        const bool bound = s >= 0 && ::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (s >= 0)
            ::close(s);
        return bound ? path : QString();
    }
    if (kind == u"device")
        return QStringLiteral("/dev/null");
    if (kind == u"broken link")
        return ::symlink(QFile::encodeName(dir + QStringLiteral("/no-existe")).constData(), bytes.constData()) == 0
            ? path
            : QString();
    return {};
}

// The rows of a table over those kinds: "kind", and "why", what follows the
// file's name in the refusal.
inline void addNotRegularRows()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("pipe without a writer") << "pipe" << "no es un archivo común (es una tubería con nombre)";
    QTest::newRow("socket") << "socket" << "no es un archivo común (es un socket)";
    QTest::newRow("device") << "device" << "no es un archivo común (es un dispositivo)";
    QTest::newRow("broken link") << "broken link" << "es un enlace simbólico que no lleva a ningún archivo";
}

// A file named by the bytes of its name, which need not be UTF-8, in dir;
// removed when it goes (QTemporaryDir, reading names as text, cannot).
struct FileByBytes {
    QByteArray bytes;
    QString path; // lossless; empty when it could not be written

    FileByBytes(const QString &dir, const QByteArray &name, const QByteArray &data)
        : bytes(QFile::encodeName(dir) + '/' + name)
    {
        const int fd = ::open(bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const bool written = ::write(fd, data.constData(), size_t(data.size())) == data.size();
        ::close(fd);
        if (written)
            path = localPathFromBytes(bytes);
    }
    ~FileByBytes() { ::unlink(bytes.constData()); }
    FileByBytes(const FileByBytes &) = delete;
    FileByBytes &operator=(const FileByBytes &) = delete;
};
