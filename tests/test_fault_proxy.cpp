// The fault proxy itself, in front of an echo server of this process: the
// reconnect tests rely on it cutting exactly where and how it says.
#include "peers/fault_proxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Echoes every byte back and keeps what each connection received.
class EchoTarget
{
public:
    // Shared by the list and the socket's handlers, so a test can still read it after the
    // connection has closed and its socket is deleted.
    struct Peer {
        QByteArray received;
        bool closed = false;
    };

    // Port 0 lets the system pick a free port, so port() means something only after this
    // succeeded. Everything runs from the event loop of the test's thread: nothing is accepted or
    // echoed unless the test is waiting in a way that spins it.
    bool listen()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                auto peer = std::make_shared<Peer>();
                m_peers.append(peer);
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, peer] {
                    const QByteArray data = s->readAll();
                    peer->received += data;
                    s->write(data);
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [s, peer] {
                    peer->closed = true;
                    s->deleteLater();
                });
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Counts every connection accepted so far, closed ones included. Peers keep the order of
    // acceptance, and peer(i) needs i below this count.
    int count() const { return int(m_peers.size()); }
    const Peer &peer(int i) const { return *m_peers.at(i); }

private:
    QTcpServer m_server;
    QList<std::shared_ptr<Peer>> m_peers;
};

// A client connection that keeps what it got and the first error.
class Client
{
public:
    Client()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket, [this](QAbstractSocket::SocketError e) {
            // Later errors are ignored, so the error a test compares is the one that ended the
            // connection and not a consequence of it.
            if (!failed) {
                failed = true;
                error = e;
            }
        });
    }
    void connectTo(quint16 port) { socket.connectToHost(QHostAddress::LocalHost, port); }
    // True once connected, or once it failed trying.
    bool settled() const { return failed || socket.state() == QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray received;
    bool failed = false;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;
};

// Byte i is (i * 7 + seed) mod 256: seed 1 gives 1, 8, 15 and so on, repeating only after 256
// bytes. Neighbours differ and each seed starts elsewhere, so lost or misplaced data shows even
// where the sizes agree.
QByteArray pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + seed) & 0xff);
    return data;
}

// A blocking socket connected to 127.0.0.1:port whose reads give up after
// timeoutMs, closed with the guard; -1 when it could not connect.
class RawSocket
{
public:
    RawSocket(quint16 port, int timeoutMs)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        // Split because the microseconds part must stay below a million: 5000 ms becomes 5 s and 0
        // µs, 300 ms would be 0 s and 300000 µs.
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
            || ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            // Marks the object invalid and keeps the destructor from closing the same descriptor
            // again.
            m_fd = -1;
        }
    }
    ~RawSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would hold the same descriptor and close it a second time.
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    bool isValid() const { return m_fd >= 0; }
    bool send(const QByteArray &data)
    {
        // MSG_NOSIGNAL turns writing to a broken connection into an error return; otherwise
        // SIGPIPE would end the test process. A partial send counts as failure.
        return ::send(m_fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == ssize_t(data.size());
    }
    // errno of a read that fails; 0 when it gave bytes or the end of the stream.
    int readError()
    {
        char buffer[256];
        // Keeps three endings apart: an orderly close reads as 0, a reset as ECONNRESET, and
        // running into the timeout as EAGAIN.
        return ::recv(m_fd, buffer, sizeof buffer, 0) < 0 ? errno : 0;
    }

private:
    int m_fd = -1;
};

// What a TCP reset looks like to Qt: the remote host "closed" the connection.
constexpr auto kResetError = QAbstractSocket::RemoteHostClosedError;

// An upper limit only: the QTRY macros return as soon as their condition holds. It is also the
// read timeout of the raw sockets.
constexpr int kWaitMs = 5000;
// Long enough for bytes on loopback to arrive if they were going to.
constexpr int kQuietMs = 300;

} // namespace

// Variadic because the preprocessor splits a braced list such as {"--reset-after", "10"} at its
// comma; __VA_ARGS__ puts it together again. The target must already be listening, since its port
// is read here.
#define START_PROXY(proxy, target, ...) \
    QVERIFY2((proxy).start((target).port(), __VA_ARGS__), qPrintable((proxy).errorString()))

