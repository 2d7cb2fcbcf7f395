// A channel on a recording packet connection: flow control both ways,
// requests, and the channel as the byte stream that carries SFTP.
#include "ssh_access.h"
#include "base/errors.h"
#include "sftp/sftp_client.h"
#include "ssh/channel.h"
#include "ssh/messages.h"
#include "ssh/packet_connection.h"
#include "ssh/wire.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Keeps every payload sent, pieces joined.
class RecordingConnection : public ssh::PacketConnection {
public:
    void send(QByteArray payload) override { sent.append(payload); }
    void send(std::span<const QByteArrayView> payload) override
    {
        QByteArray joined;
        for (QByteArrayView p : payload)
            joined.append(p);
        sent.append(joined);
        ++gathered;
    }
    void close(const ConnectionEnd &end) override
    {
        if (open) {
            open = false;
            end_ = end;
        }
    }
    bool isOpen() const override { return open; }
    const ConnectionEnd &end() const override { return end_; }

    QList<QByteArray> take() { return std::exchange(sent, {}); }

    QList<QByteArray> sent;
    int gathered = 0;
    bool open = true;
    ConnectionEnd end_;
};

class RecordingReceiver : public ssh::ByteStreamReceiver {
public:
    void streamData(const QByteArray &d) override { data.append(d); }
    void streamFailed(std::exception_ptr e) override
    {
        try {
            std::rethrow_exception(e);
        } catch (const ssh::ChannelRequestRefused &x) {
            failures.append(QStringLiteral("ChannelRequestRefused(%1, %2): %3")
                                .arg(QLatin1String(x.request), QLatin1String(x.subject), x.message()));
        } catch (const ConnectionClosed &x) {
            failures.append("ConnectionClosed: " + x.message());
        } catch (...) {
            failures.append("other");
        }
    }
    void streamGone() override { gone = true; }

    QByteArray data;
    QStringList failures;
    bool gone = false;
};

constexpr quint32 remoteId = 7;

// Hands a server message to the channel as the Client does: past the type and recipient.
void deliver(ssh::Channel &ch, const QByteArray &payload)
{
    ssh::Reader r(payload);
    const quint8 type = r.byte();
    r.uint32();
    ch.onMessage(type, r);
}

QByteArray data(const QByteArray &bytes)
{
    return ssh::Writer().byte(ssh::msg::ChannelData).uint32(0).string(bytes).take();
}
QByteArray message(quint8 type) { return ssh::Writer().byte(type).uint32(0).take(); }
QByteArray dataHeader(quint32 n) { return ssh::Writer().byte(ssh::msg::ChannelData).uint32(remoteId).uint32(n).take(); }

} // namespace

class TestSshChannel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void outgoingFlowControl_data();
    void outgoingFlowControl();
    void incomingWindow();
    void serverRequestsAndClose();
    void subsystemStream_data();
    void subsystemStream();
    void sftpStartOnTheWire();
};

void TestSshChannel::outgoingFlowControl_data()
{
    QTest::addColumn<quint32>("window");
    QTest::addColumn<quint32>("maxPacket");
    QTest::addColumn<QList<int>>("pieces");   // sizes given to send()
    QTest::addColumn<QList<int>>("packets");  // CHANNEL_DATA sizes before any adjust
    QTest::addColumn<int>("left");            // still queued

    QTest::newRow("fits") << 100u << 50u << QList<int>{30} << QList<int>{30} << 0;
    QTest::newRow("split by packet size") << 1000u << 40u << QList<int>{100} << QList<int>{40, 40, 20} << 0;
    QTest::newRow("pieces gathered into one packet") << 1000u << 100u << QList<int>{10, 20, 30} << QList<int>{10, 20, 30} << 0;
    QTest::newRow("stops at the window") << 50u << 40u << QList<int>{30, 30} << QList<int>{30, 20} << 10;
    QTest::newRow("no window") << 0u << 40u << QList<int>{30} << QList<int>{} << 30;
    QTest::newRow("zero max packet taken as 1") << 3u << 0u << QList<int>{5} << QList<int>{1, 1, 1} << 2;
}

