// The SFTP client over an in-memory byte stream with a scripted server: reply
// matching, framing and session failures, with no SSH underneath.
#include "base/errors.h"
#include "sftp/sftp_client.h"
#include "ssh/wire.h"

#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>
#include <memory>

namespace {

// The client's end of the stream; the test plays the server.
class ScriptedStream : public ssh::ByteStream {
public:
    ~ScriptedStream()
    {
        if (receiver)
            receiver->streamGone();
    }
    void write(QByteArray bytes) override
    {
        events.append("bytes");
        out.append(bytes);
    }
    void requestService(const QByteArray &name) override { events.append("service " + name); }
    void setReceiver(ssh::ByteStreamReceiver *r) override { receiver = r; }

    void push(const QByteArray &bytes) { receiver->streamData(bytes); }
    // The client's packets so far, each without its length; taken off the output.
    QList<QByteArray> takePackets()
    {
        QList<QByteArray> packets;
        while (out.size() >= 4) {
            const quint32 n = qFromBigEndian<quint32>(out.constData());
            packets.append(out.mid(4, n));
            out.remove(0, 4 + n);
        }
        return packets;
    }

    ssh::ByteStreamReceiver *receiver = nullptr;
    QByteArray out;
    QList<QByteArray> events;
};

QByteArray framed(const QByteArray &body)
{
    return ssh::Writer().uint32(quint32(body.size())).raw(body).take();
}
QByteArray version(quint32 v) { return framed(ssh::Writer().byte(sftp::Version).uint32(v).take()); }
QByteArray status(quint32 id, quint32 code)
{
    return framed(ssh::Writer().byte(sftp::Status).uint32(id).uint32(code).string("m").string("").take());
}
QByteArray handle(quint32 id, const QByteArray &h)
{
    return framed(ssh::Writer().byte(sftp::Handle).uint32(id).string(h).take());
}

// The outcome of one operation, filled in as its task completes.
struct Outcome {
    bool done = false;
    QByteArray value;
    std::exception_ptr error;

    QString message() const
    {
        try {
            std::rethrow_exception(error);
        } catch (const Error &e) {
            return e.message();
        } catch (...) {
            return "not an Error";
        }
    }
};

template<typename T>
QCoro::Task<> track(QCoro::Task<T> task, std::shared_ptr<Outcome> o)
{
    try {
        if constexpr (std::is_same_v<T, QByteArray>) {
            o->value = co_await std::move(task);
        } else if constexpr (std::is_same_v<T, sftp::SftpReply>) {
            const sftp::SftpReply r = co_await std::move(task);
            o->value = char(r.type) + r.body;
        } else {
            co_await std::move(task);
        }
    } catch (...) {
        o->error = std::current_exception();
    }
    o->done = true;
}

QCoro::Task<sftp::SftpReply> awaitReply(Pending<sftp::SftpReply> p) { co_return co_await p; }

struct Rig {
    ScriptedStream stream;
    std::unique_ptr<sftp::SftpClient> sftp = std::make_unique<sftp::SftpClient>(&stream);
    std::vector<QCoro::Task<>> tasks;

    template<typename T>
    std::shared_ptr<Outcome> run(QCoro::Task<T> task)
    {
        auto o = std::make_shared<Outcome>();
        tasks.push_back(track(std::move(task), o));
        return o;
    }
    void started()
    {
        sftp->start();
        stream.push(version(3));
        stream.takePackets();
    }
};

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

quint32 idOf(const QByteArray &packet) { return qFromBigEndian<quint32>(packet.constData() + 1); }

} // namespace

class TestSftpClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startAsksForTheServiceThenInit();
    void requestsWaitForVersion();
    void limitsAskedAheadOfTheRest_data();
    void limitsAskedAheadOfTheRest();
    void repliesMatchedById_data();
    void repliesMatchedById();
    void sessionFailures_data();
    void sessionFailures();
    void deadlines_data();
    void deadlines();
    void badListing_data();
    void badListing();
    void readDirectoryStreams();
    void readDirectoryAhead();
    void listingLimit();
    void handleLength_data();
    void handleLength();
    void streamLifetime();
};

