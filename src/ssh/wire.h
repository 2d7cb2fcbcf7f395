#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// SSH binary encoding (RFC 4251 section 5).
namespace ssh {

class Writer {
public:
    Writer &byte(quint8 v);
    Writer &boolean(bool v);
    Writer &uint32(quint32 v);
    Writer &uint64(quint64 v);
    Writer &string(QByteArrayView bytes);
    // A comma-separated name-list.
    Writer &nameList(const QList<QByteArray> &names);
    // An mpint from a big-endian unsigned magnitude (leading zeros dropped,
    // a zero byte added when the top bit is set).
    Writer &mpint(QByteArrayView unsignedBigEndian);
    Writer &raw(QByteArrayView bytes);

    const QByteArray &bytes() const { return _buf; }
    QByteArray take() { return std::move(_buf); }

private:
    QByteArray _buf;
};

// Reads a payload; every read past the end throws ProtocolError.
class Reader {
public:
    explicit Reader(QByteArrayView data) : _data(data) {}

    quint8 byte();
    bool boolean();
    quint32 uint32();
    quint64 uint64();
    // Views into the reader's data: valid while that data lives.
    QByteArrayView string();
    QList<QByteArray> nameList();
    // The magnitude of a non-negative mpint, big-endian without leading zeros;
    // a negative mpint throws ProtocolError.
    QByteArrayView mpint();
    QByteArrayView raw(qsizetype n);

    bool atEnd() const { return _pos == _data.size(); }
    QByteArrayView rest() const { return _data.sliced(_pos); }

private:
    QByteArrayView _data;
    qsizetype _pos = 0;
};

} // namespace ssh
