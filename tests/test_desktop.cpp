// What the program needs of the desktop, in a real display (Xvfb; no platform
// theme there, so Qt's widget dialog): several files can be chosen by typing
// their names, a cancel gives nothing; the dialog is dark and in Spanish; the
// window comes back where it was.
#include "await.h"
#include "ui/file_dialog_picker.h"
#include "ui/window_geometry.h"

#include <QAbstractItemView>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QWindow>
#include <QTemporaryDir>
#include <QStyle>
#include <QTest>
#include <cmath>

namespace {

// The dialog once it is up and focused, or null.
QFileDialog *openDialog()
{
    // QTest::qWait runs the event loop, which is what lets the dialog appear at all. 100 rounds of
    // 50 ms give it about five seconds before null comes back.
    for (int i = 0; i < 100; ++i) {
        // With no modal widget up, or one that is not a file dialog, the cast gives null and the
        // loop goes on.
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); dialog && dialog->isVisible())
            return dialog;
        QTest::qWait(50);
    }
    return nullptr;
}

// Settings of the test's own, not the user's.
struct OwnSettings {
    // dir has to stay above settings: the file path is built from it, and since members go in
    // reverse order, QSettings writes its file out before the folder is deleted.
    QTemporaryDir dir;
    QSettings settings{dir.filePath("corvane.conf"), QSettings::IniFormat};
};

// A pick asked of the picker, and its dialog once up (or null).
struct Picking {
    // The order of the three members is the order of the work: the picker exists, then the pick
    // starts, then its dialog is waited for. At the end the task goes before the picker it came
    // from. The tests declare their OwnSettings first, so the settings outlive all three.
    explicit Picking(QSettings &settings) : picker(settings) {}
    FileDialogPicker picker;
    QCoro::Task<std::optional<QList<QUrl>>> chosen = picker.pickFiles();
    QFileDialog *dialog = openDialog();
};

