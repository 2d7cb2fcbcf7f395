#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <chrono>

// PuTTY's agent on Windows. Pageant takes agent requests (the OpenSSH agent
// protocol) through a file mapping it is told about in a WM_COPYDATA message
// to its window, and writes its answer over the request before the message
// returns.
namespace ssh {

// The size of the mapping a request goes in, which bounds its answer too:
// Pageant's AGENT_MAX_MSGLEN, the length field included.
constexpr qsizetype pageantMappingSize = 256 * 1024;

// Whether Pageant's window is there; never off Windows.
bool pageantRunning();

// Hands Pageant one framed request (length and message) and gives back its
// answer, the message without its length. Blocks until Pageant answers or
// timeout passes. Throws AgentError: CannotConnect (no Pageant, or it went),
// Refused (it declined the request), BrokenReply (an answer that does not
// fit the mapping), TimedOut.
QByteArray pageantRequest(QByteArrayView framed, std::chrono::milliseconds timeout);

} // namespace ssh
