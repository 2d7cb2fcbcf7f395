#pragma once

#include <QByteArray>
#include <exception>

namespace ssh {

// Where a byte stream delivers what comes from the peer.
class ByteStreamReceiver {
public:
    // Bytes in order, in pieces of any size.
    virtual void streamData(const QByteArray &data) = 0;
    // The stream failed or ended; nothing more arrives.
    virtual void streamFailed(std::exception_ptr error) = 0;
    // The stream object itself goes away; it must not be touched after.
    virtual void streamGone() = 0;

protected:
    ~ByteStreamReceiver() = default;
};

// A reliable, ordered byte stream to a peer: all that a subsystem's client
// (SFTP) needs of what carries its packets. A Channel is one.
class ByteStream {
public:
    // Queues bytes for the peer; shared, not copied. Never blocks.
    virtual void write(QByteArray bytes) = 0;
    // Asks the far end for the named service ahead of the first bytes; a
    // refusal comes later as a failure. A plain pipe has nothing to ask.
    virtual void requestService(const QByteArray &name) = 0;
    // Where incoming bytes and the end go from now on; nullptr detaches.
    virtual void setReceiver(ByteStreamReceiver *receiver) = 0;

protected:
    ~ByteStream() = default;
};

} // namespace ssh
