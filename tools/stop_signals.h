#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

// SIGINT and SIGTERM as calls on the event loop. The handler only writes the
// signal's number into a socket pair; a notifier on the other end reads it
// and calls onStop. Without a socket pair the signals keep their default
// action. On Windows, Ctrl+C and Ctrl+Break in the console come as SIGINT.
class StopSignals : public QObject {
public:
    explicit StopSignals(std::function<void(int signal)> onStop);
    ~StopSignals() override;

private:
    std::function<void(int)> _onStop;
    int _readEnd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
};
