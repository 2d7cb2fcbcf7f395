#include "ssh/wire.h"

#include "base/errors.h"

#include <QtEndian>

namespace ssh {

Writer &Writer::byte(quint8 v)
{
    _buf.append(char(v));
    return *this;
}

Writer &Writer::boolean(bool v)
{
    return byte(v ? 1 : 0);
}

Writer &Writer::uint32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    _buf.append(b, 4);
    return *this;
}

Writer &Writer::uint64(quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    _buf.append(b, 8);
    return *this;
}

Writer &Writer::string(QByteArrayView bytes)
{
    uint32(quint32(bytes.size()));
    _buf.append(bytes);
    return *this;
}

Writer &Writer::nameList(const QList<QByteArray> &names)
{
    return string(names.join(','));
}

Writer &Writer::mpint(QByteArrayView magnitude)
{
    qsizetype skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0)
        ++skip;
    magnitude = magnitude.sliced(skip);
    const bool pad = !magnitude.isEmpty() && (quint8(magnitude[0]) & 0x80);
    uint32(quint32(magnitude.size() + (pad ? 1 : 0)));
    if (pad)
        _buf.append('\0');
    _buf.append(magnitude);
    return *this;
}

Writer &Writer::raw(QByteArrayView bytes)
{
    _buf.append(bytes);
    return *this;
}

QByteArrayView Reader::raw(qsizetype n)
{
    if (n < 0 || n > _data.size() - _pos)
        throw ProtocolError(QStringLiteral("truncated packet"));
    const QByteArrayView out = _data.sliced(_pos, n);
    _pos += n;
    return out;
}

quint8 Reader::byte()
{
    return quint8(raw(1)[0]);
}

bool Reader::boolean()
{
    return byte() != 0;
}

quint32 Reader::uint32()
{
    return qFromBigEndian<quint32>(raw(4).data());
}

quint64 Reader::uint64()
{
    return qFromBigEndian<quint64>(raw(8).data());
}

QByteArrayView Reader::string()
{
    const quint32 length = uint32();
    // Checked against what is left before anything is sliced or allocated.
    if (length > quint64(_data.size() - _pos))
        throw ProtocolError(QStringLiteral("string length exceeds packet"));
    return raw(qsizetype(length));
}

QList<QByteArray> Reader::nameList()
{
    const QByteArrayView text = string();
    QList<QByteArray> names;
    if (text.isEmpty())
        return names;
    names = text.toByteArray().split(',');
    // RFC 4251 section 5: a name MUST have a non-zero length.
    for (const QByteArray &name : std::as_const(names)) {
        if (name.isEmpty())
            throw ProtocolError(QStringLiteral("empty name in name-list"));
    }
    return names;
}

QByteArrayView Reader::mpint()
{
    QByteArrayView v = string();
    if (!v.isEmpty() && (quint8(v[0]) & 0x80))
        throw ProtocolError(QStringLiteral("negative mpint"));
    // Tolerate redundant leading zeros, as OpenSSH does.
    qsizetype skip = 0;
    while (skip < v.size() && v[skip] == 0)
        ++skip;
    return v.sliced(skip);
}

} // namespace ssh
