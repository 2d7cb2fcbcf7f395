#pragma once

class QTcpSocket;

namespace ssh {

// Makes the system acknowledge what arrives on `socket` at once instead of
// holding the acknowledgement back for a reply to carry it. A server that
// sends a small message behind one still unacknowledged (sshd does, right
// after the login, before it turns Nagle's algorithm off) otherwise waits
// out our delayed acknowledgement: 40 ms on Linux, up to 200 ms on Windows.
void acknowledgePromptly(QTcpSocket &socket);

} // namespace ssh
