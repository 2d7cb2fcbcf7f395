// The transport over an in-memory device, up to the key exchange: what a
// scripted server's first bytes do, without a socket or a subprocess.
#include "memory_device.h"
#include "ssh_access.h"

#include "base/errors.h"
#include "ssh/messages.h"
#include "ssh/packet_codec.h"
#include "ssh/transport.h"
#include "ssh/wire.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

const QByteArray serverId = "SSH-2.0-Scripted_1.0";

// A transport on a memory device, started; the device belongs to the transport.
struct Rig {
    MemoryDevice *device = new MemoryDevice;
    ssh::Transport transport{device, [](const QString &, const QString &) { return std::nullopt; }, quint64(1) << 30};
    QSignalSpy closed{&transport, &ssh::Transport::closed};

    Rig() { transport.start(); }
    // Runs the event loop until the transport has read what was pushed and written its answer.
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
};

QByteArray packets(const QList<QByteArray> &payloads)
{
    ssh::PacketEncoder encoder;
    QByteArray out;
    for (const QByteArray &p : payloads)
        encoder.encode(p, out);
    return out;
}

// A server KEXINIT offering what we offer, strict KEX if asked.
QByteArray serverKexInit(bool strict)
{
    QList<QByteArray> kex{"curve25519-sha256"};
    if (strict)
        kex.append("kex-strict-s-v00@openssh.com");
    return ssh::Writer()
        .byte(ssh::msg::KexInit)
        .raw(QByteArray(16, 'c'))
        .nameList(kex)
        .nameList({"ssh-ed25519"})
        .nameList({"aes128-ctr"})
        .nameList({"aes128-ctr"})
        .nameList({"hmac-sha2-256"})
        .nameList({"hmac-sha2-256"})
        .nameList({"none"})
        .nameList({"none"})
        .nameList({})
        .nameList({})
        .boolean(false)
        .uint32(0)
        .take();
}

QByteArray ignore() { return ssh::Writer().byte(ssh::msg::Ignore).string("x").take(); }

} // namespace

class TestSshTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void identificationAndKexInitGoFirst();
    void identificationLine_data();
    void identificationLine();
    void identificationInPieces();
    void endOfStream_data();
    void endOfStream();
    void beforeKeyExchange_data();
    void beforeKeyExchange();
};

void TestSshTransport::identificationAndKexInitGoFirst()
{
    Rig rig;
    rig.settle();
    const QByteArray line = ssh::TestAccess::clientIdentification() + "\r\n";
    QVERIFY(rig.device->written().startsWith(line));
    // Then one unencrypted packet: our KEXINIT.
    ssh::PacketDecoder decoder;
    decoder.feed(rig.device->written().sliced(line.size()));
    const std::optional<QByteArray> payload = decoder.next();
    QVERIFY(payload);
    QCOMPARE(quint8(payload->at(0)), ssh::msg::KexInit);
    QVERIFY(!decoder.next());
    QVERIFY(rig.transport.isOpen());
}

void TestSshTransport::identificationLine_data()
{
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("closeReason"); // empty: still open
    QTest::addColumn<QByteArray>("identification");

    const QString mismatch = "Protocol mismatch";
    const QString tooLong = "Server identification line too long";
    QTest::newRow("2.0, CR LF") << serverId + "\r\n" << QString() << serverId;
    QTest::newRow("2.0, LF alone") << serverId + "\n" << QString() << serverId;
    QTest::newRow("1.99") << QByteArray("SSH-1.99-Old\r\n") << QString() << QByteArray("SSH-1.99-Old");
    QTest::newRow("1.5") << QByteArray("SSH-1.5-Older\r\n") << mismatch << QByteArray();
    QTest::newRow("not SSH") << QByteArray("HELLO\r\n") << mismatch << QByteArray();
    // Other lines ahead of the identification are not skipped.
    QTest::newRow("banner line first") << "Welcome\r\n" + serverId + "\r\n" << mismatch << QByteArray();
    QTest::newRow("empty first line") << "\r\n" + serverId + "\r\n" << mismatch << QByteArray();

    const QByteArray longId = "SSH-2.0-" + QByteArray(10240 - 8, 'x');
    QTest::newRow("10240 bytes then LF") << longId + "\n" << QString() << longId;
    QTest::newRow("10241 bytes then LF") << longId + "y\n" << tooLong << QByteArray();
    QTest::newRow("10240 bytes, no LF yet") << longId << QString() << QByteArray();
    QTest::newRow("10241 bytes, no LF") << longId + "y" << tooLong << QByteArray();
}

