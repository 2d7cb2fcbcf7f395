#include "ui/batch_follow.h"

#include "ui/home_screen.h"

#include <QPointer>
#include <memory>

namespace {

void follow(HomeScreen *home, BatchAttention &attention)
{
    QObject::connect(home, &HomeScreen::uploadingChanged, &attention, [home, &attention] {
        if (home->uploading() && !attention.running())
            attention.batchStarted();
        else if (!home->uploading() && attention.running())
            attention.batchEnded(home->statusText(), home->statusIsError());
    });
    QObject::connect(home, &HomeScreen::progressChanged, &attention, [home, &attention] {
        if (home->uploading() && home->progressTotal() > 0)
            attention.batchShare(double(home->progressSent()) / double(home->progressTotal()));
    });
    QObject::connect(home, &HomeScreen::reconnectChanged, &attention,
                     [home, &attention] { attention.batchWaiting(!home->reconnectText().isEmpty()); });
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
