#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// A TCP relay on 127.0.0.1 in front of a test server that resets, stalls or
// refuses connections on cue (tests/server/fault_proxy.py; its options, e.g.
// "--reset-after 4096", "--silent-after N", "--connection N",
// "--refuse-connections N", are documented at the top of that script).
class FaultProxy
{
public:
    struct Stats {
        qint64 bytesUp = -1;   // client to server, all connections
        qint64 bytesDown = -1; // server to client
        int connections = -1;  // accepted, refused ones included
        bool valid() const { return connections >= 0; }
    };

    FaultProxy();
    ~FaultProxy(); // stops it
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // False with the reason when /usr/bin/python3 or the script is missing.
    static bool available(QString *whyNot = nullptr);

    // Starts relaying to 127.0.0.1:targetPort and waits for the proxy's port.
    bool start(quint16 targetPort, const QStringList &faultArguments = {});
    QString errorString() const { return m_error; }
    quint16 port() const { return m_port; }
    bool isRunning() const;
    void stop(); // closes its stdin, then SIGTERM, then SIGKILL

    // Each returns once the proxy has acted on every connection it has
    // relayed to the target (one still being connected there is not hit).
    void resetNow();   // every open connection gets a TCP reset
    void silenceNow(); // every open connection stops relaying, both stay open
    void retarget(quint16 port); // new connections go to this port from now on

    // The proxy's counters; !valid() when it did not answer within a bound.
    Stats stats();
    // Every "fault reset at N" / "fault silent at N" line printed so far.
    QStringList faults();

private:
    void readLines();
    bool command(const QByteArray &line); // sends it, then waits for the stats reply

    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
    QStringList m_faults;
    Stats m_lastStats;
    bool m_haveStats = false;
};
