#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Process plumbing shared by the test peers.
namespace corvane_peers {

// The child gets SIGKILL when the test process dies, so no peer outlives a crash.
void dieWithParent(QProcess &process);

// Every live descendant of pid, parents before children.
QList<qint64> descendants(qint64 pid);

// Ends a running peer: SIGTERM, SIGKILL after 5 s, then SIGKILL to the
// descendants it had, as per-connection processes outlive their listener.
// beforeEnd runs once those are listed (a stopped peer is continued there).
void endPeer(QProcess &process, const std::function<void()> &beforeEnd = {});

// A port on 127.0.0.1 that was free a moment ago.
quint16 freeLocalPort();

// Ends a running peer that leaves when its input closes (the Python
// servers): up to 3 s for that, then SIGTERM, then SIGKILL.
void closeThenEnd(QProcess &process);

// A new folder for a peer's config and logs (corvane-NAME-XXXXXX in the
// temporary folder) and a port free a moment ago; false with the reason.
bool preparePeer(const QString &name, std::unique_ptr<QTemporaryDir> *dir, quint16 *port, QString *error);

// Starts program with its output into outputFile and waits up to 15 s for
// 127.0.0.1:port to accept TCP. Null on failure, the process gone and the
// reason in *error: name, the port and the end of log() and the output;
// *portClash when another program took the port in the meantime.
std::unique_ptr<QProcess> startListening(const QString &name, const QString &program, const QStringList &args,
                                         const QString &outputFile, quint16 port,
                                         const std::function<QByteArray()> &log, QString *error,
                                         bool *portClash);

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
