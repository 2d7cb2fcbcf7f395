#pragma once

#include "cipher.h"
#include "mac.h"

#include <QByteArray>
#include <memory>
#include <optional>
#include <span>

// The binary packet protocol (RFC 4253 section 6) for one direction each way:
// framing, padding, encryption, MAC and sequence numbers.
namespace ssh {

inline constexpr quint32 maxPacketLength = 256 * 1024;

struct DirectionKeys {
    std::unique_ptr<Cipher> cipher;
    int blockSize = 8;
    std::unique_ptr<Mac> mac;
    bool encryptThenMac = false;
};

class PacketEncoder {
public:
    // Appends the wire form of one packet carrying payload to out.
    void encode(QByteArrayView payload, QByteArray &out) { encode(std::span(&payload, 1), out); }
    // The same for a payload given in pieces, copied once, straight into out.
    void encode(std::span<const QByteArrayView> payload, QByteArray &out);
    void setKeys(DirectionKeys keys) { _keys = std::move(keys); }
    void resetSequence() { _sequence = 0; }
    quint32 sequence() const { return _sequence; }

private:
    DirectionKeys _keys;
    quint32 _sequence = 0;
};

class PacketDecoder {
public:
    // Appends received bytes.
    void feed(QByteArrayView bytes) { _buffer.append(bytes); }
    // Room for up to n bytes at the end of the input, to read into directly;
    // commit() then says how many arrived (a failed read's -1 counts as none).
    char *reserve(qsizetype n);
    void commit(qsizetype n);
    // The next whole packet's payload, or nothing until more bytes arrive.
    // Throws ProtocolError on a bad length, padding or MAC.
    std::optional<QByteArray> next();
    void setKeys(DirectionKeys keys);
    void resetSequence() { _sequence = 0; }
    // The sequence number the next packet will have.
    quint32 sequence() const { return _sequence; }

private:
    void compact();

    DirectionKeys _keys;
    QByteArray _buffer;
    qsizetype _start = 0;         // first unconsumed byte
    qsizetype _reserved = 0;      // bytes of _buffer handed out by reserve()
    qsizetype _decrypted = 0;     // bytes of the current packet already decrypted (non-EtM)
    quint32 _packetLength = 0;    // known once _decrypted > 0 (or the length is read, EtM)
    bool _haveLength = false;
    quint32 _sequence = 0;
};

} // namespace ssh
