#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <functional>

// Process plumbing shared by the test peers.
namespace corvane_peers {

// The child gets SIGKILL when the test process dies, so no peer outlives a crash.
void dieWithParent(QProcess &process);

// Every live descendant of pid, parents before children.
QList<qint64> descendants(qint64 pid);

// A port on 127.0.0.1 that was free a moment ago.
quint16 freeLocalPort();

// Runs startOnce, which picks a free port and starts a peer on it, again
// while it fails for a clash (the port taken between asking and binding), up
// to five times; true once a start succeeds.
bool startOnAFreePort(const std::function<bool(bool *portClash)> &startOnce);

// Polls until 127.0.0.1:port accepts a TCP connection, alive() turns false or
// timeoutMs passes.
bool waitForTcp(quint16 port, int timeoutMs, const std::function<bool()> &alive);

// "ed25519", "rsa" or "ecdsa" for a key type or host key algorithm name; empty if unknown.
QString hostKeyKind(const QString &keyType);

// Runs a program to its end with a bound; false when it fails to run or exits non-zero.
bool runTool(const QString &program, const QStringList &args, QByteArray *output = nullptr,
             const QByteArray &input = {}, int timeoutMs = 60000);

} // namespace corvane_peers
