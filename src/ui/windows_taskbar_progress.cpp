#include "ui/windows_taskbar_progress.h"

#include <QWindow>
#include <algorithm>

#include <windows.h>
#include <shobjidl.h>

namespace {

TBPFLAG flagOf(TaskbarProgress::State state)
{
    switch (state) {
    case TaskbarProgress::State::Normal:
        return TBPF_NORMAL;
    case TaskbarProgress::State::Paused:
        return TBPF_PAUSED;
    case TaskbarProgress::State::Error:
        return TBPF_ERROR;
    case TaskbarProgress::State::None:
        break;
    }
    return TBPF_NOPROGRESS;
}

} // namespace

WindowsTaskbarProgress::WindowsTaskbarProgress(QWindow &window)
    : _window(window)
{
}

WindowsTaskbarProgress::~WindowsTaskbarProgress()
{
    if (_list)
        _list->Release();
}

void WindowsTaskbarProgress::show(State state, double share)
{
    // Made at first use: the taskbar exists once the window has a button.
    if (!_tried) {
        _tried = true;
        void *list = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3, &list))) {
            _list = static_cast<ITaskbarList3 *>(list);
            if (FAILED(_list->HrInit())) {
                _list->Release();
                _list = nullptr;
            }
        }
    }
    if (!_list)
        return;
    const HWND window = reinterpret_cast<HWND>(_window.winId());
    _list->SetProgressState(window, flagOf(state));
    if (state != State::None) {
        constexpr ULONGLONG steps = 1000;
        _list->SetProgressValue(window, ULONGLONG(std::clamp(share, 0.0, 1.0) * double(steps)), steps);
    }
}
