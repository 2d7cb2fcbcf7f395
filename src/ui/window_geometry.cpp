#include "ui/window_geometry.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QSettings>
#include <QWindow>

namespace windowGeometry {

namespace {
const QString key = QStringLiteral("window/geometry");
} // namespace

void restore(QWindow &window, const QSettings &settings)
{
    const QRect saved = settings.value(key).toRect();
    if (!saved.isValid())
        return;
    window.resize(saved.size().expandedTo(window.minimumSize()));
    // A screen unplugged since would leave the window out of sight.
    if (QGuiApplication::screenAt(saved.center()))
        window.setPosition(saved.topLeft());
}

void save(const QWindow &window, QSettings &settings)
{
    settings.setValue(key, QRect(window.position(), window.size()));
}

} // namespace windowGeometry