void TestSshChannel::outgoingFlowControl()
{
    QFETCH(quint32, window);
    QFETCH(quint32, maxPacket);
    QFETCH(QList<int>, pieces);
    QFETCH(QList<int>, packets);
    QFETCH(int, left);
    RecordingConnection conn;
    ssh::Channel ch(&conn, 0);
    ch.opened(remoteId, window, maxPacket);
    QSignalSpy sent(&ch, &ssh::Channel::sent);
    QByteArray all;
    for (int i = 0; i < pieces.size(); ++i) {
        const QByteArray piece(pieces[i], char('a' + i));
        all += piece;
        ch.send(piece);
    }
    QByteArray out;
    const QList<QByteArray> got = conn.take();
    QCOMPARE(got.size(), packets.size());
    for (int i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].left(9), dataHeader(packets[i]));
        out += got[i].sliced(9);
    }
    QCOMPARE(ssh::TestAccess::queuedBytes(ch), left);
    QCOMPARE(sent.isEmpty(), packets.isEmpty());
    // A window adjust lets the rest out, in order.
    deliver(ch, ssh::Writer().byte(ssh::msg::ChannelWindowAdjust).uint32(0).uint32(1000).take());
    for (const QByteArray &p : conn.take())
        out += p.sliced(9);
    QCOMPARE(out, all);
    QCOMPARE(ssh::TestAccess::queuedBytes(ch), 0);
}

void TestSshChannel::incomingWindow()
{
    RecordingConnection conn;
    ssh::Channel ch(&conn, 0);
    ch.opened(remoteId, 0, 1);
    QByteArray received;
    ssh::TestAccess::onData(ch, [&](const QByteArray &d) { received += d; });
    // Topped up once half the window is used, by exactly what was used.
    const QByteArray block(ssh::Channel::maxPacket, 'x');
    const int half = int(ssh::Channel::initialWindow / 2 / ssh::Channel::maxPacket);
    for (int i = 0; i < half; ++i)
        deliver(ch, data(block));
    QVERIFY(conn.take().isEmpty());
    deliver(ch, data("y"));
    QCOMPARE(conn.take(), QList<QByteArray>{ssh::Writer()
                                               .byte(ssh::msg::ChannelWindowAdjust)
                                               .uint32(remoteId)
                                               .uint32(half * ssh::Channel::maxPacket + 1)
                                               .take()});
    QCOMPARE(received.size(), half * qsizetype(ssh::Channel::maxPacket) + 1);
    QVERIFY(conn.open);
    // More than one packet's worth at once is a breach.
    deliver(ch, data(QByteArray(ssh::Channel::maxPacket + 1, 'z')));
    QVERIFY(!conn.open);
    QCOMPARE(conn.end_.detail, QStringLiteral("Protocol error: channel data beyond the window"));
    QCOMPARE(received.size(), half * qsizetype(ssh::Channel::maxPacket) + 1);
}

void TestSshChannel::serverRequestsAndClose()
{
    RecordingConnection conn;
    ssh::Channel ch(&conn, 0);
    ch.opened(remoteId, 100, 100);
    QList<bool> replies;
    ssh::TestAccess::onRequestReply(ch, [&](bool ok) { replies.append(ok); });
    QSignalSpy closed(&ch, &ssh::Channel::closed);
    const auto request = [](bool wantReply) {
        return ssh::Writer().byte(ssh::msg::ChannelRequest).uint32(0).string("exit-status").boolean(wantReply).uint32(0).take();
    };
    deliver(ch, request(false));
    deliver(ch, ssh::Writer().byte(ssh::msg::ChannelExtendedData).uint32(0).uint32(1).string("err").take());
    deliver(ch, message(ssh::msg::ChannelEof));
    QVERIFY(conn.take().isEmpty());
    deliver(ch, request(true));
    QCOMPARE(conn.take(), QList<QByteArray>{ssh::Writer().byte(ssh::msg::ChannelFailure).uint32(remoteId).take()});
    deliver(ch, message(ssh::msg::ChannelSuccess));
    deliver(ch, message(ssh::msg::ChannelFailure));
    QCOMPARE(replies, (QList<bool>{true, false}));

    // Our EOF and CLOSE go once; the server's CLOSE then ends the channel without another.
    ch.close();
    ch.close();
    QCOMPARE(conn.take(), (QList<QByteArray>{ssh::Writer().byte(ssh::msg::ChannelEof).uint32(remoteId).take(),
                                             ssh::Writer().byte(ssh::msg::ChannelClose).uint32(remoteId).take()}));
    deliver(ch, message(ssh::msg::ChannelClose));
    QVERIFY(conn.take().isEmpty());
    QCOMPARE(closed.size(), 1);
    QVERIFY(!ch.isOpen());
}

