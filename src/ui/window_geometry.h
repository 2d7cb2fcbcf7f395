#pragma once

class QSettings;
class QWindow;

// The window's size and place between runs.
namespace windowGeometry {

// Puts the window where it was, if that is still on a screen; the size always.
void restore(QWindow &window, const QSettings &settings);
void save(const QWindow &window, QSettings &settings);

} // namespace windowGeometry