void TestSshTransport::identificationLine()
{
    QFETCH(QByteArray, server);
    QFETCH(QString, closeReason);
    QFETCH(QByteArray, identification);
    Rig rig;
    rig.settle();
    rig.device->take();
    rig.device->push(server);
    rig.settle();
    QCOMPARE(rig.transport.isOpen(), closeReason.isEmpty());
    QCOMPARE(rig.transport.end().detail, closeReason);
    QCOMPARE(rig.closed.size(), closeReason.isEmpty() ? 0 : 1);
    QCOMPARE(ssh::TestAccess::serverIdentification(rig.transport), identification);
    // A mismatch is answered in words before the connection goes; nothing else is.
    QCOMPARE(rig.device->written(), closeReason == "Protocol mismatch" ? QByteArray("Protocol mismatch\r\n")
                                                                       : QByteArray());
}

void TestSshTransport::identificationInPieces()
{
    Rig rig;
    const QByteArray stream = serverId + "\r\n" + packets({ignore()});
    for (char c : stream) {
        rig.device->push(QByteArray(1, c));
        rig.settle();
    }
    QVERIFY(rig.transport.isOpen());
    QCOMPARE(ssh::TestAccess::serverIdentification(rig.transport), serverId);
}

void TestSshTransport::endOfStream_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::newRow("nothing sent") << QByteArray();
    QTest::newRow("half an identification") << QByteArray("SSH-2.0-Scr");
    QTest::newRow("after the identification") << serverId + "\r\n";
    QTest::newRow("mid packet") << serverId + "\r\n" + packets({serverKexInit(false)}).left(20);
}

// The stream's end shows only as a failed read, as on an unbuffered socket.
void TestSshTransport::endOfStream()
{
    QFETCH(QByteArray, before);
    Rig rig;
    if (!before.isEmpty())
        rig.device->push(before);
    rig.settle();
    QVERIFY(rig.transport.isOpen());
    rig.device->finish();
    rig.settle();
    QVERIFY(!rig.transport.isOpen());
    QCOMPARE(rig.transport.end().detail, QStringLiteral("Connection closed by the server"));
    QCOMPARE(rig.closed.size(), 1);
}

void TestSshTransport::beforeKeyExchange_data()
{
    QTest::addColumn<QList<QByteArray>>("payloads");
    QTest::addColumn<QString>("closeReason"); // empty: still open

    const QByteArray serviceAccept(1, char(ssh::msg::ServiceAccept));
    const QByteArray disconnect =
        ssh::Writer().byte(ssh::msg::Disconnect).uint32(11).string("going away").string("").take();
    QTest::newRow("IGNORE then KEXINIT") << QList<QByteArray>{ignore(), serverKexInit(false)} << QString();
    QTest::newRow("strict KEXINIT first") << QList<QByteArray>{serverKexInit(true)} << QString();
    QTest::newRow("IGNORE before a strict KEXINIT")
        << QList<QByteArray>{ignore(), serverKexInit(true)} << "Protocol error: KEXINIT was not the first packet";
    QTest::newRow("IGNORE after a strict KEXINIT")
        << QList<QByteArray>{serverKexInit(true), ignore()} << "Protocol error: unexpected message during key exchange";
    QTest::newRow("service message before KEXINIT")
        << QList<QByteArray>{serviceAccept} << "Protocol error: unexpected message before key exchange";
    QTest::newRow("NEWKEYS before any exchange")
        << QList<QByteArray>{QByteArray(1, char(ssh::msg::NewKeys))} << "Protocol error: unexpected NEWKEYS";
    QTest::newRow("two KEXINITs") << QList<QByteArray>{serverKexInit(false), serverKexInit(false)}
                                  << "Protocol error: unexpected KEXINIT";
    QTest::newRow("DISCONNECT") << QList<QByteArray>{disconnect} << "Disconnected by the server (11): going away";
    QTest::newRow("empty packet") << QList<QByteArray>{QByteArray()} << "Protocol error: empty packet";
}

// Scripted packets after the identification; the KEXINIT offers what we
// offer, so a good script leaves the exchange waiting for the server's reply.
void TestSshTransport::beforeKeyExchange()
{
    QFETCH(QList<QByteArray>, payloads);
    QFETCH(QString, closeReason);
    Rig rig;
    rig.device->push(serverId + "\r\n" + packets(payloads));
    rig.settle();
    QCOMPARE(rig.transport.end().detail, closeReason);
    QCOMPARE(rig.transport.isOpen(), closeReason.isEmpty());
    QVERIFY(!ssh::TestAccess::isReady(rig.transport));
}

QTEST_GUILESS_MAIN(TestSshTransport)
#include "test_ssh_transport.moc"
