#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <optional>

// The open-file dialog as the drop screen sees it.
class FilePicker {
public:
    virtual ~FilePicker() = default;

    // Several files of any type, in the dialog's order, or nothing when the
    // user cancels. An entry may have no local path.
    virtual QCoro::Task<std::optional<QList<QUrl>>> pickFiles() = 0;
};

// Hands each request to the FileDialog of the QML window and waits for its answer.
class DialogFilePicker : public QObject, public FilePicker {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program, handed to the window.")
public:
    using QObject::QObject;

    QCoro::Task<std::optional<QList<QUrl>>> pickFiles() override;

    // Called by the view when the dialog closes; only the first answer to a request counts.
    Q_INVOKABLE void accept(const QList<QUrl> &files);
    Q_INVOKABLE void cancel();

Q_SIGNALS:
    void openRequested();
    void answered(bool chosen, const QList<QUrl> &files);

private:
    void _answer(bool chosen, const QList<QUrl> &files);

    bool _asked = false;
};
