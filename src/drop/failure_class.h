#pragma once

#include <exception>

// What another try may meet after a failure. Each caller chooses which of
// these it tries again: a batch any but Final, the listing only a cut.
enum class FailureClass {
    Passes,  // the server could not be reached now (refused, unreachable, no answer to connect)
    Cut,     // the connection was cut: the server closed it, the network failed
    Silence, // the server went silent, or never finished its handshake
    Final,   // the same each time: a refused key or login, a broken protocol, our own close
};

// The one judgement of a failure; a failure to open the session is judged by its cause.
FailureClass failureClass(const std::exception_ptr &failure);

// The connection under the work is gone, for whatever reason: a new one may
// be opened (whose own failure failureClass then judges).
bool isConnectionLost(const std::exception_ptr &failure);
