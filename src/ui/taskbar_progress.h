#pragma once

// The batch's progress on the window's taskbar button (Windows), behind a seam
// so that what is shown when can be tested anywhere.
class TaskbarProgress {
public:
    enum class State { None, Normal, Paused, Error };
    virtual ~TaskbarProgress() = default;
    // share from 0 to 1; ignored for None.
    virtual void show(State state, double share) = 0;
};