void TestSshChannel::subsystemStream_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("failures");
    QTest::newRow("accepted") << message(ssh::msg::ChannelSuccess) << QStringList();
    QTest::newRow("refused") << message(ssh::msg::ChannelFailure)
                             << QStringList{"ChannelRequestRefused(subsystem, sftp): "
                                            "The server refused the subsystem request for sftp"};
}

// The channel as a ByteStream: the service request, its refusal and the
// channel's end as failures, the data to the receiver instead of onData.
void TestSshChannel::subsystemStream()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, failures);
    RecordingConnection conn;
    RecordingReceiver receiver;
    {
        ssh::Channel ch(&conn, 0);
        ch.opened(remoteId, 100, 100);
        bool heard = false;
        ssh::TestAccess::onData(ch, [&](const QByteArray &) { heard = true; });
        ssh::TestAccess::onRequestReply(ch, [&](bool) { heard = true; });
        ssh::ByteStream &stream = ch;
        stream.setReceiver(&receiver);
        stream.requestService("sftp");
        QCOMPARE(conn.take(), QList<QByteArray>{ssh::Writer()
                                                   .byte(ssh::msg::ChannelRequest)
                                                   .uint32(remoteId)
                                                   .string("subsystem")
                                                   .boolean(true)
                                                   .string("sftp")
                                                   .take()});
        deliver(ch, reply);
        QCOMPARE(receiver.failures, failures);
        deliver(ch, data("abc"));
        QCOMPARE(receiver.data, QByteArray("abc"));
        QVERIFY(!heard);
        ch.ended();
        QCOMPARE(receiver.failures, failures + QStringList{"ConnectionClosed: Connection closed"});
        QVERIFY(!receiver.gone);
    }
    QVERIFY(receiver.gone);
}

// INIT leaves right behind the subsystem request, in the same turn, as channel data.
void TestSshChannel::sftpStartOnTheWire()
{
    RecordingConnection conn;
    ssh::Channel ch(&conn, 0);
    ch.opened(remoteId, 1 << 20, 32768);
    sftp::SftpClient sftp(&ch);
    sftp.start();
    const QList<QByteArray> sent = conn.take();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(quint8(sent[0][0]), ssh::msg::ChannelRequest);
    QVERIFY(sent[0].contains("subsystem"));
    QCOMPARE(sent[1], dataHeader(9) + QByteArray::fromHex("000000050100000003"));
    QCOMPARE(conn.gathered, 1);
    // A refusal fails the session, said as SFTP's own error.
    QSignalSpy failed(&sftp, &sftp::SftpClient::failed);
    deliver(ch, message(ssh::msg::ChannelFailure));
    QCOMPARE(failed.size(), 1);
    QVERIFY_THROWS_EXCEPTION(SftpProtocolError, std::rethrow_exception(sftp.failure()));
    try {
        std::rethrow_exception(sftp.failure());
    } catch (const SftpProtocolError &e) {
        QCOMPARE(e.message(), QStringLiteral("SFTP protocol error: the server refused the sftp subsystem"));
    }
}

QTEST_GUILESS_MAIN(TestSshChannel)
#include "test_ssh_channel.moc"