void TestSftpClient::startAsksForTheServiceThenInit()
{
    Rig rig;
    rig.sftp->start();
    // INIT follows the request in the same turn, before any reply.
    QCOMPARE(rig.stream.events, (QList<QByteArray>{"service sftp", "bytes"}));
    QCOMPARE(rig.stream.out, QByteArray::fromHex("000000050100000003"));
}

void TestSftpClient::requestsWaitForVersion()
{
    Rig rig;
    rig.sftp->start();
    rig.stream.takePackets();
    auto opened = rig.run(rig.sftp->open("/a", sftp::OpenWrite));
    Pending<sftp::SftpReply> w = rig.sftp->write("h", 7, "data");
    QVERIFY(rig.stream.out.isEmpty());
    rig.stream.push(version(3));
    const QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(quint8(sent[0][0]), sftp::Open);
    QCOMPARE(idOf(sent[0]), 0u);
    // WRITE: handle, offset, then the data string.
    QCOMPARE(sent[1], QByteArray::fromHex("0600000001") + ssh::Writer().string("h").uint64(7).string("data").bytes());
    QVERIFY(!opened->done);
}

void TestSftpClient::limitsAskedAheadOfTheRest_data()
{
    QTest::addColumn<QByteArray>("reply"); // to the limits request, after its id
    QTest::addColumn<QByteArray>("limits"); // the four values as given; empty: none
    const QByteArray values = ssh::Writer().uint64(262144).uint64(261120).uint64(1).uint64(~0ull).take();
    QTest::newRow("answered") << QByteArray(1, char(sftp::ExtendedReply)) + values << values;
    QTest::newRow("answered short") << QByteArray(1, char(sftp::ExtendedReply)) + values.left(30) << QByteArray();
    QTest::newRow("refused") << ssh::Writer().byte(sftp::Status).uint32(8).string("no").string("").take()
                             << QByteArray();
}

// Named in VERSION, the limits are asked before whatever waited for it, so
// their answer comes before the first file's; however the answer falls, the
// session goes on.
void TestSftpClient::limitsAskedAheadOfTheRest()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, limits);
    Rig rig;
    rig.sftp->start();
    rig.stream.takePackets();
    auto opened = rig.run(rig.sftp->open("/a", sftp::OpenWrite));
    std::optional<sftp::SftpLimits> got;
    bool known = false;
    rig.tasks.push_back([](sftp::SftpClient &c, std::optional<sftp::SftpLimits> &got, bool &known) -> QCoro::Task<> {
        got = co_await c.limits();
        known = true;
    }(*rig.sftp, got, known));
    rig.stream.push(framed(ssh::Writer().byte(sftp::Version).uint32(3).string("limits@openssh.com").string("1").take()));
    const QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].mid(5), ssh::Writer().string("limits@openssh.com").bytes());
    QCOMPARE(quint8(sent[0][0]), sftp::Extended);
    QCOMPARE(quint8(sent[1][0]), sftp::Open);
    rig.stream.push(framed(reply.left(1) + ssh::Writer().uint32(idOf(sent[0])).bytes() + reply.mid(1)));
    settle();
    QVERIFY(known);
    QCOMPARE(got.has_value(), !limits.isEmpty());
    if (got) {
        const QByteArray values = ssh::Writer()
                                      .uint64(got->maxPacketLength)
                                      .uint64(got->maxReadLength)
                                      .uint64(got->maxWriteLength)
                                      .uint64(got->maxOpenHandles)
                                      .take();
        QCOMPARE(values, limits);
    }
    QVERIFY(!rig.sftp->failure());
    rig.stream.push(handle(idOf(sent[1]), "H"));
    settle();
    QCOMPARE(opened->value, QByteArray("H"));
}

