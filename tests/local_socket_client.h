#pragma once

#include "wait_until.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// A client of the local socket at socketPath in a child running as uid (0:
// root, this user): it sends message and reads one byte, while the event
// loop here runs (the server may be this process). Its exit status: 0
// answered with `accepted`; 1 refused, the socket closed before an answer,
// even while the message was still going (how far it got depends on the
// machine's speed); 10 cannot become uid; 11 cannot connect; 12 cannot send
// for another reason; -1 when it did not end by itself within a minute.
inline int sendAsUser(uid_t uid, const QByteArray &socketPath, const QByteArray &message, char accepted)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(11);
        if (::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) != message.size())
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 1 : 12);
        char answer = 0;
        ::_exit(::read(fd, &answer, 1) == 1 && answer == accepted ? 0 : 1);
    }
    int status = -1;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
