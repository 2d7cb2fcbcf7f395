#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// The open-file dialog as the drop screen sees it.
class FilePicker {
public:
    virtual ~FilePicker() = default;

    // Several files of any type, in the dialog's order, or nothing when the
    // user cancels. An entry may have no local path.
    virtual QCoro::Task<std::optional<QList<QUrl>>> pickFiles() = 0;
};

// The open-file dialog as the settings screen sees it, for the login key.
class KeyFilePicker {
public:
    virtual ~KeyFilePicker() = default;

    // One local file of any type, the dialog opened in startDir with hidden
    // files shown (keys live in ~/.ssh), or nothing when the user cancels or
    // chooses something with no local path.
    virtual QCoro::Task<std::optional<QString>> pickKeyFile(QString startDir) = 0;
};
