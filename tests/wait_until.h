#pragma once

#include <QElapsedTimer>
#include <QTest>

#include <functional>

// QTest::qWaitFor, checking every everyMs rather than as often as it can: the
// checks start programs (xdotool), read logs or reap children. False once ms
// have passed without done().
inline bool waitUntil(const std::function<bool()> &done, int ms = 60000, int everyMs = 200)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(everyMs);
    }
    return true;
}
