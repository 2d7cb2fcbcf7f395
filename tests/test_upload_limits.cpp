// What a batch makes of the server's limits and its own open-file limit.
#include "drop/upload_limits.h"

#include <QTest>

#include <limits>

// Runs uploadLimits() over a table of server limits and local open-file limits, and checks the
// write size and the number of files in flight that come out. Qt Test calls fromTheLimits() once
// for each row that fromTheLimits_data() adds. The optional has to be known to the meta-type
// system before it can serve as a column type.
Q_DECLARE_METATYPE(std::optional<sftp::SftpLimits>)

class TestUploadLimits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fromTheLimits_data();
    void fromTheLimits();
};

void TestUploadLimits::fromTheLimits_data()
{
    QTest::addColumn<std::optional<sftp::SftpLimits>>("server");
    QTest::addColumn<quint64>("localOpenFiles");
    QTest::addColumn<qsizetype>("writePiece");
    QTest::addColumn<int>("filesInFlight");
    const quint64 huge = std::numeric_limits<quint64>::max();
    // The second field stays 0 in every row, so no expectation here depends on it.
    const auto given = [](quint64 packet, quint64 write, quint64 handles) {
        return std::optional<sftp::SftpLimits>(sftp::SftpLimits{packet, 0, write, handles});
    };
    // An empty optional differs from limits that are all zero: 32 files are expected even with a
    // local limit of 20. The casts matter, as each value must have exactly its column's type.
    QTest::newRow("none given: as every server takes") << std::optional<sftp::SftpLimits>() << quint64(20)
                                                       << qsizetype(16384) << 32;
    QTest::newRow("OpenSSH's") << given(262144, 261120, 1019) << quint64(1024) << qsizetype(65536) << 256;
    // 200 - 64 = 136, which is more than half of 200; in the next row 100 - 64 = 36 would fall
    // below half, so 50 is expected.
    QTest::newRow("the local limit bounds the files") << given(0, 0, 0) << quint64(200) << qsizetype(65536) << 136;
    QTest::newRow("a small local limit: half of it") << given(0, 0, 0) << quint64(100) << qsizetype(65536) << 50;
    QTest::newRow("a tiny local limit still lets one through") << given(0, 0, 0) << quint64(1) << qsizetype(65536)
                                                                << 1;
    QTest::newRow("no local limit") << given(0, 0, 1000) << quint64(0) << qsizetype(65536) << 256;
    // Four handles are held back: 40 - 4 = 36. With a single handle the result must still be 1,
    // not zero or negative.
    QTest::newRow("the server's handles bound the files") << given(0, 0, 40) << quint64(0) << qsizetype(65536) << 36;
    // The largest quint64 must neither wrap nor turn negative on its way to the signed results.
    QTest::newRow("lying, huge") << given(huge, huge, huge) << quint64(0) << qsizetype(65536) << 256;
    QTest::newRow("one handle") << given(0, 0, 1) << quint64(0) << qsizetype(65536) << 1;
    QTest::newRow("a packet just past the header") << given(282, 0, 0) << quint64(0) << qsizetype(16384) << 256;
}

void TestUploadLimits::fromTheLimits()
{
    QFETCH(std::optional<sftp::SftpLimits>, server);
    QFETCH(quint64, localOpenFiles);
    QFETCH(qsizetype, writePiece);
    QFETCH(int, filesInFlight);
    // The 32 passed here is the count the first row expects back.
    const UploadLimits limits = uploadLimits(server, localOpenFiles, 32);
    QCOMPARE(limits.writePiece, writePiece);
    QCOMPARE(limits.filesInFlight, filesInFlight);
}

QTEST_APPLESS_MAIN(TestUploadLimits)
#include "test_upload_limits.moc"
