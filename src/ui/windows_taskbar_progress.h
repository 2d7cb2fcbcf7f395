#pragma once

#include "ui/taskbar_progress.h"

class QWindow;
struct ITaskbarList3;

// The window's taskbar button through ITaskbarList3.
class WindowsTaskbarProgress : public TaskbarProgress {
public:
    // The window must outlive this.
    explicit WindowsTaskbarProgress(QWindow &window);
    ~WindowsTaskbarProgress() override;
    WindowsTaskbarProgress(const WindowsTaskbarProgress &) = delete;
    WindowsTaskbarProgress &operator=(const WindowsTaskbarProgress &) = delete;

    void show(State state, double share) override;

private:
    QWindow &_window;
    ITaskbarList3 *_list = nullptr;
    bool _tried = false;
};
