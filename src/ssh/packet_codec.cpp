#include "packet_codec.h"

#include "base/errors.h"
#include "random.h"

#include <QtEndian>

#include <algorithm>

namespace ssh {

namespace {

constexpr int minPadding = 4;

void putUint32(quint8 *p, quint32 v)
{
    qToBigEndian(v, p);
}

quint32 getUint32(const char *p)
{
    return qFromBigEndian<quint32>(p);
}

} // namespace

void PacketEncoder::encode(std::span<const QByteArrayView> parts, QByteArray &out)
{
    qsizetype payloadSize = 0;
    for (QByteArrayView part : parts)
        payloadSize += part.size();
    const int block = std::max(_keys.blockSize, 8);
    const bool etm = _keys.encryptThenMac;
    // EtM leaves the length field out of the aligned, encrypted part.
    const qsizetype aligned = (etm ? 1 : 5) + payloadSize;
    int padding = int(block - aligned % block);
    if (padding < minPadding)
        padding += block;
    const quint32 packetLength = quint32(1 + payloadSize + padding);
    const int tagSize = _keys.mac ? _keys.mac->tagSize() : 0;

    const qsizetype begin = out.size();
    out.resize(begin + 4 + packetLength + tagSize);
    auto *p = reinterpret_cast<quint8 *>(out.data()) + begin;
    putUint32(p, packetLength);
    p[4] = quint8(padding);
    quint8 *cursor = p + 5;
    for (QByteArrayView part : parts) {
        if (!part.isEmpty())
            std::memcpy(cursor, part.data(), part.size());
        cursor += part.size();
    }
    fillPadding(cursor, padding);

    quint8 *tag = p + 4 + packetLength;
    const QByteArrayView whole(p, 4 + packetLength);
    if (etm) {
        if (_keys.cipher)
            _keys.cipher->apply(p + 4, packetLength);
        _keys.mac->compute(_sequence, whole, tag);
    } else {
        if (_keys.mac)
            _keys.mac->compute(_sequence, whole, tag);
        if (_keys.cipher)
            _keys.cipher->apply(p, 4 + packetLength);
    }
    ++_sequence;
}

void PacketDecoder::setKeys(DirectionKeys keys)
{
    _keys = std::move(keys);
}

char *PacketDecoder::reserve(qsizetype n)
{
    const qsizetype used = _buffer.size();
    _buffer.resize(used + n);
    _reserved = n;
    return _buffer.data() + used;
}

void PacketDecoder::commit(qsizetype n)
{
    _buffer.resize(_buffer.size() - _reserved + std::clamp<qsizetype>(n, 0, _reserved));
    _reserved = 0;
}

void PacketDecoder::compact()
{
    if (_start > 0 && (_start == _buffer.size() || _start > 64 * 1024)) {
        _buffer.remove(0, _start);
        _start = 0;
    }
}

std::optional<QByteArray> PacketDecoder::next()
{
    const int block = std::max(_keys.blockSize, 8);
    const bool etm = _keys.encryptThenMac;
    const int tagSize = _keys.mac ? _keys.mac->tagSize() : 0;
    auto *base = reinterpret_cast<quint8 *>(_buffer.data()) + _start;
    const qsizetype available = _buffer.size() - _start;

    if (!_haveLength) {
        if (etm) {
            if (available < 4)
                return std::nullopt;
            _packetLength = getUint32(reinterpret_cast<const char *>(base));
            if (_packetLength % block != 0)
                throw ProtocolError(QStringLiteral("packet length not a multiple of the block size"));
        } else {
            if (available < block)
                return std::nullopt;
            // Without EtM the length is only known after decrypting the first block.
            if (_keys.cipher)
                _keys.cipher->apply(base, block);
            _decrypted = block;
            _packetLength = getUint32(reinterpret_cast<const char *>(base));
            if ((_packetLength + 4) % block != 0)
                throw ProtocolError(QStringLiteral("packet length not a multiple of the block size"));
        }
        if (_packetLength > maxPacketLength || _packetLength < quint32(1 + minPadding))
            throw ProtocolError(QStringLiteral("bad packet length"));
        _haveLength = true;
    }

    const qsizetype total = 4 + qsizetype(_packetLength) + tagSize;
    if (available < total)
        return std::nullopt;

    const QByteArrayView whole(base, 4 + _packetLength);
    const QByteArrayView tag(base + 4 + _packetLength, tagSize);
    if (etm) {
        if (!_keys.mac->verify(_sequence, whole, tag))
            throw ProtocolError(QStringLiteral("MAC mismatch"));
        if (_keys.cipher)
            _keys.cipher->apply(base + 4, _packetLength);
    } else {
        if (_keys.cipher)
            _keys.cipher->apply(base + _decrypted, 4 + _packetLength - _decrypted);
        if (_keys.mac && !_keys.mac->verify(_sequence, whole, tag))
            throw ProtocolError(QStringLiteral("MAC mismatch"));
    }

    const quint8 padding = base[4];
    if (padding < minPadding || quint32(padding) + 1 > _packetLength)
        throw ProtocolError(QStringLiteral("bad padding length"));
    QByteArray payload(reinterpret_cast<const char *>(base + 5), _packetLength - 1 - padding);

    _start += total;
    _haveLength = false;
    _decrypted = 0;
    ++_sequence;
    compact();
    return payload;
}

} // namespace ssh
