#include "ui/graphics_api.h"

#include <QQuickWindow>
#include <QSGRendererInterface>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

#ifdef Q_OS_WIN
bool runningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

} // namespace

void chooseGraphicsApi()
{
#ifdef Q_OS_WIN
    // Windows' default, Direct3D 11, compiles the views' shaders when they are
    // first drawn; Wine's shader compiler rejects them and the window stays
    // blank, so there the views draw through OpenGL. A backend the user names
    // in QSG_RHI_BACKEND is kept.
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND") && runningUnderWine())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
#endif
}
