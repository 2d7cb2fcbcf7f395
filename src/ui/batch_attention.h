#pragma once

#include "ui/desktop_notifier.h"
#include "ui/taskbar_progress.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

// What the window does for a batch the user is not watching: its share in
// the title and on the taskbar button while it runs, and, when a long one
// ends while the window is not active, a desktop notification with its
// status line, which brings the window back when clicked.
class BatchAttention : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Either seam may be null. windowActive tells whether the window has the
    // user's attention; raiseWindow brings it to the front.
    BatchAttention(DesktopNotifier *notifier, TaskbarProgress *taskbar, std::function<bool()> windowActive,
                   std::function<void()> raiseWindow, QObject *parent = nullptr);

    // What a batch reports, in this order: started, its share (0 to 1) as it
    // goes, waiting while it tries a new connection, and how it ended: the
    // status line, a failure's first line being its own.
    void batchStarted();
    void batchShare(double share);
    void batchWaiting(bool waiting);
    void batchEnded(const QString &status, bool failed);
    // The window came to the front: a failure's red button has been seen.
    void windowActivated();

    bool running() const { return _start.has_value(); }
    // A batch shorter than this is watched anyway: it ends without a notification.
    std::chrono::milliseconds notifyAfter{5000};
    void _setClock(Clock clock) { _clock = std::move(clock); }

Q_SIGNALS:
    // The share the title shows while a batch runs; nothing once it ended.
    void shareShown(std::optional<double> share);

private:
    void _showTaskbar();

    DesktopNotifier *_notifier;
    TaskbarProgress *_taskbar;
    std::function<bool()> _windowActive;
    Clock _clock = std::chrono::steady_clock::now;
    std::optional<std::chrono::steady_clock::time_point> _start;
    double _share = 0;
    bool _waiting = false;
    bool _failedShown = false;
};