void TestSftpClient::repliesMatchedById_data()
{
    QTest::addColumn<int>("piece"); // bytes per push; 0: all replies in one push
    QTest::newRow("one reply per push") << -1;
    QTest::newRow("all replies in one push") << 0;
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("pieces of 7") << 7;
}

void TestSftpClient::repliesMatchedById()
{
    QFETCH(int, piece);
    Rig rig;
    rig.started();
    auto a = rig.run(rig.sftp->open("/a", sftp::OpenRead));
    auto made = rig.run(rig.sftp->makeDirectory("/d"));
    auto w = rig.run(awaitReply(rig.sftp->write("h", 0, QByteArray(100, 'x'))));
    auto b = rig.run(rig.sftp->open("/b", sftp::OpenRead));
    const QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(idOf(sent[i]), quint32(i));

    // Answered last to first.
    const QList<QByteArray> replies{handle(3, "B"), status(2, sftp::Ok), status(1, sftp::Ok), handle(0, "A")};
    if (piece < 0) {
        for (const QByteArray &r : replies)
            rig.stream.push(r);
    } else {
        const QByteArray all = replies.join();
        const int step = piece ? piece : int(all.size());
        for (qsizetype pos = 0; pos < all.size(); pos += step)
            rig.stream.push(all.mid(pos, step));
    }
    settle();
    QVERIFY(a->done && b->done && made->done);
    QVERIFY(!a->error && !b->error && !made->error);
    QCOMPARE(a->value, QByteArray("A"));
    QCOMPARE(b->value, QByteArray("B"));
    QVERIFY(!rig.sftp->failure());
    QVERIFY(w->done && !w->error);
    QCOMPARE(quint8(w->value[0]), sftp::Status);
}

void TestSftpClient::sessionFailures_data()
{
    QTest::addColumn<QByteArray>("server"); // after the requests are out; empty: the stream fails
    QTest::addColumn<bool>("versionFirst");
    QTest::addColumn<QString>("message");

    QTest::newRow("VERSION 4") << version(4) << false << "SFTP protocol error: Version mismatch: 4";
    QTest::newRow("no VERSION first") << status(0, 0) << false << "SFTP protocol error: Unexpected reply";
    QTest::newRow("reply to an id never sent") << status(99, 0) << true
                                               << "SFTP protocol error: reply to an unknown request";
    QTest::newRow("good reply, then one to an unknown id") << handle(0, "A") + status(42, 0) << true
                                                           << "SFTP protocol error: reply to an unknown request";
    QTest::newRow("zero length") << QByteArray(4, '\0') << true << "SFTP protocol error: bad packet length";
    QTest::newRow("length past 1 MiB") << QByteArray::fromHex("00100001") << true
                                       << "SFTP protocol error: bad packet length";
    QTest::newRow("stream fails") << QByteArray() << true << "Connection closed";
}

// One fault fails every outstanding request at once with the same error,
// and every later request too.
void TestSftpClient::sessionFailures()
{
    QFETCH(QByteArray, server);
    QFETCH(bool, versionFirst);
    QFETCH(QString, message);
    Rig rig;
    rig.sftp->start();
    if (versionFirst)
        rig.stream.push(version(3));
    QSignalSpy failed(rig.sftp.get(), &sftp::SftpClient::failed);
    QList<std::shared_ptr<Outcome>> outcomes{rig.run(rig.sftp->open("/a", sftp::OpenRead)),
                                            rig.run(rig.sftp->makeDirectory("/d")),
                                            rig.run(rig.sftp->close("h")),
                                            rig.run(awaitReply(rig.sftp->write("h", 0, "data")))};
    if (server.isEmpty())
        rig.stream.receiver->streamFailed(std::make_exception_ptr(ConnectionClosed({ConnectionEnd::ClosedHere, "Connection closed"})));
    else
        rig.stream.push(server);
    settle();
    QCOMPARE(failed.size(), 1);
    QVERIFY(rig.sftp->failure());
    // The first request may have been answered before the fault.
    for (qsizetype i = server.startsWith(handle(0, "A")) ? 1 : 0; i < outcomes.size(); ++i) {
        QVERIFY2(outcomes[i]->done, qPrintable(QString::number(i)));
        QCOMPARE(outcomes[i]->message(), message);
    }
    auto later = rig.run(rig.sftp->makeDirectory("/e"));
    settle();
    QVERIFY(later->done);
    QCOMPARE(later->message(), message);
    // A second fault changes nothing.
    rig.stream.receiver->streamFailed(std::make_exception_ptr(ConnectionClosed({ConnectionEnd::ClosedByServer, "other"})));
    QCOMPARE(failed.size(), 1);
}

