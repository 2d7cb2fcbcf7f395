#pragma once

#include <QByteArray>
#include <QIODevice>
#include <cstring>

// An unbuffered device whose reads return the bytes pushed into it and whose
// writes are dropped, so the transport can be driven without a network.
class FeedDevice : public QIODevice {
public:
    FeedDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    // Appends bytes and tells the reader at once, as a socket's readyRead would.
    void push(QByteArrayView bytes)
    {
        _in.append(bytes.data(), bytes.size());
        Q_EMIT readyRead();
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _in.size() - _pos; }
    qint64 written() const { return _written; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, _in.size() - _pos);
        if (n <= 0)
            return 0;
        memcpy(data, _in.constData() + _pos, size_t(n));
        _pos += n;
        if (_pos == _in.size()) {
            _in.clear();
            _pos = 0;
        }
        return n;
    }
    qint64 writeData(const char *, qint64 size) override
    {
        _written += size;
        return size;
    }

private:
    QByteArray _in;
    qsizetype _pos = 0;
    qint64 _written = 0;
};
