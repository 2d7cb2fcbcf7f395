// The packet decoder without keys, and with each cipher and MAC of the tables.
#include "fuzz_input.h"
#include "targets.h"

#include "ssh/cipher.h"
#include "base/errors.h"
#include "ssh/packet_codec.h"

namespace fuzz {

namespace {

QByteArray fixedBytes(int size, char seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + i * 7);
    return out;
}

ssh::DirectionKeys keys(const ssh::CipherMethod *c, const ssh::MacMethod *m, bool encrypt)
{
    ssh::DirectionKeys k;
    k.cipher = c->create(fixedBytes(c->keySize, 'k'), fixedBytes(c->ivSize, 'i'), encrypt);
    k.blockSize = c->blockSize;
    k.mac = m->create(fixedBytes(m->keySize, 'm'));
    k.encryptThenMac = m->encryptThenMac;
    return k;
}

// Encrypts and MACs each chunk as a sender with the same keys would, so the
// decoder gets past the MAC to the lengths and padding inside.
QByteArray sealRecords(FuzzInput &in, const ssh::CipherMethod *c, const ssh::MacMethod *m)
{
    ssh::DirectionKeys k = keys(c, m, true);
    const int block = c->blockSize;
    QByteArray out;
    for (quint32 sequence = 0; !in.atEnd(); ++sequence) {
        QByteArray plain = in.chunk();
        const int head = m->encryptThenMac ? 4 : 0;
        if (plain.size() < head + block)
            plain.resize(head + block, '\0');
        plain.resize(head + (plain.size() - head + block - 1) / block * block, '\0');
        auto *p = reinterpret_cast<quint8 *>(plain.data());
        QByteArray tag(m->tagSize, Qt::Uninitialized);
        if (m->encryptThenMac) {
            k.cipher->apply(p + 4, plain.size() - 4);
            k.mac->compute(sequence, plain, reinterpret_cast<quint8 *>(tag.data()));
        } else {
            k.mac->compute(sequence, plain, reinterpret_cast<quint8 *>(tag.data()));
            k.cipher->apply(p, plain.size());
        }
        out += plain + tag;
    }
    return out;
}

} // namespace

Outcome packetDecoder(QByteArrayView data)
{
    FuzzInput in(data);
    // bit 0: keys set; bits 1-2: cipher; bits 3-5: MAC; bit 6: sealed records.
    const quint8 mode = in.byte();
    const qsizetype piece = qsizetype(in.byte()) * 4 + 1;
    ssh::PacketDecoder decoder;
    QByteArray stream;
    if (mode & 1) {
        const auto &ciphers = ssh::cipherMethods();
        const auto &macs = ssh::macMethods();
        const ssh::CipherMethod *c = ciphers[((mode >> 1) & 3) % ciphers.size()];
        const ssh::MacMethod *m = macs[((mode >> 3) & 7) % macs.size()];
        decoder.setKeys(keys(c, m, false));
        stream = (mode & 0x40) ? sealRecords(in, c, m) : in.rest();
    } else {
        stream = in.rest();
    }
    try {
        for (qsizetype pos = 0; pos < stream.size();) {
            const qsizetype n = std::min(piece, stream.size() - pos);
            decoder.feed(QByteArrayView(stream).sliced(pos, n));
            pos += n;
            while (decoder.next()) {
            }
        }
    } catch (const Error &) {
        return Outcome::Refused;
    }
    return Outcome::Accepted;
}

} // namespace fuzz
