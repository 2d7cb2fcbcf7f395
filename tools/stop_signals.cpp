#include "stop_signals.h"

#include <QSocketNotifier>

#ifndef Q_OS_WIN
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifndef Q_OS_WIN
namespace {

int writeEnd = -1;

extern "C" void writeSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pair means a signal is already waiting to be read: one is enough.
    if (::write(writeEnd, &byte, 1) < 0) {
    }
    errno = saved;
}

} // namespace
#endif

StopSignals::StopSignals(std::function<void(int)> onStop) : _onStop(std::move(onStop))
{
#ifndef Q_OS_WIN
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // The handler must never block.
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    writeEnd = ends[0];
    _readEnd = ends[1];
    _notifier = std::make_unique<QSocketNotifier>(_readEnd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char signal = 0;
        if (::read(_readEnd, &signal, 1) == 1)
            _onStop(signal);
    });
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
#endif
}

StopSignals::~StopSignals()
{
#ifndef Q_OS_WIN
    if (_readEnd < 0)
        return;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    _notifier.reset();
    ::close(_readEnd);
    ::close(writeEnd);
    writeEnd = -1;
#endif
}
