#pragma once

#include "ui/desktop_notifier.h"

#include <QDBusConnection>
#include <QSet>

// The desktop's notification server (org.freedesktop.Notifications on the
// session bus). A click on the notification is its "default" action.
class FreedesktopNotifier : public DesktopNotifier {
    Q_OBJECT
public:
    explicit FreedesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body) override;

private Q_SLOTS:
    void _actionInvoked(uint id, const QString &action);
    void _closed(uint id, uint reason);

private:
    QDBusConnection _bus;
    // The one of ours on screen, 0 while none is; a new one replaces it.
    uint _shown = 0;
    // Closed since the last one was asked for: its answer can come after the
    // close of the very notification it names.
    QSet<uint> _closedSinceAsked;
};