void TestSftpClient::deadlines_data()
{
    QTest::addColumn<bool>("answersVersion");
    QTest::addColumn<QString>("message");
    QTest::newRow("no VERSION") << false << "SFTP protocol error: the server did not start the sftp subsystem in time";
    QTest::newRow("no answer") << true << "The server stopped answering";
}

// A silent server fails the session once its deadline passes, however the
// outstanding requests stand.
void TestSftpClient::deadlines()
{
    QFETCH(bool, answersVersion);
    QFETCH(QString, message);
    ScriptedStream stream;
    sftp::SftpClient sftp(&stream, std::chrono::milliseconds(50));
    sftp.setStallTimeout(std::chrono::milliseconds(50));
    QSignalSpy failed(&sftp, &sftp::SftpClient::failed);
    sftp.start();
    if (answersVersion)
        stream.push(version(3));
    auto o = std::make_shared<Outcome>();
    QCoro::Task<> t = track(sftp.makeDirectory("/d"), o);
    QTRY_VERIFY(o->done);
    QCOMPARE(o->message(), message);
    QCOMPARE(failed.size(), 1);
}

void TestSftpClient::badListing_data()
{
    QTest::addColumn<QByteArray>("nameBody"); // NAME reply after the id
    QTest::addColumn<QString>("message");
    const QByteArray entry = ssh::Writer().string("f").string("-rw f").uint32(0).take();
    QTest::newRow("count past the entries") << ssh::Writer().uint32(2).raw(entry).take()
                                            << "SFTP protocol error: malformed NAME reply";
    QTest::newRow("attributes cut short") << ssh::Writer().uint32(1).string("f").string("l").uint32(1).take()
                                          << "SFTP protocol error: malformed NAME reply";
    // No reply can hold as many entries as that: the count is refused before any is read.
    QTest::newRow("count past the limit") << ssh::Writer().uint32(1000001).raw(entry).take()
                                          << "SFTP protocol error: malformed NAME reply";
    // What one entry may hold: past it the reply is a server making us hold its bytes.
    QTest::newRow("name past 4 KiB") << ssh::Writer().uint32(1).string(QByteArray(4097, 'n')).string("l").uint32(0).take()
                                     << "SFTP protocol error: file name too long";
    QTest::newRow("long name past 8 KiB")
        << ssh::Writer().uint32(1).string("f").string(QByteArray(8193, 'l')).uint32(0).take()
        << "SFTP protocol error: long name too long";
    auto extended = [](quint32 pairs, qsizetype dataSize) {
        ssh::Writer w;
        w.uint32(1).string("f").string("l").uint32(0x80000000).uint32(pairs);
        for (quint32 i = 0; i < pairs; ++i)
            w.string("").string(QByteArray(dataSize, 'd'));
        return w.take();
    };
    QTest::newRow("257 extended pairs") << extended(257, 0) << "SFTP protocol error: too many extended attributes";
    QTest::newRow("130000 empty extended pairs") << extended(130000, 0)
                                                 << "SFTP protocol error: too many extended attributes";
    QTest::newRow("extended pairs past 64 KiB") << extended(2, 32 * 1024)
                                                << "SFTP protocol error: extended attributes too long";
}

