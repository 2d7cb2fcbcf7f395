#pragma once

#include "ui/file_picker.h"

// The desktop's own open-file dialog (GTK, KDE, the desktop portal) where the
// platform has one, else Qt's widget dialog: both let the user choose several
// files, which Qt Quick's non-native dialog does not. Needs a QApplication.
// Qt's widget dialog is dressed as the program (dark, in Spanish); the
// desktop's own is left as the desktop draws it.
class FileDialogPicker : public FilePicker, public KeyFilePicker {
public:
    QCoro::Task<std::optional<QList<QUrl>>> pickFiles() override;
    QCoro::Task<std::optional<QString>> pickKeyFile(QString startDir) override;

    // The program's dark colours and the Fusion style for every widget, that
    // is for Qt's own file dialog; once, before any dialog opens.
    static void useDarkWidgets();
};
