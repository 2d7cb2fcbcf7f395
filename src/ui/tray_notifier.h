#pragma once

#include "ui/desktop_notifier.h"

#include <QSystemTrayIcon>

// Windows: the notification area's balloon, from an icon there only while
// one of ours is shown.
class TrayNotifier : public DesktopNotifier {
    Q_OBJECT
public:
    explicit TrayNotifier(QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body) override;

private:
    void _clicked();

    QSystemTrayIcon _tray;
};