// A NAME reply that cannot be read fails the listing and gives the handle back.
void TestSftpClient::badListing()
{
    QFETCH(QByteArray, nameBody);
    QFETCH(QString, message);
    Rig rig;
    rig.started();
    auto listing = rig.run(rig.sftp->listDirectory("/d"));
    rig.stream.push(handle(0, "D"));
    settle();
    QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(quint8(sent[1][0]), sftp::ReadDir);
    rig.stream.push(framed(ssh::Writer().byte(sftp::Name).uint32(1).raw(nameBody).take()));
    settle();
    QVERIFY(listing->done);
    QCOMPARE(listing->message(), message);
    sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0], ssh::Writer().byte(sftp::Close).uint32(2).string("D").bytes());
    // The session itself stays usable.
    QVERIFY(!rig.sftp->failure());
}

// Entries at the bounds pass; each reply's entries are handed on as it
// arrives, and the reader that has enough stops the listing there.
void TestSftpClient::readDirectoryStreams()
{
    Rig rig;
    rig.started();
    QStringList seen;
    bool stop = false;
    auto read = rig.run(rig.sftp->readDirectory("/d", [&](sftp::SftpEntry &&e) {
        seen.append(e.name.left(8) + u':' + QString::number(e.name.size()));
        return !stop;
    }));
    rig.stream.push(handle(0, "D"));
    settle();
    QCOMPARE(rig.stream.takePackets().size(), 2); // OPENDIR, then READDIR with id 1
    ssh::Writer first;
    first.uint32(2)
        .string(QByteArray(4096, 'a')).string(QByteArray(8192, 'l')).uint32(0)
        .string("b").string("").uint32(0x80000000).uint32(256);
    for (int i = 0; i < 256; ++i)
        first.string("").string(i == 0 ? QByteArray(64 * 1024 - 256 * 8, 'd') : QByteArray());
    rig.stream.push(framed(ssh::Writer().byte(sftp::Name).uint32(1).raw(first.bytes()).take()));
    settle();
    QCOMPARE(seen, (QStringList{"aaaaaaaa:4096", "b:1"}));
    QVERIFY(!read->done);
    QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0], ssh::Writer().byte(sftp::ReadDir).uint32(2).string("D").bytes());

    // The reader stops at the first entry of the next reply; the rest is not read.
    stop = true;
    rig.stream.push(framed(ssh::Writer().byte(sftp::Name).uint32(2).uint32(2)
                               .string("c").string("").uint32(0).string("d").string("").uint32(0).take()));
    settle();
    QVERIFY(read->done);
    QVERIFY(!read->error);
    QCOMPARE(seen.size(), 3);
    sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0], ssh::Writer().byte(sftp::Close).uint32(3).string("D").bytes());
    QVERIFY(!rig.sftp->failure());
}

// With READDIRs asked ahead, the next is out before the last one's reply:
// replies in any order are read in the order asked, each entry once; the
// end shows with the first EOF, and the replies still out are harmless.
void TestSftpClient::readDirectoryAhead()
{
    Rig rig;
    rig.started();
    QStringList seen;
    auto read = rig.run(rig.sftp->readDirectory("/d", [&](sftp::SftpEntry &&e) {
        seen.append(e.name);
        return true;
    }, 2));
    rig.stream.push(handle(0, "D"));
    settle();
    QList<QByteArray> sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 3); // OPENDIR, then READDIR 1 and 2 at once
    QCOMPARE(sent[1], ssh::Writer().byte(sftp::ReadDir).uint32(1).string("D").bytes());
    QCOMPARE(sent[2], ssh::Writer().byte(sftp::ReadDir).uint32(2).string("D").bytes());
    const auto names = [](quint32 id, QStringList list) {
        ssh::Writer w;
        w.byte(sftp::Name).uint32(id).uint32(quint32(list.size()));
        for (const QString &n : list)
            w.string(n.toUtf8()).string("").uint32(0);
        return framed(w.take());
    };
    // The second answered first: held until the first is read.
    rig.stream.push(names(2, {"c", "d"}));
    settle();
    QVERIFY(seen.isEmpty());
    QVERIFY(rig.stream.takePackets().isEmpty());
    rig.stream.push(names(1, {"a", "b"}));
    settle();
    QCOMPARE(seen, (QStringList{"a", "b", "c", "d"}));
    sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 2); // READDIR 3 and 4, one for each reply read
    QVERIFY(!read->done);
    rig.stream.push(framed(ssh::Writer().byte(sftp::Status).uint32(3).uint32(sftp::Eof).string("").string("").take()));
    settle();
    QVERIFY(read->done);
    QVERIFY(!read->error);
    sent = rig.stream.takePackets();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0], ssh::Writer().byte(sftp::Close).uint32(5).string("D").bytes());
    // The one still out answers too, and changes nothing.
    rig.stream.push(framed(ssh::Writer().byte(sftp::Status).uint32(4).uint32(sftp::Eof).string("").string("").take()));
    settle();
    QCOMPARE(seen.size(), 4);
    QVERIFY(!rig.sftp->failure());
}

