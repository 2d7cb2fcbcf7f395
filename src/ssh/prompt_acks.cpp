#include "prompt_acks.h"

#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace ssh {

void acknowledgePromptly(QTcpSocket &socket)
{
#ifdef Q_OS_WIN
    // Once for the socket: every segment acknowledged as it comes. Older
    // systems refuse it and keep their default.
    DWORD frequency = 1;
    DWORD returned = 0;
    WSAIoctl(SOCKET(socket.socketDescriptor()), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
             &returned, nullptr, nullptr);
#elif defined(TCP_QUICKACK)
    // Linux leaves quick acknowledgement again on its own, so it is asked
    // for after every read; one that is due then goes out at once. The
    // transport's own slot was connected first and has read by then.
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&socket] {
        const int on = 1;
        setsockopt(int(socket.socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    });
#else
    (void)socket;
#endif
}

} // namespace ssh
