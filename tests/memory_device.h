#pragma once

#include <QByteArray>
#include <QIODevice>
#include <cstring>

// An unbuffered in-memory device standing in for a socket: the test pushes
// the peer's bytes, reads what the code under test wrote, and ends the
// stream. Like an unbuffered socket, it tells the reader with readyRead from
// the event loop, and a read after the end fails.
class MemoryDevice : public QIODevice {
public:
    MemoryDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }

    void push(QByteArrayView bytes)
    {
        _in.append(bytes.data(), bytes.size());
        announce();
    }
    // The peer ends the stream.
    void finish()
    {
        _ended = true;
        announce();
    }
    // Everything written so far; take() empties it.
    const QByteArray &written() const { return _out; }
    QByteArray take() { return std::exchange(_out, {}); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _in.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (_in.isEmpty())
            return _ended ? -1 : 0;
        const qint64 n = std::min<qint64>(maxSize, _in.size());
        memcpy(data, _in.constData(), size_t(n));
        _in.remove(0, n);
        return n;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        _out.append(data, size);
        return size;
    }

private:
    void announce()
    {
        QMetaObject::invokeMethod(this, [this] { Q_EMIT readyRead(); }, Qt::QueuedConnection);
    }

    QByteArray _in;
    QByteArray _out;
    bool _ended = false;
};
