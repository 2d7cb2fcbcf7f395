/*
 * Shows notifications over D-Bus and reports a click on the current one. Each request passes the
 * id of the notification still on screen, so the server replaces it instead of stacking another.
 * The id arrives in an asynchronous reply, while clicks and closes arrive as signals, so the
 * handlers compare ids and remember early closes.
 */
#include "ui/freedesktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString defaultAction = QStringLiteral("default");

} // namespace

FreedesktopNotifier::FreedesktopNotifier(QDBusConnection bus, QObject *parent)
    : DesktopNotifier(parent)
    , _bus(std::move(bus))
{
    _bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_actionInvoked(uint, QString)));
    _bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this, SLOT(_closed(uint, uint)));
}

void FreedesktopNotifier::notify(const QString &summary, const QString &body)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("org.corvane.Corvane")}};
    // Actions go as pairs of key and label. An id of 0 asks for a new notification, and the final
    // -1 leaves the duration to the server.
    call.setArguments({QStringLiteral("Corvane"), _shown, QStringLiteral("org.corvane.Corvane"), summary, body,
                       QStringList{defaultAction, QStringLiteral("Mostrar Corvane")}, hints, -1});
    // Not waited for: a desktop without a notification server simply shows none.
    _closedSinceAsked.clear();
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        const QDBusPendingReply<uint> reply = *watcher;
        // If 7 was closed before the reply naming 7 arrived, storing it would keep a dead id, so 0
        // is stored instead. An error reply leaves _shown unchanged.
        if (reply.isValid())
            _shown = _closedSinceAsked.contains(reply.value()) ? 0 : reply.value();
        watcher->deleteLater();
    });
}

void FreedesktopNotifier::_actionInvoked(uint id, const QString &action)
{
    // Without the test for 0, an id of 0 would match _shown while nothing is on screen.
    if (id == 0 || id != _shown || action != defaultAction)
        return;
    Q_EMIT activated();
}

void FreedesktopNotifier::_closed(uint id, uint)
{
    // Recorded even when it doesn't match _shown, because the reply that says which id is ours may
    // still be on its way.
    _closedSinceAsked.insert(id);
    if (id == _shown)
        _shown = 0;
}
