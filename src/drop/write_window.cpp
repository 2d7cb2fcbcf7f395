#include "drop/write_window.h"

#include <algorithm>

WriteWindow::WriteWindow(qint64 floor, qint64 cap, Duration aloneRoundTrip)
    : _floor(std::min(floor, cap))
    , _cap(cap)
    , _size(_floor)
    , _shortest(std::max(aloneRoundTrip, Duration(1)))
{
}

void WriteWindow::acknowledged(Duration roundTrip, qint64 inFlightAtSend)
{
    roundTrip = std::max(roundTrip, Duration(1));
    _shortest = std::min(_shortest, roundTrip);
    // inFlightAtSend / roundTrip is the rate the path delivers; times the
    // shortest round trip it is the bytes the path holds without queueing.
    const double pathBytes = double(inFlightAtSend) * double(_shortest.count()) / double(roundTrip.count());
    _size = std::clamp(qint64(2 * pathBytes), _floor, _cap);
}
