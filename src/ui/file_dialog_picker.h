#pragma once

#include "ui/file_picker.h"

#include <QString>
#include <memory>

class QSettings;

// The desktop's own open-file dialog (GTK, KDE, the desktop portal) where the
// platform has one, else Qt's widget dialog: both let the user choose several
// files, which Qt Quick's non-native dialog does not. Needs a QApplication.
// Qt's widget dialog is dressed as the program (dark, in Spanish, sizes in
// the screens' decimal units); the desktop's own is left as the desktop draws it.
// Files are picked from the folder of the last pick, kept in the settings
// between runs; the first time, from the home folder.
class FileDialogPicker : public FilePicker, public KeyFilePicker {
public:
    // The program's settings.
    FileDialogPicker();
    // Others, which must outlive the picker.
    explicit FileDialogPicker(QSettings &settings);
    ~FileDialogPicker() override;

    QCoro::Task<std::optional<QList<QUrl>>> pickFiles() override;
    QCoro::Task<std::optional<QString>> pickKeyFile(QString startDir) override;

    // Where the next pick opens.
    QString pickFolder() const;

    // The program's dark colours and the Fusion style for every widget, that
    // is for Qt's own file dialog; once, before any dialog opens.
    static void useDarkWidgets();

private:
    std::unique_ptr<QSettings> _ownSettings;
    QSettings *_settings;
};
