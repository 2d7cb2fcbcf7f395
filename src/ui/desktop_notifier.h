#pragma once

#include <QObject>
#include <QString>

// The desktop's own notifications, for when the window is not being looked at.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Shows one; it takes the place of the one shown before, if still there.
    virtual void notify(const QString &summary, const QString &body) = 0;

Q_SIGNALS:
    // The user clicked the one shown: the window is wanted.
    void activated();
};