// WCAG 2 contrast of two opaque colours.
double contrast(const QColor &a, const QColor &b)
{
    // Relative luminance, from 0 for black to 1 for white: each channel is made linear first, then
    // weighted. Alpha plays no part, hence opaque colours only.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The lighter goes on top, so the order of the arguments does not matter and the result is
    // never under 1: black and white give 1.05 / 0.05 = 21, two equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString labelText(QFileDialog *dialog, const char *name)
{
    // A missing label gives a text such as "(no lookInLabel)", so the comparison in the test fails
    // with the name of what was not found instead of crashing on null.
    auto *label = dialog->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("(no %1)").arg(QLatin1String(name));
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. initTestCase comes before them
// all, and a slot ending in _data fills the table for the test of the same name.
class TestDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void twoFilesByTypingTheirNames();
    void cancelGivesNothing();
    void keyFileFromItsFolder();
    void picksOpenWhereTheLastOneWas();
    void sizesInDecimalUnits();
    void windowComesBackWhereItWas();
    void dialogInTheProgramsColours();
    void dialogInSpanish_data();
    void dialogInSpanish();
};

void TestDesktop::initTestCase()
{
    // A skip here, in initTestCase, skips every test of the class, not just this function.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real display (tests run it under Xvfb)");
    // As the program does before anything opens.
    FileDialogPicker::useDarkWidgets();
}

void TestDesktop::twoFilesByTypingTheirNames()
{
    QTemporaryDir dir;
    // Three files for two names typed: "tres.txt" must stay out of the answer. Each QFile closes
    // at the end of its round, leaving an empty file on disk.
    for (const char *name : {"uno.txt", "dos.txt", "tres.txt"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    OwnSettings own;
    Picking picking(own.settings);
    QFileDialog *dialog = picking.dialog;
    // QVERIFY returns from the test when it fails, so the null that openDialog gives on a timeout
    // is never used below.
    QVERIFY(dialog);
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name);
    // The user goes to the folder, then types both names, each in quotes.
    dialog->setDirectory(dir.path());
    name->setFocus();
    QTRY_VERIFY(name->hasFocus());
    // The dialog's first key press after it takes focus can be lost on a fresh display.
    QTest::qWait(200);
    // The quotes are how the dialog tells several names apart, and bare names are looked up in its
    // current folder, so setDirectory has to come first.
    QTest::keyClicks(name, QStringLiteral("\"uno.txt\" \"dos.txt\""));
    QTest::keyClick(name, Qt::Key_Return);
    // A QCoro task can only be moved, not copied; after this picking.chosen has nothing left to
    // await.
    const std::optional<QList<QUrl>> chosen = await(std::move(picking.chosen));
    QVERIFY(chosen);
    QCOMPARE(*chosen, (QList<QUrl>{QUrl::fromLocalFile(dir.filePath("uno.txt")),
                                   QUrl::fromLocalFile(dir.filePath("dos.txt"))}));
}

void TestDesktop::cancelGivesNothing()
{
    OwnSettings own;
    Picking picking(own.settings);
    QVERIFY(picking.dialog);
    QTest::keyClick(picking.dialog, Qt::Key_Escape);
    // A cancel is nullopt, which is not the same as a pick holding an empty list.
    QCOMPARE(await(std::move(picking.chosen)), std::nullopt);
}

void TestDesktop::keyFileFromItsFolder()
{
    QTemporaryDir dir;
    // The name that starts with a dot is a hidden file on Unix, and it is the one typed below.
    for (const char *name : {"id_ed25519", ".clave_oculta"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    FileDialogPicker picker;
    QCoro::Task<std::optional<QString>> chosen = picker.pickKeyFile(dir.path());
    QFileDialog *dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
    // Canonical paths on both sides, so that a temporary folder reached through a symbolic link
    // still compares equal.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
    QVERIFY(dialog->filter().testFlag(QDir::Hidden));
    auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(name);
    name->setFocus();
    QTRY_VERIFY(name->hasFocus());
    QTest::qWait(200);
    QTest::keyClicks(name, QStringLiteral(".clave_oculta"));
    QTest::keyClick(name, Qt::Key_Return);
    QCOMPARE(await(std::move(chosen)), std::optional<QString>(dir.filePath(".clave_oculta")));
}

// The first pick opens in the home folder, each next one in the folder of
// the last; a folder gone since gives home again.
void TestDesktop::picksOpenWhereTheLastOneWas()
{
    OwnSettings own;
    // Held by pointer so that the folder can be deleted halfway through the test.
    auto dir = std::make_unique<QTemporaryDir>();
    QFile file(dir->filePath("uno.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    {
        // Each pick has a picker of its own, gone at the end of its block, so the folder can only
        // pass from one to the next through own.settings.
        Picking picking(own.settings);
        QVERIFY(picking.dialog);
        QCOMPARE(QDir(picking.dialog->directory()).canonicalPath(), QDir::home().canonicalPath());
        picking.dialog->setDirectory(dir->path());
        picking.dialog->selectFile(dir->filePath("uno.txt"));
        // accept() is protected in QFileDialog, but as a slot it can still be called by name.
        QMetaObject::invokeMethod(picking.dialog, "accept");
        QVERIFY(await(std::move(picking.chosen)));
    }
    {
        Picking picking(own.settings);
        QVERIFY(picking.dialog);
        QCOMPARE(QDir(picking.dialog->directory()).canonicalPath(), QDir(dir->path()).canonicalPath());
        picking.dialog->reject();
        QCOMPARE(await(std::move(picking.chosen)), std::nullopt);
    }
    // A cancel leaves it as it was.
    QCOMPARE(FileDialogPicker(own.settings).pickFolder(), dir->path());
    // Destroying the QTemporaryDir removes the folder from disk, which makes the remembered one a
    // folder that is gone.
    dir.reset();
    QCOMPARE(FileDialogPicker(own.settings).pickFolder(), QDir::homePath());
}

// The sizes the dialog lists read as the screens write them.
void TestDesktop::sizesInDecimalUnits()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("plano.pdf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 1500 bytes tell the units apart: 1,5 in thousands, but about 1,46 in steps of 1024.
    QVERIFY(file.write(QByteArray(1500, 'x')) == 1500);
    file.close();
    OwnSettings own;
    // Written before the pick starts, so that the dialog opens straight in the folder with the
    // file.
    own.settings.setValue("dialogs/pickFolder", dir.path());
    Picking picking(own.settings);
    QVERIFY(picking.dialog);
    QAbstractProxyModel *model = picking.dialog->proxyModel();
    QVERIFY(model);
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Tamaño"));
    // The search starts at the first row under the folder the list view shows, and column 1 of the
    // row found is its size. While the file is not listed yet the result is an empty string, not a
    // failure.
    const auto sizeShown = [&] {
        const QModelIndexList found =
            model->match(model->index(0, 0, picking.dialog->findChild<QAbstractItemView *>("listView")->rootIndex()),
                         Qt::DisplayRole, QStringLiteral("plano.pdf"), 1, Qt::MatchExactly);
        return found.isEmpty() ? QString() : found.first().siblingAtColumn(1).data().toString();
    };
    // The file system model fills in from another thread, so the size is asked for again until it
    // shows or the time runs out.
    QTRY_COMPARE(sizeShown(), QStringLiteral("1,5 kB"));
    picking.dialog->reject();
    QCOMPARE(await(std::move(picking.chosen)), std::nullopt);
}

void TestDesktop::windowComesBackWhereItWas()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("corvane.conf"), QSettings::IniFormat);
    {
        QWindow first;
        first.setGeometry(QRect(120, 80, 500, 700));
        first.show();
        // Saved only once the window is really on screen, when its geometry is that of a shown
        // window.
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        windowGeometry::save(first, settings);
    }
    QWindow second;
    second.setMinimumSize(QSize(360, 420));
    // A size other than the saved 500 x 700, so that the comparison below can only pass if restore
    // changed it.
    second.resize(480, 760);
    windowGeometry::restore(second, settings);
    QCOMPARE(second.size(), QSize(500, 700));
    QCOMPARE(second.position(), QPoint(120, 80));

    // A place no screen shows any more: the size comes back, the place does not.
    settings.setValue("window/geometry", QRect(-20000, -20000, 300, 900));
    QWindow third;
    third.setMinimumSize(QSize(360, 420));
    third.setPosition(10, 10);
    windowGeometry::restore(third, settings);
    // The saved size was 300 x 900: the width is raised to the minimum of 360, the height is
    // already above 420 and stays.
    QCOMPARE(third.size(), QSize(360, 900));
    QCOMPARE(third.position(), QPoint(10, 10));
}

void TestDesktop::dialogInTheProgramsColours()
{
    OwnSettings own;
    Picking picking(own.settings);
    QFileDialog *dialog = picking.dialog;
    QVERIFY(dialog);
    QCOMPARE(dialog->style()->name(), QStringLiteral("fusion"));
    const QPalette palette = dialog->palette();
    // Dark like the program, the accent for what is selected.
    QVERIFY(palette.color(QPalette::Window).lightnessF() < 0.2);
    QVERIFY(palette.color(QPalette::Base).lightnessF() < 0.2);
    QCOMPARE(palette.color(QPalette::Highlight), QColor("#3DDC84"));
    // Every text at least 4.5:1 on what it is drawn on, usable or not.
    const struct {
        QPalette::ColorGroup group;
        QPalette::ColorRole text, ground;
    } pairs[] = {
        {QPalette::Active, QPalette::WindowText, QPalette::Window},
        {QPalette::Active, QPalette::Text, QPalette::Base},
        {QPalette::Active, QPalette::Text, QPalette::AlternateBase},
        {QPalette::Active, QPalette::PlaceholderText, QPalette::Base},
        {QPalette::Active, QPalette::ButtonText, QPalette::Button},
        {QPalette::Active, QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::Active, QPalette::ToolTipText, QPalette::ToolTipBase},
        {QPalette::Active, QPalette::Link, QPalette::Base},
        {QPalette::Inactive, QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::Disabled, QPalette::WindowText, QPalette::Window},
        {QPalette::Disabled, QPalette::Text, QPalette::Base},
        {QPalette::Disabled, QPalette::ButtonText, QPalette::Button},
        {QPalette::Disabled, QPalette::HighlightedText, QPalette::Highlight},
    };
    QStringList faint;
    // The faint pairs are gathered rather than failing at the first, so one run names them all, as
    // group/text/ground in enum numbers and then the ratio with two decimals.
    for (const auto &pair : pairs) {
        const double ratio = contrast(palette.color(pair.group, pair.text), palette.color(pair.group, pair.ground));
        if (ratio < 4.5)
            faint << QStringLiteral("%1/%2/%3: %4").arg(pair.group).arg(pair.text).arg(pair.ground).arg(ratio, 0, 'f', 2);
    }
    QCOMPARE(faint.join(", "), QString());
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCOMPARE(await(std::move(picking.chosen)), std::nullopt);
}

void TestDesktop::dialogInSpanish_data()
{
    // Each row says which of the two picks to make and the title its dialog must carry; the rest
    // of the texts are the same for both.
    QTest::addColumn<bool>("keyFile");
    QTest::addColumn<QString>("title");
    QTest::newRow("files") << false << QStringLiteral("Elegí los archivos");
    QTest::newRow("key file") << true << QStringLiteral("Elegí el archivo de la clave");
}

void TestDesktop::dialogInSpanish()
{
    QFETCH(bool, keyFile);
    QFETCH(QString, title);
    FileDialogPicker picker;
    QTemporaryDir dir;
    // The two picks return tasks of different types and only one is started per row, so each waits
    // in an optional. They are declared after the picker and so are destroyed before it.
    std::optional<QCoro::Task<std::optional<QList<QUrl>>>> files;
    std::optional<QCoro::Task<std::optional<QString>>> key;
    if (keyFile)
        key.emplace(picker.pickKeyFile(dir.path()));
    else
        files.emplace(picker.pickFiles());
    QFileDialog *dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), title);
    QCOMPARE(labelText(dialog, "lookInLabel"), QStringLiteral("Buscar en:"));
    QCOMPARE(labelText(dialog, "fileNameLabel"), QStringLiteral("Nombre:"));
    QCOMPARE(labelText(dialog, "fileTypeLabel"), QStringLiteral("Tipo:"));
    auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    // button() gives null when the box has no such button, so each is checked before its text is
    // read.
    QVERIFY(buttons->button(QDialogButtonBox::Open));
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("Abrir"));
    QVERIFY(buttons->button(QDialogButtonBox::Cancel));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Cancelar"));
    auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    QCOMPARE(types->currentText(), QStringLiteral("Todos los archivos (*)"));
    // "Cancelar" is the dialog's own cancel.
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
    // Only the task this row started holds a value; the other optional is empty and must not be
    // dereferenced.
    if (keyFile)
        QCOMPARE(await(std::move(*key)), std::nullopt);
    else
        QCOMPARE(await(std::move(*files)), std::nullopt);
}

// QTEST_MAIN makes the QApplication that the widgets need. The .moc include below it is there
// because the Q_OBJECT class lives in a .cpp file.
QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
