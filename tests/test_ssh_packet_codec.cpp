#include "ssh/cipher.h"
#include "ssh/mac.h"
#include "ssh/packet_codec.h"

#include <QTest>
#include <cstring>

using namespace ssh;

namespace {

DirectionKeys keys(const char *cipherName, const char *macName, bool encrypt)
{
    const CipherMethod *cipher = findCipher(cipherName);
    const MacMethod *mac = findMac(macName);
    DirectionKeys k;
    k.cipher = cipher->create(QByteArray(cipher->keySize, 'k'), QByteArray(cipher->ivSize, 'i'), encrypt);
    k.blockSize = cipher->blockSize;
    k.mac = mac->create(QByteArray(mac->keySize, 'm'));
    k.encryptThenMac = mac->encryptThenMac;
    return k;
}

// Payloads of awkward sizes: empty, one byte, around block and packet edges.
QList<QByteArray> payloads()
{
    QList<QByteArray> out;
    for (qsizetype size : {0, 1, 15, 16, 17, 255, 4096, 32768 + 9, 200000}) {
        QByteArray p(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            p[i] = char((i * 31 + size) & 0xFF);
        out.append(p);
    }
    return out;
}

} // namespace

class TestSshPacketCodec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTripInPieces_data();
    void roundTripInPieces();
};

void TestSshPacketCodec::roundTripInPieces_data()
{
    QTest::addColumn<QByteArray>("cipher");
    QTest::addColumn<QByteArray>("mac");
    QTest::addColumn<int>("readSize");

    for (const char *mac : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512"}) {
        for (const char *cipher : {"aes128-ctr", "aes256-cbc"}) {
            for (int readSize : {1, 7, 16384, 1 << 20}) {
                QTest::addRow("%s %s reads of %d", cipher, mac, readSize)
                    << QByteArray(cipher) << QByteArray(mac) << readSize;
            }
        }
    }
}

// Packets written by the encoder come back whole from the decoder, whatever
// the sizes in which the bytes arrive, read straight into its buffer.
void TestSshPacketCodec::roundTripInPieces()
{
    QFETCH(QByteArray, cipher);
    QFETCH(QByteArray, mac);
    QFETCH(int, readSize);

    PacketEncoder encoder;
    encoder.setKeys(keys(cipher, mac, true));
    PacketDecoder decoder;
    decoder.setKeys(keys(cipher, mac, false));

    const QList<QByteArray> sent = payloads();
    QByteArray wire;
    for (const QByteArray &p : sent)
        encoder.encode(p, wire);

    QList<QByteArray> received;
    for (qsizetype at = 0; at < wire.size();) {
        // Offer more room than arrives, as a socket read does.
        const qsizetype n = std::min<qsizetype>(readSize, wire.size() - at);
        char *into = decoder.reserve(n + 100);
        std::memcpy(into, wire.constData() + at, size_t(n));
        decoder.commit(n);
        at += n;
        while (std::optional<QByteArray> p = decoder.next())
            received.append(*p);
    }
    QCOMPARE(received, sent);
    QCOMPARE(decoder.sequence(), quint32(sent.size()));
}

QTEST_APPLESS_MAIN(TestSshPacketCodec)
#include "test_ssh_packet_codec.moc"
