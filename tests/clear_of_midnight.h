#pragma once

#include <QDateTime>
#include <QTest>

#include <chrono>

// The programs these tests start name their day folder from the real clock,
// the test looks for it by the same clock: a test begun a minute before
// midnight would look in one folder while the files went into the next.
// Such a test starts after midnight instead (waiting at most `span`).
inline void startClearOfMidnight(std::chrono::seconds span = std::chrono::minutes(3))
{
    const QDateTime now = QDateTime::currentDateTime();
    const qint64 left = now.secsTo(QDateTime(now.date().addDays(1), QTime(0, 0)));
    if (left < span.count())
        QTest::qWait(int(left + 1) * 1000);
}
