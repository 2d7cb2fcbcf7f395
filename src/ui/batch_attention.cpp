#include "ui/batch_attention.h"

#include <algorithm>

BatchAttention::BatchAttention(DesktopNotifier *notifier, TaskbarProgress *taskbar,
                               std::function<bool()> windowActive, std::function<void()> raiseWindow,
                               QObject *parent)
    : QObject(parent)
    , _notifier(notifier)
    , _taskbar(taskbar)
    , _windowActive(std::move(windowActive))
{
    if (_notifier)
        connect(_notifier, &DesktopNotifier::activated, this, [raise = std::move(raiseWindow)] {
            if (raise)
                raise();
        });
}

void BatchAttention::batchStarted()
{
    _start = _clock();
    _share = 0;
    _waiting = false;
    _failedShown = false;
    _showTaskbar();
    Q_EMIT shareShown(_share);
}

void BatchAttention::batchShare(double share)
{
    if (!_start)
        return;
    share = std::clamp(share, 0.0, 1.0);
    if (share == _share)
        return;
    _share = share;
    _showTaskbar();
    Q_EMIT shareShown(_share);
}

void BatchAttention::batchWaiting(bool waiting)
{
    if (!_start || waiting == _waiting)
        return;
    _waiting = waiting;
    _showTaskbar();
}

void BatchAttention::batchEnded(const QString &status, bool failed)
{
    if (!_start)
        return;
    const auto ran = _clock() - *_start;
    _start.reset();
    _waiting = false;
    const bool watched = !_windowActive || _windowActive();
    // A failure stays red on the button until the window is looked at.
    _failedShown = failed && !watched;
    _showTaskbar();
    Q_EMIT shareShown(std::nullopt);
    if (_notifier && !watched && ran >= notifyAfter)
        _notifier->notify(status.section(QLatin1Char('\n'), 0, 0), QString());
}

void BatchAttention::windowActivated()
{
    if (!_failedShown)
        return;
    _failedShown = false;
    _showTaskbar();
}

void BatchAttention::_showTaskbar()
{
    if (!_taskbar)
        return;
    using State = TaskbarProgress::State;
    State state = State::None;
    if (_start)
        state = _waiting ? State::Paused : State::Normal;
    else if (_failedShown)
        state = State::Error;
    _taskbar->show(state, _share);
}
