#include "ui/file_dialog_picker.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QPointer>

QCoro::Task<std::optional<QList<QUrl>>> FileDialogPicker::pickFiles()
{
    // No title, filter or start folder of our own: the dialog's defaults.
    QPointer<QFileDialog> dialog = new QFileDialog;
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> chosen = dialog->selectedUrls();
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return chosen;
}
