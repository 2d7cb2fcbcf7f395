#pragma once

#include <QtGlobal>
#include <chrono>

// How many bytes of a file to keep sent but unacknowledged. Enough to cover
// the round trip: twice what the path carries in its shortest round trip,
// at the rate the acknowledgements show. Never below a floor that keeps a
// nearby server busy, never above the cap. More than that would only wait in
// the server's buffers, where it costs the server copies and gains nothing.
//
// The shortest round trip is that of a request sent alone (the file's OPEN):
// once the window is full, every write queues behind the others.
class WriteWindow {
public:
    using Duration = std::chrono::nanoseconds;

    WriteWindow(qint64 floor, qint64 cap, Duration aloneRoundTrip);

    qint64 size() const { return _size; }
    // One acknowledgement: the request's round trip, and the bytes that were
    // unacknowledged when it was sent (its own included), all of which the
    // path has delivered by now.
    void acknowledged(Duration roundTrip, qint64 inFlightAtSend);

private:
    qint64 _floor;
    qint64 _cap;
    qint64 _size;
    Duration _shortest;
};
