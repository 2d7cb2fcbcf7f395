#include "ui/batch_follow.h"

#include "ui/drop_batch.h"
#include "ui/home_screen.h"

#include <QPointer>
#include <memory>

namespace {

void follow(HomeScreen *home, BatchAttention &attention)
{
    DropBatch *batch = home->batch();
    QObject::connect(batch, &DropBatch::runningChanged, &attention, [batch, &attention] {
        if (batch->running() && !attention.running())
            attention.batchStarted();
    });
    QObject::connect(batch, &DropBatch::ended, &attention,
                     [&attention](const QString &status, bool isError) { attention.batchEnded(status, isError); });
    QObject::connect(batch, &DropBatch::progressChanged, &attention, [batch, &attention] {
        if (batch->running() && batch->total() > 0)
            attention.batchShare(batch->share());
    });
    QObject::connect(batch, &DropBatch::reconnectChanged, &attention,
                     [batch, &attention] { attention.batchWaiting(!batch->reconnectText().isEmpty()); });
}

} // namespace

void followBatches(RootSwitch &root, BatchAttention &attention)
{
    auto followed = std::make_shared<QPointer<HomeScreen>>();
    QObject::connect(&root, &RootSwitch::screenChanged, &attention, [&root, &attention, followed] {
        HomeScreen *home = root.homeScreen();
        if (!home || home == *followed)
            return;
        *followed = home;
        follow(home, attention);
    });
    QObject::connect(&attention, &BatchAttention::shareShown, &root, &RootSwitch::setBatchShare);
}
