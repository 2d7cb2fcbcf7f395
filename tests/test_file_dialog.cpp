// The desktop's open-file dialog behind the picker, in a real display (Xvfb;
// no platform theme there, so Qt's widget dialog): several files can be
// chosen by typing their names, and a cancel gives nothing.
#include "await.h"
#include "ui/file_dialog_picker.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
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

} // namespace

class TestFileDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void twoFilesByTypingTheirNames();
    void cancelGivesNothing();
};

void TestFileDialog::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs a real display (tests run it under Xvfb)");
}

void TestFileDialog::twoFilesByTypingTheirNames()
{
    QTemporaryDir dir;
    for (const char *name : {"uno.txt", "dos.txt", "tres.txt"}) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    FileDialogPicker picker;
    QCoro::Task<std::optional<QList<QUrl>>> picking = picker.pickFiles();
    QFileDialog *dialog = openDialog();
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
    const std::optional<QList<QUrl>> chosen = await(std::move(picking));
    QVERIFY(chosen);
    QCOMPARE(*chosen, (QList<QUrl>{QUrl::fromLocalFile(dir.filePath("uno.txt")),
                                   QUrl::fromLocalFile(dir.filePath("dos.txt"))}));
}

void TestFileDialog::cancelGivesNothing()
{
    FileDialogPicker picker;
    QCoro::Task<std::optional<QList<QUrl>>> picking = picker.pickFiles();
    QFileDialog *dialog = openDialog();
    QVERIFY(dialog);
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCOMPARE(await(std::move(picking)), std::nullopt);
}

QTEST_MAIN(TestFileDialog)
#include "test_file_dialog.moc"
