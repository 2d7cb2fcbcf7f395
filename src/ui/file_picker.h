#pragma once

#include <QCoroTask>
#include <QList>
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
