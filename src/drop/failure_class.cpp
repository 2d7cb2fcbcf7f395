#include "drop/failure_class.h"

#include "drop/drop_service.h"

namespace {

// How a connection ended, said of an ended connection whether the login had
// completed or not: a relay that restarts closes before SSH starts.
FailureClass endClass(ConnectionEnd::Kind kind)
{
    switch (kind) {
    case ConnectionEnd::ClosedByServer:
    case ConnectionEnd::NetworkFailed:
        return FailureClass::Cut;
    case ConnectionEnd::StoppedAnswering:
    case ConnectionEnd::HandshakeTimedOut:
        return FailureClass::Silence;
    default:
        return FailureClass::Final;
    }
}

} // namespace

FailureClass failureClass(const std::exception_ptr &failure)
{
    if (!failure)
        return FailureClass::Final;
    try {
        std::rethrow_exception(failure);
    } catch (const SftpConnectionException &e) {
        return failureClass(e.cause);
    } catch (const NoSessionError &) {
        // Closed here: a new try would only meet the same close.
    } catch (const HostKeyRefused &) {
        // The same key again on every connection.
    } catch (const AuthenticationAborted &e) {
        return endClass(e.end.kind);
    } catch (const ConnectionClosed &e) {
        return endClass(e.end.kind);
    } catch (const SocketError &e) {
        if (e.kind != SocketError::InvalidPort)
            return FailureClass::Passes;
    } catch (...) {
    }
    return FailureClass::Final;
}

bool isConnectionLost(const std::exception_ptr &failure)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectionClosed &) {
        return true;
    } catch (...) {
    }
    return false;
}
