/*
 * Opens file dialogs as coroutines: each pick creates a dialog, shows it, suspends until it
 * finishes, then returns the choice or nothing. Dressing comes after opening, because only then is
 * it known whether Qt's own widgets are in use; a proxy model then rewrites the size column and
 * the headers. The dark palette is application-wide and set separately, before the first dialog.
 * Picking several files starts in a folder kept in the settings and updates it on success, while
 * picking a key starts where the caller says and leaves that setting alone.
 */
#include "ui/file_dialog_picker.h"

#include "drop/transfer_progress.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QSettings>
#include <QStyleFactory>

namespace {

// Written after a successful pick of files and read back for the next one; renaming it forgets the
// folder users already have stored.
const QString lastFolderKey = QStringLiteral("dialogs/pickFolder");

// Qt's dialog lists its files through a QFileSystemModel, whose sizes are
// binary ("1,5 KiB") and whose column titles are English: the screens' decimal
// units ("1,5 kB") and Spanish go over them.
class SpanishFileColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // Replaces only the text shown for a file's size. Other roles, such as alignment and icons,
    // other columns and folders keep what the source model gives.
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DisplayRole && index.column() == sizeColumn) {
            const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
            // The view's index belongs to this proxy; the file model can answer only for an index
            // of its own.
            const QModelIndex source = mapToSource(index);
            if (files && !files->isDir(source))
                return transfer::formatBytes(files->size(source));
        }
        return QIdentityProxyModel::data(index, role);
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        // The order is that of QFileSystemModel's columns, so "Tamaño" at 1 must agree with
        // sizeColumn. A section of 4 or more falls through to the base class.
        static const QStringList titles{QStringLiteral("Nombre"), QStringLiteral("Tamaño"), QStringLiteral("Tipo"),
                                        QStringLiteral("Modificado")};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < titles.size())
            return titles[section];
        return QIdentityProxyModel::headerData(section, orientation, role);
    }

private:
    static constexpr int sizeColumn = 1;
};

// Qt's own dialog shows English, or Spain's Spanish where Qt's translations
// are loaded; the desktop's dialog speaks the desktop's language and keeps
// its own words. Its widgets exist only when Qt's dialog is the one shown.
void speakSpanish(QFileDialog &dialog, const QString &title)
{
    // The line edit is looked up by the object name Qt gives it. Not finding it means the
    // desktop's dialog is showing, so nothing below is applied. This has to run after open(),
    // since before it the widgets may not exist yet.
    if (!dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        return;
    dialog.setWindowTitle(title);
    dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Buscar en:"));
    dialog.setLabelText(QFileDialog::FileName, QStringLiteral("Nombre:"));
    dialog.setLabelText(QFileDialog::FileType, QStringLiteral("Tipo:"));
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Abrir"));
    dialog.setLabelText(QFileDialog::Reject, QStringLiteral("Cancelar"));
    dialog.setNameFilter(QStringLiteral("Todos los archivos (*)"));
    // The dialog is the proxy's parent and deletes it; setProxyModel also puts the dialog's file
    // model under it, which is what the cast in data() finds.
    dialog.setProxyModel(new SpanishFileColumns(&dialog));
}

} // namespace

// Builds one palette, then overrides its disabled group. setColor without a group writes the
// active, inactive and disabled groups alike, so the disabled colours must come last or they would
// be overwritten.
void FileDialogPicker::useDarkWidgets()
{
    // The colours of qml/Theme.qml; every text at least 4.5:1 on its ground.
    const QColor window("#161F1A"), base("#0B0F0D"), alternate("#121915"), button("#1E2924");
    const QColor text("#FFFFFF"), hint("#9AA6A0"), disabled("#909C96");
    const QColor accent("#3DDC84"), onAccent("#06170D");
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, alternate);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, hint);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor("#FF5252"));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, onAccent);
    palette.setColor(QPalette::ToolTipBase, alternate);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Link, accent);
    palette.setColor(QPalette::LinkVisited, accent);
    palette.setColor(QPalette::Light, QColor("#3A4A42"));
    palette.setColor(QPalette::Midlight, QColor("#2A3731"));
    palette.setColor(QPalette::Mid, QColor("#1F2B25"));
    palette.setColor(QPalette::Dark, base);
    palette.setColor(QPalette::Shadow, QColor("#000000"));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                     QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, disabled);
    // Disabled selected text is grey, so its ground changes from the bright accent to the dark
    // button colour.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, button);
    // Fusion draws with the palette; the platform's style may keep its own light colours.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Set after the style, because changing the style can put the application's palette back to
    // default colours.
    QApplication::setPalette(palette);
}

// _ownSettings is declared before _settings in the class, so it is already built when its pointer
// is taken. Swapping the two declarations would leave _settings null.
FileDialogPicker::FileDialogPicker() : _ownSettings(std::make_unique<QSettings>()), _settings(_ownSettings.get()) {}

// _ownSettings stays null here: the settings are borrowed and not deleted with the picker.
FileDialogPicker::FileDialogPicker(QSettings &settings) : _settings(&settings) {}

// Defined here, where QSettings is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
FileDialogPicker::~FileDialogPicker() = default;

QString FileDialogPicker::pickFolder() const
{
    // A key never written reads as an empty string, which leads to the home folder.
    const QString last = _settings->value(lastFolderKey).toString();
    // A folder gone since, or never picked from: home.
    return !last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath();
}

QCoro::Task<std::optional<QList<QUrl>>> FileDialogPicker::pickFiles()
{
    // The dialog has no parent, so this coroutine must delete it. The QPointer turns null if
    // something else destroys it during the wait, and is checked before the dialog is used again.
    QPointer<QFileDialog> dialog = new QFileDialog;
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setDirectory(pickFolder());
    dialog->open();
    speakSpanish(*dialog, QStringLiteral("Elegí los archivos"));
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> chosen = dialog->selectedUrls();
    // Deferred, since the coroutine may be resuming from inside the dialog's own finished signal.
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    // The first file decides the folder for the whole pick: /data/docs/a.pdf stores /data/docs. A
    // first entry without a local path, or a cancel, leaves the stored folder as it was.
    if (!chosen.isEmpty() && chosen.first().isLocalFile())
        _settings->setValue(lastFolderKey, QFileInfo(chosen.first().toLocalFile()).absolutePath());
    co_return chosen;
}

QCoro::Task<std::optional<QString>> FileDialogPicker::pickKeyFile(QString startDir)
{
    QPointer<QFileDialog> dialog = new QFileDialog;
    // Set before open() so that the desktop's dialog can use it too; speakSpanish returns early
    // for that one.
    dialog->setWindowTitle(QStringLiteral("Elegí el archivo de la clave"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setDirectory(startDir);
    // Private keys have no extension to filter on, and sit beside hidden files.
    dialog->setFilter(dialog->filter() | QDir::Hidden);
    dialog->open();
    speakSpanish(*dialog, QStringLiteral("Elegí el archivo de la clave"));
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (!dialog)
        co_return std::nullopt;
    const QList<QUrl> chosen = dialog->selectedUrls();
    dialog->deleteLater();
    // Acceptance alone is not enough: the caller gets a plain path, and toLocalFile would give an
    // empty string for a remote URL.
    if (result != QDialog::Accepted || chosen.size() != 1 || !chosen.first().isLocalFile())
        co_return std::nullopt;
    co_return chosen.first().toLocalFile();
}
