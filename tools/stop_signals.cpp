#include "stop_signals.h"

#include <QSocketNotifier>

#ifdef Q_OS_WIN
#include <QMetaObject>
#include <QPointer>
#include <csignal>
#include <windows.h>
#else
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
#else
namespace {

QPointer<StopSignals> listening;
std::function<void(int)> *onStopOf = nullptr;

// Windows calls this on a thread of its own: the stop goes to the event loop.
BOOL WINAPI consoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    const QPointer<StopSignals> target = listening;
    if (!target)
        return FALSE;
    QMetaObject::invokeMethod(target.data(), [] {
        if (onStopOf)
            (*onStopOf)(SIGINT);
    }, Qt::QueuedConnection);
    return TRUE;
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
#else
    // Ctrl+C and Ctrl+Break in the console, as SIGINT.
    listening = this;
    onStopOf = &_onStop;
    SetConsoleCtrlHandler(consoleControl, TRUE);
#endif
}

StopSignals::~StopSignals()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(consoleControl, FALSE);
    listening = nullptr;
    onStopOf = nullptr;
#else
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
