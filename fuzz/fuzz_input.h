#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtEndian>

// Splits a fuzz input into a selector byte and length-prefixed chunks
// (2 bytes big-endian each); a short or missing prefix takes what is left.
class FuzzInput {
public:
    explicit FuzzInput(QByteArrayView data) : _data(data) {}

    bool atEnd() const { return _pos >= _data.size(); }
    quint8 byte()
    {
        return atEnd() ? 0 : quint8(_data[_pos++]);
    }
    QByteArray chunk()
    {
        if (_data.size() - _pos < 2)
            return rest();
        const quint16 n = qFromBigEndian<quint16>(_data.data() + _pos);
        _pos += 2;
        const qsizetype take = std::min<qsizetype>(n, _data.size() - _pos);
        QByteArray out = _data.sliced(_pos, take).toByteArray();
        _pos += take;
        return out;
    }
    QByteArray rest()
    {
        QByteArray out = _data.sliced(std::min(_pos, _data.size())).toByteArray();
        _pos = _data.size();
        return out;
    }

private:
    QByteArrayView _data;
    qsizetype _pos = 0;
};
