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

QCoro::Task<std::optional<QString>> FileDialogPicker::pickKeyFile(QString startDir)
{
    QPointer<QFileDialog> dialog = new QFileDialog;
    dialog->setWindowTitle(QStringLiteral("Elegí el archivo de la clave"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(startDir);
    // Private keys have no extension to filter on, and sit beside hidden files.
    dialog->setFilter(dialog->filter() | QDir::Hidden);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> chosen = dialog->selectedUrls();
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.size() != 1 || !chosen.first().isLocalFile())
        co_return std::nullopt;
    co_return chosen.first().toLocalFile();
}