// A listing of more entries than the limit, however they are spread over replies, is refused.
void TestSftpClient::listingLimit()
{
    Rig rig;
    rig.started();
    auto listing = rig.run(rig.sftp->listDirectory("/d"));
    rig.stream.push(handle(0, "D"));
    settle();
    rig.stream.takePackets();
    // 80,000 entries of 13 bytes fit a reply; the thirteenth reply passes 1,000,000.
    ssh::Writer many;
    many.uint32(80000);
    for (int i = 0; i < 80000; ++i)
        many.string("f").string("").uint32(0);
    for (quint32 id = 1; !listing->done && id <= 13; ++id) {
        rig.stream.push(framed(ssh::Writer().byte(sftp::Name).uint32(id).raw(many.bytes()).take()));
        settle();
        QCOMPARE(listing->done, id == 13);
    }
    QCOMPARE(listing->message(), QStringLiteral("SFTP protocol error: directory listing too long"));
    QVERIFY(!rig.sftp->failure());
}

void TestSftpClient::handleLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("message"); // empty: taken
    QTest::newRow("256 bytes") << 256 << QString();
    QTest::newRow("257 bytes") << 257 << "SFTP protocol error: handle too long";
    QTest::newRow("1 MB") << 1000000 << "SFTP protocol error: handle too long";
}

// Version 3 allows handles of 256 bytes; a longer one would go out again with every WRITE.
void TestSftpClient::handleLength()
{
    QFETCH(int, length);
    QFETCH(QString, message);
    Rig rig;
    rig.started();
    auto opened = rig.run(rig.sftp->open("/f", sftp::OpenWrite));
    rig.stream.push(handle(0, QByteArray(length, 'h')));
    settle();
    QVERIFY(opened->done);
    if (message.isEmpty()) {
        QVERIFY(!opened->error);
        QCOMPARE(opened->value.size(), length);
    } else {
        QCOMPARE(opened->message(), message);
    }
}

void TestSftpClient::streamLifetime()
{
    // The client lets go of the stream when it goes first...
    {
        ScriptedStream stream;
        {
            sftp::SftpClient sftp(&stream);
            QVERIFY(stream.receiver);
        }
        QVERIFY(!stream.receiver);
    }
    // ...and stops using it when the stream goes first.
    auto stream = std::make_unique<ScriptedStream>();
    sftp::SftpClient sftp(stream.get());
    sftp.start();
    stream.reset();
    auto o = std::make_shared<Outcome>();
    QCoro::Task<> t = track(awaitReply(sftp.write("h", 0, "data")), o);
    settle();
    QVERIFY(o->done);
    QVERIFY_THROWS_EXCEPTION(ConnectionClosed, std::rethrow_exception(o->error));
    QCOMPARE(o->message(), QStringLiteral("Connection closed"));
}

QTEST_GUILESS_MAIN(TestSftpClient)
#include "test_sftp_client.moc"
