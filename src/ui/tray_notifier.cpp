#include "ui/tray_notifier.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>

TrayNotifier::TrayNotifier(QObject *parent)
    : DesktopNotifier(parent)
{
    // The program's own icon, from its executable's resource.
    _tray.setIcon(QFileIconProvider().icon(QFileInfo(QCoreApplication::applicationFilePath())));
    _tray.setToolTip(QStringLiteral("Corvane"));
    connect(&_tray, &QSystemTrayIcon::messageClicked, this, &TrayNotifier::_clicked);
    connect(&_tray, &QSystemTrayIcon::activated, this, &TrayNotifier::_clicked);
}

void TrayNotifier::notify(const QString &summary, const QString &body)
{
    _tray.show();
    _tray.showMessage(summary, body.isEmpty() ? summary : body, QSystemTrayIcon::Information);
}

void TrayNotifier::_clicked()
{
    _tray.hide();
    Q_EMIT activated();
}
