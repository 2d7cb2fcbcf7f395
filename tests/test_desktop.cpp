// What the program needs of the desktop, in a real display (Xvfb; no platform
// theme there, so Qt's widget dialog): several files can be chosen by typing
// their names, a cancel gives nothing; the window comes back where it was.
#include "await.h"
#include "ui/file_dialog_picker.h"
#include "ui/window_geometry.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QWindow>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The dialog once it is up and focused, or null.
QFileDialog *openDialog()
{
    for (int i = 0; i < 100; ++i) {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); dialog && dialog->isVisible())
            return dialog;
        QTest::qWait(50);
    }
    return nullptr;
}

// A pick asked of the picker, and its dialog once up (or null).
struct Picking {
    FileDialogPicker picker;
    QCoro::Task<std::optional<QList<QUrl>>> chosen = picker.pickFiles();
    QFileDialog *dialog = openDialog();
};

} // namespace

class TestDesktop : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void twoFilesByTypingTheirNames();
    void cancelGivesNothing();
    void keyFileFromItsFolder();
    void windowComesBackWhereItWas();
};

void TestDesktop::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real display (tests run it under Xvfb)");
}

void TestDesktop::twoFilesByTypingTheirNames()
{
    QTemporaryDir dir;
    for (const char *name : {"uno.txt", "dos.txt", "tres.txt"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Picking picking;
    QFileDialog *dialog = picking.dialog;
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
    QTest::keyClicks(name, QStringLiteral("\"uno.txt\" \"dos.txt\""));
    QTest::keyClick(name, Qt::Key_Return);
    const std::optional<QList<QUrl>> chosen = await(std::move(picking.chosen));
    QVERIFY(chosen);
    QCOMPARE(*chosen, (QList<QUrl>{QUrl::fromLocalFile(dir.filePath("uno.txt")),
                                   QUrl::fromLocalFile(dir.filePath("dos.txt"))}));
}

void TestDesktop::cancelGivesNothing()
{
    Picking picking;
    QVERIFY(picking.dialog);
    QTest::keyClick(picking.dialog, Qt::Key_Escape);
    QCOMPARE(await(std::move(picking.chosen)), std::nullopt);
}

void TestDesktop::keyFileFromItsFolder()
{
    QTemporaryDir dir;
    for (const char *name : {"id_ed25519", ".clave_oculta"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    FileDialogPicker picker;
    QCoro::Task<std::optional<QString>> chosen = picker.pickKeyFile(dir.path());
    QFileDialog *dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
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

void TestDesktop::windowComesBackWhereItWas()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath("corvane.conf"), QSettings::IniFormat);
    {
        QWindow first;
        first.setGeometry(QRect(120, 80, 500, 700));
        first.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        windowGeometry::save(first, settings);
    }
    QWindow second;
    second.setMinimumSize(QSize(360, 420));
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
    QCOMPARE(third.size(), QSize(360, 900));
    QCOMPARE(third.position(), QPoint(10, 10));
}

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
