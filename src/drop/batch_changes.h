#pragma once

#include "base/pending.h"

#include <QList>
#include <utility>

// The one wake-up of an upload batch: whoever waits for its state to change
// (room in the write window, a file's turn to publish, a file or a removal
// done) awaits next(), and every change resumes them all to look again.
class BatchChanges {
public:
    Pending<> next()
    {
        Pending<> change;
        _waiters.append(change);
        return change;
    }

    void notify()
    {
        const QList<Pending<>> waiters = std::exchange(_waiters, {});
        for (Pending<> w : waiters)
            w.resolve();
    }

private:
    QList<Pending<>> _waiters;
};