class TestFaultProxy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QString why;
        // Skipping in init() skips every test in turn, with the reason shown, where the proxy
        // cannot run.
        if (!FaultProxy::available(&why))
            QSKIP(qPrintable(why));
    }

    void relaysAndCountsBothWays()
    {
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, {});
        // The sizes differ widely, so data delivered to the wrong client could not go unnoticed.
        const QByteArray a = pattern(300000, 1), b = pattern(1000, 2);
        Client first, second;
        first.connectTo(proxy.port());
        second.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(first.settled() && second.settled(), kWaitMs);
        first.socket.write(a);
        second.socket.write(b);
        QTRY_COMPARE_WITH_TIMEOUT(first.received.size(), a.size(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(second.received.size(), b.size(), kWaitMs);
        QVERIFY(first.received == a);
        QVERIFY(second.received == b);
        QVERIFY(!first.failed && !second.failed);

        const FaultProxy::Stats s = proxy.stats();
        QVERIFY(s.valid());
        // Totals over both connections: 300000 + 1000 = 301000 each way. Both echoes are fully in
        // by now, so the numbers no longer move.
        QCOMPARE(s.bytesUp, qint64(a.size() + b.size()));
        QCOMPARE(s.bytesDown, qint64(a.size() + b.size()));
        QCOMPARE(s.connections, 2);
        QVERIFY(proxy.faults().isEmpty());

        // A client's close reaches the server.
        first.socket.disconnectFromHost();
        // Both clients dialled at once, so either may be the target's peer 0.
        QTRY_VERIFY_WITH_TIMEOUT(target.count() == 2 && (target.peer(0).closed || target.peer(1).closed), kWaitMs);
    }

    void resetAfterBytes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("cut");   // which of two connections is reset
        QTest::addColumn<int>("after"); // bytes the server still gets on it
        QTest::newRow("first connection") << QStringList{"--reset-after", "1000"} << 0 << 1000;
        // The option counts connections from 1 while cut is an index from 0, so 2 goes with 1.
        // Without the option the first connection is the one cut.
        QTest::newRow("second connection") << QStringList{"--reset-after", "1000", "--connection", "2"} << 1 << 1000;
        QTest::newRow("before any byte") << QStringList{"--reset-after", "0"} << 0 << 0;
    }

    void resetAfterBytes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, cut);
        QFETCH(int, after);
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, arguments);

        const QByteArray upTo = pattern(after, 3), beyond = pattern(3000, 4);
        Client clients[2];
        // One client at a time, so client i is also the target's peer i and the proxy's connection
        // i + 1.
        for (int i = 0; i < 2; ++i) {
            Client &c = clients[i];
            c.connectTo(proxy.port());
            QTRY_VERIFY_WITH_TIMEOUT(c.settled(), kWaitMs);
            QVERIFY(!c.failed);
            // Exactly the byte count is no fault yet.
            c.socket.write(upTo);
            // Waiting for the echo proves the limit was reached but not passed before more is
            // sent. By then 1000 bytes went up and 1000 came down without a fault, so only those
            // sent up count. With a limit of 0 this holds at once.
            QTRY_COMPARE_WITH_TIMEOUT(c.received.size(), upTo.size(), kWaitMs);
            QVERIFY(!c.failed);
            c.socket.write(beyond);
            if (i == cut) {
                QTRY_VERIFY_WITH_TIMEOUT(c.failed, kWaitMs);
                QCOMPARE(c.error, kResetError);
                QCOMPARE(c.socket.state(), QAbstractSocket::UnconnectedState);
                // The server got what came before the cut, then its end.
                QTRY_VERIFY_WITH_TIMEOUT(target.count() == i + 1 && target.peer(i).closed, kWaitMs);
                QCOMPARE(target.peer(i).received, upTo);
            } else {
                // The connection not chosen carries 1000 + 3000 bytes, well past the limit, and
                // must stay whole.
                QTRY_COMPARE_WITH_TIMEOUT(c.received.size(), upTo.size() + beyond.size(), kWaitMs);
                QVERIFY(c.received == upTo + beyond);
                QVERIFY(!c.failed);
            }
        }
        // A single entry for two connections: the fault fires once.
        QCOMPARE(proxy.faults(), QStringList{QStringLiteral("fault reset at %1").arg(after)});
        QCOMPARE(proxy.stats().connections, 2);
    }

    // Qt reports a reset and a plain close alike; a raw socket tells them apart.
    void resetIsTcpReset()
    {
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, {"--reset-after", "10"});
        RawSocket raw(proxy.port(), kWaitMs);
        QVERIFY(raw.isValid());
        QVERIFY(raw.send(pattern(100, 5)));
        // The blocking read stops this thread's event loop, so the echo target cannot answer
        // meanwhile and the reset is what the read meets. A plain close would give 0 here.
        QCOMPARE(raw.readError(), ECONNRESET);
    }

    void silentAfterBytes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("byCommand");
        QTest::newRow("after a byte count") << QStringList{"--silent-after", "1000"} << false;
        // No arguments: the test calls silenceNow() itself, at the same point where the other
        // row's limit lies, so both expect the same fault line.
        QTest::newRow("on command") << QStringList{} << true;
    }

    void silentAfterBytes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, byCommand);
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, arguments);
        const QByteArray before = pattern(1000, 6);
        Client c;
        c.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(c.settled(), kWaitMs);
        c.socket.write(before);
        QTRY_COMPARE_WITH_TIMEOUT(c.received.size(), before.size(), kWaitMs);
        // The echo of all 1000 bytes is back, so nothing is under way and the silence begins
        // exactly there.
        if (byCommand)
            proxy.silenceNow();

        c.socket.write(pattern(5000, 7));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.faults(), QStringList{QStringLiteral("fault silent at 1000")}, kWaitMs);
        // That nothing arrives cannot be polled for, so this is a fixed wait before looking.
        QTest::qWait(kQuietMs);
        QCOMPARE(c.received, before);
        QVERIFY(!c.failed);
        // Unlike a reset, silence leaves both connections open; neither end can tell from its
        // socket that data is being dropped.
        QCOMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(target.count(), 1);
        QCOMPARE(target.peer(0).received, before);
        QVERIFY(!target.peer(0).closed);
        // Only relayed bytes count: 1000, not the 6000 the client wrote.
        QCOMPARE(proxy.stats().bytesUp, qint64(before.size()));

        // The client's close ends the server side too.
        c.socket.disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(target.peer(0).closed, kWaitMs);
    }

    void refusesConnectionsAfterTheFault()
    {
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, {"--reset-after", "100", "--refuse-connections", "2"});
        Client cutOne;
        cutOne.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(cutOne.settled(), kWaitMs);
        cutOne.socket.write(pattern(500, 8));
        QTRY_VERIFY_WITH_TIMEOUT(cutOne.failed, kWaitMs);
        QCOMPARE(cutOne.error, kResetError);

        // Raw sockets: when the reset comes before Qt has checked its connect,
        // QTcpSocket quietly dials again (a new connection that would count).
        for (int i = 0; i < 2; ++i) {
            // Refused here means accepted and then reset: the connect succeeds and only the read
            // fails.
            RawSocket refused(proxy.port(), kWaitMs);
            QVERIFY(refused.isValid());
            QCOMPARE(refused.readError(), ECONNRESET);
        }
        QCOMPARE(target.count(), 1); // the refused ones never reached it

        Client third;
        third.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(third.settled(), kWaitMs);
        // Far more than the 100 bytes of the limit, to show that the reset does not come a second
        // time.
        const QByteArray data = pattern(2000, 9);
        third.socket.write(data);
        QTRY_COMPARE_WITH_TIMEOUT(third.received.size(), data.size(), kWaitMs);
        QVERIFY(third.received == data);
        QVERIFY(!third.failed);
        QCOMPARE(target.count(), 2);
        // One cut, two refused and one relayed make four, while the target saw only the first and
        // the last. The refusals add no fault line below.
        QCOMPARE(proxy.stats().connections, 4);
        QCOMPARE(proxy.faults(), QStringList{QStringLiteral("fault reset at 100")});
    }

    void resetNowCutsOpenConnections()
    {
        EchoTarget target;
        QVERIFY(target.listen());
        FaultProxy proxy;
        START_PROXY(proxy, target, {});
        Client c;
        c.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(c.settled(), kWaitMs);
        const QByteArray data = pattern(700, 10);
        c.socket.write(data);
        QTRY_COMPARE_WITH_TIMEOUT(c.received.size(), data.size(), kWaitMs);

        proxy.resetNow();
        // Compared without waiting, so resetNow() must not return before the fault is recorded.
        // The position is the 700 bytes sent up; the 700 echoed back are not added.
        QCOMPARE(proxy.faults(), QStringList{QStringLiteral("fault reset at 700")});
        QTRY_VERIFY_WITH_TIMEOUT(c.failed, kWaitMs);
        QCOMPARE(c.error, kResetError);
        QTRY_VERIFY_WITH_TIMEOUT(target.peer(0).closed, kWaitMs);

        // Nothing sticks: the next connection is relayed.
        Client next;
        next.connectTo(proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(next.settled(), kWaitMs);
        next.socket.write(data);
        QTRY_COMPARE_WITH_TIMEOUT(next.received.size(), data.size(), kWaitMs);
        QVERIFY(!next.failed);
    }
};

QTEST_GUILESS_MAIN(TestFaultProxy)
#include "test_fault_proxy.moc"
