#include "ui/home_screen.h"
#include "base/errors.h"

#include "await.h"
#include "fakes.h"
#include "messages/listing_note.h"
#include "local_kinds.h"

#include "ui/clipboard_source.h"

#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using Urls = QList<QUrl>;
Q_DECLARE_METATYPE(std::exception_ptr)


// Where the screen keeps pasted images, each in a folder of its own.
struct HomeScreenAccess {
    static QStringList captureFolders(const HomeScreen &screen)
    {
        QStringList folders;
        for (const auto &folder : screen._captures)
            folders.append(folder->path());
        return folders;
    }
};

namespace {

const VpsConfig profile(QStringLiteral("example.org"), 2222, QStringLiteral("ana"),
                        QStringLiteral(" pw "), QStringLiteral("Drop"));

QList<RemoteFile> files(int count, const QString &prefix = QStringLiteral("f"))
{
    QList<RemoteFile> list;
    const QDateTime newest(QDate(2024, 3, 5), QTime(9, 7));
    for (int i = 0; i < count; ++i)
        list.append({prefix + QString::number(i), newest.addSecs(-60 * i)});
    return list;
}

const RememberedHostKey rememberedKey{QStringLiteral("ssh-ed25519"),
                                     QStringLiteral("SHA256:OLDoldOLDoldOLDoldOLDoldOLDoldOLDoldOLDold0")};
const RememberedHostKey presentedKey{QStringLiteral("ecdsa-sha2-nistp256"),
                                     QStringLiteral("SHA256:NEWnewNEWnewNEWnewNEWnewNEWnewNEWnewNEWnew1")};

// The session refused: the server showed `presented` where `remembered` was kept.
SftpConnectionException keyRefused(const RememberedHostKey &presented = presentedKey,
                                   const RememberedHostKey &remembered = rememberedKey)
{
    return hostKeyRefusal(remembered, presented);
}

Urls localUrls(const QStringList &paths)
{
    Urls urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

// A drop screen as the root makes it, with fakes behind it.
struct Fixture {
    FakeServices services;
    FakePicker picker;
    int edits = 0;
    // The batch's clock: the steady one until a test holds it.
    std::optional<std::chrono::milliseconds> now;
    std::unique_ptr<HomeScreen> screen;

    Fixture()
    {
        screen = std::make_unique<HomeScreen>(
            profile, services.factory(), picker,
            [this] {
                ++edits;
                services.last().log.append(QStringLiteral("onEdit"));
            },
            nullptr, [this] { return now ? *now : transfer::steadyNow(); });
    }
    std::chrono::milliseconds &fixedClock()
    {
        now = std::chrono::milliseconds{0};
        return *now;
    }
    FakeDropService &service() { return services.last(); }

    void pick(const Urls &choice)
    {
        screen->pickFiles();
        picker.requests.last()->succeed(choice);
    }
    UploadCall &startUpload(const QStringList &paths, const QString &note)
    {
        if (!paths.isEmpty())
            pick(localUrls(paths));
        screen->setNote(note);
        screen->upload();
        return *service().uploads.last();
    }
};

} // namespace

class TestHomeScreen : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstDisplayStartsFresh();
    void pickButtonText_data();
    void pickButtonText();
    void pickAddsLocalPathsToChoice();
    void pickCancelledKeepsChoice();
    void pickAnsweredAfterScreenGone();
    void droppedFilesJoinChoice();
    void handedFilesCheckedAsChosen_data();
    void handedFilesCheckedAsChosen();
    void handedDuringBatchWaitForTheNext_data();
    void handedDuringBatchWaitForTheNext();
    void refusedWhileWaitingIsSaid();
    void clipboardFormats_data();
    void clipboardFormats();
    void pasteTakesFilesThenImageThenText_data();
    void pasteTakesFilesThenImageThenText();
    void pastedImageKeptUntilItLandsOrLeaves_data();
    void pastedImageKeptUntilItLandsOrLeaves();
    void folderRefused_data();
    void folderRefused();
    void notAFileRefused_data();
    void notAFileRefused();
    void linkAndUndecodableNameTaken();
    void nothingToSend_data();
    void nothingToSend();
    void batchTakesPickedAndNoteAsTyped_data();
    void batchTakesPickedAndNoteAsTyped();
    void batchSuccess();
    void batchFailure_data();
    void batchFailure();
    void batchOutcomeAfterScreenGone_data();
    void batchOutcomeAfterScreenGone();
    void controlsDuringBatch();
    void noteTypedDuringBatchIsNotSentAndStays_data();
    void noteTypedDuringBatchIsNotSentAndStays();
    void batchProgress();
    void batchEndsOnceWithItsStatus_data();
    void batchEndsOnceWithItsStatus();
    void progressTextCoversTheBatch();
    void progressRedrawnWithoutReports();
    void cancelDuringBatch();
    void cancelOutcomes_data();
    void cancelOutcomes();
    void unfinishedBatchKeepsWhatDidNotLand_data();
    void unfinishedBatchKeepsWhatDidNotLand();
    void listingOutcomes();
    void partialListingNote();
    void cardShowsFirstTwelve();
    void overlappingListings_data();
    void overlappingListings();
    void pullIndicatorStaysUntilItsListingEnds();
    void listingAfterScreenGone();
    void statusKeptUntilNextUpload();
    void formatDate_data();
    void formatDate();
    void changedHostKeyOffersReview_data();
    void changedHostKeyOffersReview();
    void cancelledReviewChangesNothing();
    void otherFailuresOfferNoReview_data();
    void otherFailuresOfferNoReview();
    void offerGoesOnceAnOperationSucceeds_data();
    void offerGoesOnceAnOperationSucceeds();
    void confirmationTrustsTheKeyShown();
    void keyThatCouldNotBeRememberedIsStillOffered();
    void settingsClosesServiceThenAsksRoot();
    void screenGoingClosesService();
    void failedRefreshOverOldRows_data();
    void failedRefreshOverOldRows();
    void sizesAndTotal();
    void removeAndClear();
    void perFileStateThroughABatch_data();
    void perFileStateThroughABatch();
    void pickedAndFinalNames();
    void lostConnectionToldWhileTried_data();
    void lostConnectionToldWhileTried();
    void fileShareFollowsTheBytesBackAfterANewConnection();
};

void TestHomeScreen::firstDisplayStartsFresh()
{
    Fixture f;
    QCOMPARE(f.services.made.size(), 1);
    QCOMPARE(f.services.configs.first(), profile);
    QCOMPARE(f.service().log, QStringList{"listRecent"});

    QCOMPARE(f.screen->header(), QStringLiteral("ana@example.org:2222"));
    QCOMPARE(f.screen->files()->paths(), QStringList());
    QCOMPARE(f.screen->files()->label(), QStringLiteral("Tocá para elegir archivos"));
    QCOMPARE(f.screen->note(), QString());
    QVERIFY(!f.screen->batch()->running());
    QVERIFY(!f.screen->hasStatus());
    QVERIFY(!f.screen->statusIsError());
    QVERIFY(f.screen->listing()->loading());
    QVERIFY(f.screen->listing()->files().isEmpty());
    QVERIFY(!f.screen->listing()->refreshing());
}

void TestHomeScreen::pickButtonText_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("one") << QStringList{"/home/ana/a.txt"} << "1 archivo(s) elegido(s)"
                         << QStringList{"a.txt"};
    QTest::newRow("three") << QStringList{"/x/uno.pdf", "/y/z/dos tres.jpg", "/cuatro"}
                           << "3 archivo(s) elegido(s)"
                           << QStringList{"uno.pdf", "dos tres.jpg", "cuatro"};
}

void TestHomeScreen::pickButtonText()
{
    QFETCH(QStringList, paths);
    Fixture f;
    f.pick(localUrls(paths));
    QCOMPARE(f.screen->files()->paths(), paths);
    QTEST(f.screen->files()->label(), "label");
    QTEST(f.screen->files()->names(), "lines");
}

// A second pick adds to the first; a path already chosen is not added again.
void TestHomeScreen::pickAddsLocalPathsToChoice()
{
    Fixture f;
    QSignalSpy changed(f.screen.get()->files(), &PickedFiles::choiceChanged);
    f.pick(localUrls({"/a/uno", "/a/dos"}));
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/a/dos"}));

    f.pick({QUrl(QStringLiteral("https://example.org/x")), QUrl::fromLocalFile("/b/tres"),
            QUrl(QStringLiteral("content://media/4")), QUrl::fromLocalFile("/a/dos"), QUrl::fromLocalFile("/b/tres"),
            QUrl::fromLocalFile("/b/cuatro")});
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/a/dos", "/b/tres", "/b/cuatro"}));
    QCOMPARE(f.screen->files()->paths(), f.screen->files()->paths());
    QCOMPARE(changed.size(), 2);
    // Nothing new: nothing changes.
    f.pick(localUrls({"/a/uno"}));
    QCOMPARE(changed.size(), 2);
    QCOMPARE(f.picker.requests.size(), 3);
    QVERIFY(f.service().uploads.isEmpty());
}

void TestHomeScreen::pickCancelledKeepsChoice()
{
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    QSignalSpy changed(f.screen.get()->files(), &PickedFiles::choiceChanged);
    f.screen->pickFiles();
    f.picker.requests.last()->succeed(std::nullopt);
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno"});
    QCOMPARE(f.screen->files()->label(), QStringLiteral("1 archivo(s) elegido(s)"));
    QCOMPARE(changed.size(), 0);

    // A dialog that fails to open is a cancel too.
    f.screen->pickFiles();
    f.picker.requests.last()->fail(std::runtime_error("no dialog"));
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno"});
    QVERIFY(!f.screen->hasStatus());
}

void TestHomeScreen::pickAnsweredAfterScreenGone()
{
    Fixture f;
    f.screen->pickFiles();
    f.screen->dismiss();
    f.picker.requests.last()->succeed(localUrls({"/a/uno"}));
    QCOMPARE(f.screen->files()->paths(), QStringList());

    Fixture g;
    g.screen->pickFiles();
    g.screen.reset();
    g.picker.requests.last()->succeed(localUrls({"/a/uno"})); // must not touch the deleted screen
}

void TestHomeScreen::droppedFilesJoinChoice()
{
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    f.screen->dropFiles({QUrl::fromLocalFile("/d/dos"), QUrl(QStringLiteral("https://x/y")), QUrl::fromLocalFile("/a/uno")});
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/d/dos"}));

    f.startUpload({}, QStringLiteral("nota"));
    f.screen->dropFiles(localUrls({"/d/tres"}));
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/d/dos"}));
}

void TestHomeScreen::handedFilesCheckedAsChosen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("status");
    QTest::newRow("files") << QString() << QString();
    QTest::newRow("a folder among them") << "folder" << "No se puede subir una carpeta: raro";
    QTest::newRow("a pipe among them") << "pipe" << "No se puede subir raro: no es un archivo común (es una tubería con nombre)";
}

// From the command line or another start: the dialog's checks and sentences,
// the whole set refused for one file that can never go.
void TestHomeScreen::handedFilesCheckedAsChosen()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString odd;
    if (kind == "folder") {
        QVERIFY(QDir(dir.path()).mkdir("raro"));
        odd = dir.filePath("raro");
    } else if (!kind.isEmpty()) {
        odd = makeNotRegular(kind, dir.path(), QStringLiteral("raro"));
    }
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    QStringList handed{"/b/dos", "/a/uno", "/b/dos"};
    if (!odd.isEmpty())
        handed.append(odd);
    f.screen->addFiles(handed);
    QTEST(f.screen->statusText(), "status");
    QCOMPARE(f.screen->statusIsError(), !odd.isEmpty());
    QCOMPARE(f.screen->files()->paths(), odd.isEmpty() ? QStringList({"/a/uno", "/b/dos"}) : QStringList{"/a/uno"});
    QCOMPARE(f.screen->files()->waitingText(), QString());
}

void TestHomeScreen::handedDuringBatchWaitForTheNext_data()
{
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QStringList>("next");
    // What landed leaves; what waited joins after what is left, once each
    // ("/a/uno" landed, yet it was handed again: it goes again).
    QTest::newRow("batch lands") << false << QStringList({"/b/tres", "/a/uno", "/b/cuatro", "/a/dos"});
    QTest::newRow("batch fails after the first") << true
                                                 << QStringList({"/a/dos", "/b/tres", "/a/uno", "/b/cuatro"});
}

void TestHomeScreen::handedDuringBatchWaitForTheNext()
{
    QFETCH(bool, fails);
    QFETCH(QStringList, next);
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno", "/a/dos"}, QString());
    QSignalSpy waiting(f.screen.get()->files(), &PickedFiles::waitingChanged);
    f.screen->addFiles({"/b/tres"});
    QCOMPARE(f.screen->files()->waitingText(), QStringLiteral("1 archivo espera la próxima subida"));
    f.screen->addFiles({"/b/tres", "/a/uno", "/b/cuatro", "/a/dos"});
    QCOMPARE(f.screen->files()->waitingText(), QStringLiteral("4 archivos esperan la próxima subida"));
    QVERIFY(!f.screen->files()->waitingIsError());
    QCOMPARE(waiting.size(), 2);
    // The running batch keeps what it took, and so do its rows.
    QCOMPARE(call.files, QStringList({"/a/uno", "/a/dos"}));
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/a/dos"}));
    QCOMPARE(f.screen->files()->rowCount(), 2);

    call.landed(0, UploadedFile{QStringLiteral("uno")});
    if (fails) {
        call.outcome.fail(std::runtime_error("cortado"));
        // The row left keeps what the batch said of it.
        QCOMPARE(f.screen->files()->state(0), PickedFiles::State::NotSent);
        QCOMPARE(f.screen->files()->state(1), PickedFiles::State::Picked);
    } else {
        call.landed(1, UploadedFile{QStringLiteral("dos")});
        call.outcome.succeed({UploadedFile{QStringLiteral("uno")}, UploadedFile{QStringLiteral("dos")}});
    }
    QCOMPARE(f.screen->files()->paths(), next);
    QCOMPARE(f.screen->files()->paths(), next);
    QCOMPARE(f.screen->files()->waitingText(), QString());
    // The outcome of the batch is what the status says.
    QCOMPARE(f.screen->statusIsError(), fails);
    f.screen->upload();
    QCOMPARE(f.service().uploads.last()->files, next);
}

void TestHomeScreen::refusedWhileWaitingIsSaid()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("Fotos"));
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno"}, QString());
    f.screen->addFiles({"/b/dos"});
    f.screen->addFiles({"/b/tres", dir.filePath("Fotos")});
    // The batch's status stays; the refusal is said where what waits is.
    QCOMPARE(f.screen->statusText(), QStringLiteral("Subiendo…"));
    QCOMPARE(f.screen->files()->waitingText(), QStringLiteral("No se puede subir una carpeta: Fotos"));
    QVERIFY(f.screen->files()->waitingIsError());
    f.screen->addFiles({"/b/cuatro"});
    QCOMPARE(f.screen->files()->waitingText(), QStringLiteral("2 archivos esperan la próxima subida"));
    call.outcome.succeed({UploadedFile{QStringLiteral("uno")}});
    QCOMPARE(f.screen->files()->paths(), QStringList({"/b/dos", "/b/cuatro"}));
}

void TestHomeScreen::clipboardFormats_data()
{
    QTest::addColumn<QStringList>("formats");
    QTest::addColumn<QList<QByteArray>>("data");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("text");
    QTest::newRow("GNOME's copy") << QStringList{"x-special/gnome-copied-files"}
                                  << QList<QByteArray>{"copy\nfile:///a/uno.txt\nfile:///a/dos%20tres.pdf"}
                                  << QStringList({"/a/uno.txt", "/a/dos tres.pdf"}) << QString();
    QTest::newRow("GNOME's cut, and the list too")
        << QStringList{"x-special/gnome-copied-files", "text/uri-list"}
        << QList<QByteArray>{"cut\nfile:///a/uno.txt\n", "file:///otro\r\n"} << QStringList({"/a/uno.txt"}) << QString();
    QTest::newRow("uri list") << QStringList{"text/uri-list"}
                              << QList<QByteArray>{"# un comentario\r\nfile:///a/uno.txt\r\nfile:///b/caf%C3%A9\r\n"}
                              << QStringList({"/a/uno.txt", "/b/café"}) << QString();
    QTest::newRow("text") << QStringList{"text/plain"} << QList<QByteArray>{"hola\nmundo"} << QStringList()
                          << "hola\nmundo";
}

void TestHomeScreen::clipboardFormats()
{
    QFETCH(QStringList, formats);
    QFETCH(QList<QByteArray>, data);
    QFETCH(QStringList, files);
    QMimeData mime;
    for (qsizetype i = 0; i < formats.size(); ++i)
        mime.setData(formats[i], data[i]);
    const ClipboardContent content = clipboardContent(mime);
    QStringList paths;
    for (const QUrl &url : content.files)
        paths.append(localPathFromUrl(url));
    QCOMPARE(paths, files);
    QTEST(content.text, "text");
    QVERIFY(content.png.isEmpty());
}

namespace {

// A clipboard the test fills.
struct FakeClipboard : ClipboardSource {
    ClipboardContent held;
    ClipboardContent content() const override { return held; }
    bool holdsFiles() const override { return !held.files.isEmpty() || !held.png.isEmpty(); }
};

const QByteArray pngBytes = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");

} // namespace

void TestHomeScreen::pasteTakesFilesThenImageThenText_data()
{
    QTest::addColumn<QList<QUrl>>("files");
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("noteBefore");
    QTest::addColumn<QStringList>("picked");
    QTest::addColumn<QString>("note");
    const QList<QUrl> none;
    QTest::newRow("files over their names as text")
        << QList<QUrl>{QUrl::fromLocalFile("/c/uno"), QUrl::fromLocalFile("/a/uno")} << true << "/c/uno" << QString()
        << QStringList({"/a/uno", "/c/uno"}) << QString();
    QTest::newRow("image") << none << true << QString() << "escrito" << QStringList({"/a/uno", "captura"}) << "escrito";
    QTest::newRow("text, empty note") << none << false << "hola" << QString() << QStringList{"/a/uno"} << "hola";
    QTest::newRow("text, note written") << none << false << "hola" << "escrito" << QStringList{"/a/uno"} << "escrito";
    QTest::newRow("a web link is text") << QList<QUrl>{QUrl("https://example.org/x")} << false
                                        << "https://example.org/x" << QString() << QStringList{"/a/uno"}
                                        << "https://example.org/x";
}

void TestHomeScreen::pasteTakesFilesThenImageThenText()
{
    QFETCH(QList<QUrl>, files);
    QFETCH(bool, image);
    QFETCH(QString, text);
    QFETCH(QString, noteBefore);
    QFETCH(QStringList, picked);
    FakeClipboard clipboard;
    clipboard.held = {files, image ? pngBytes : QByteArray(), text};
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    f.screen->setNote(noteBefore);
    // Without a clipboard, nothing.
    f.screen->paste();
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno"});
    QVERIFY(!f.screen->clipboardHoldsFiles());
    f.screen->setClipboard(&clipboard);
    f.screen->paste();
    QStringList got = f.screen->files()->paths();
    if (picked.contains("captura")) {
        QCOMPARE(got.size(), 2);
        QVERIFY2(QRegularExpression("/captura_\\d{6}\\.png$").match(got.last()).hasMatch(), qPrintable(got.last()));
        QFile capture(got.last());
        QVERIFY(capture.open(QIODevice::ReadOnly));
        QCOMPARE(capture.readAll(), pngBytes);
        got.last() = "captura";
    }
    QCOMPARE(got, picked);
    QTEST(f.screen->note(), "note");
    QVERIFY(!f.screen->hasStatus());
}

void TestHomeScreen::pastedImageKeptUntilItLandsOrLeaves_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("lands") << "lands";
    QTest::newRow("lands on the retry") << "retry";
    QTest::newRow("taken out") << "removed";
    QTest::newRow("all taken out") << "cleared";
    QTest::newRow("screen goes") << "dismissed";
}

void TestHomeScreen::pastedImageKeptUntilItLandsOrLeaves()
{
    QFETCH(QString, end);
    FakeClipboard clipboard;
    clipboard.held.png = pngBytes;
    Fixture f;
    f.screen->setClipboard(&clipboard);
    f.pick(localUrls({"/a/uno"}));
    f.screen->paste();
    f.screen->paste();
    const QStringList picked = f.screen->files()->paths();
    QCOMPARE(picked.size(), 3);
    const QString capture = picked[1];
    QVERIFY(picked[2] != capture);
    const QStringList folders = HomeScreenAccess::captureFolders(*f.screen);
    QCOMPARE(folders.size(), 2);
    for (const QString &folder : folders) {
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    const auto gone = [](const QString &path) { return !QFileInfo::exists(path) && !QFileInfo::exists(QFileInfo(path).path()); };

    if (end == "lands" || end == "retry") {
        if (end == "retry") {
            UploadCall &first = f.startUpload({}, QString());
            first.landed(0, UploadedFile{QStringLiteral("uno")});
            first.outcome.fail(std::runtime_error("cortado"));
            // Still there for the next try.
            QVERIFY(QFileInfo::exists(capture));
            QCOMPARE(f.screen->files()->paths().size(), 2);
        }
        UploadCall &call = f.startUpload({}, QString());
        QCOMPARE(call.files.contains(capture), true);
        QVERIFY(QFileInfo::exists(capture));
        QList<UploadedFile> landed;
        for (qsizetype i = 0; i < call.files.size(); ++i) {
            landed.append(UploadedFile{QFileInfo(call.files[i]).fileName()});
            call.landed(i, landed.last());
        }
        call.outcome.succeed(landed);
    } else if (end == "removed") {
        f.screen->removePicked(1);
        QVERIFY(gone(capture));
        QVERIFY(QFileInfo::exists(f.screen->files()->paths()[1]));
        f.screen->removePicked(1);
    } else if (end == "cleared") {
        f.screen->clearPicked();
    } else {
        f.screen->dismiss();
    }
    QVERIFY(gone(capture));
    QVERIFY(gone(picked[2]));
    QVERIFY(HomeScreenAccess::captureFolders(*f.screen).isEmpty());
}

void TestHomeScreen::folderRefused_data()
{
    QTest::addColumn<bool>("dropped");
    QTest::newRow("chosen") << false;
    QTest::newRow("dropped") << true;
}

void TestHomeScreen::folderRefused()
{
    QFETCH(bool, dropped);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("Fotos"));
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    const QList<QUrl> withFolder{QUrl::fromLocalFile("/a/dos"), QUrl::fromLocalFile(dir.filePath("Fotos") + "/")};
    if (dropped)
        f.screen->dropFiles(withFolder);
    else
        f.pick(withFolder);
    // The whole choice is refused, naming the folder; the earlier one stays.
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno"});
    QCOMPARE(f.screen->statusText(), QStringLiteral("No se puede subir una carpeta: Fotos"));
    QVERIFY(f.screen->statusIsError());
}

void TestHomeScreen::notAFileRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<QString>("why");
    QTest::newRow("pipe") << "pipe" << false << "no es un archivo común (es una tubería con nombre)";
    QTest::newRow("pipe dropped") << "pipe" << true << "no es un archivo común (es una tubería con nombre)";
    QTest::newRow("socket") << "socket" << false << "no es un archivo común (es un socket)";
    QTest::newRow("device") << "device" << true << "no es un archivo común (es un dispositivo)";
    QTest::newRow("broken link") << "broken link" << false << "es un enlace simbólico que no lleva a ningún archivo";
}

// Told at once, without opening it: a pipe with no writer would block the window.
void TestHomeScreen::notAFileRefused()
{
    QFETCH(QString, kind);
    QFETCH(bool, dropped);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString odd = makeNotRegular(kind, dir.path(), QStringLiteral("raro"));
    QVERIFY(!odd.isEmpty());
    Fixture f;
    f.pick(localUrls({"/a/uno"}));
    const QList<QUrl> withOdd = localUrls({"/a/dos", odd});
    if (dropped)
        f.screen->dropFiles(withOdd);
    else
        f.pick(withOdd);
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno"});
    QCOMPARE(f.screen->statusText(), "No se puede subir " + QFileInfo(odd).fileName() + ": " + why);
    QVERIFY(f.screen->statusIsError());
}

// A link to a file is that file; a name that is not UTF-8 reaches the service
// as its bytes, read from the URL's percent-encoding.
void TestHomeScreen::linkAndUndecodableNameTaken()
{
    QTemporaryDir dir;
    const FileByBytes undecodable(dir.path(), "caf\xe9.txt", "x");
    QVERIFY(!undecodable.path.isEmpty());
    const QString link = dir.filePath("enlace.txt");
    QVERIFY(QFile::link(dir.filePath("destino.txt"), link));
    QVERIFY(QFile(dir.filePath("destino.txt")).open(QIODevice::WriteOnly));
    Fixture f;
    f.pick({QUrl::fromEncoded(QUrl::fromLocalFile(dir.path()).toEncoded() + "/caf%E9.txt"), QUrl::fromLocalFile(link)});
    QCOMPARE(f.screen->statusText(), QString());
    QCOMPARE(f.screen->files()->paths(), QStringList({undecodable.path, link}));
    QCOMPARE(localPathBytes(f.screen->files()->paths().first()), undecodable.bytes);
    UploadCall &call = f.startUpload({}, QString());
    QCOMPARE(call.files, f.screen->files()->paths());
    call.outcome.succeed({UploadedFile{"caf_.txt"}, UploadedFile{"enlace.txt"}});
}

void TestHomeScreen::nothingToSend_data()
{
    QTest::addColumn<QString>("note");
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces and line breaks") << QStringLiteral("  \n\t \r\n ");
    QTest::newRow("wide white space") << QStringLiteral("\u00A0\u3000\u2028\uFEFF");
}

void TestHomeScreen::nothingToSend()
{
    QFETCH(QString, note);
    Fixture f;
    f.screen->setNote(note);
    f.screen->upload();
    settle();
    QVERIFY(f.screen->hasStatus());
    QCOMPARE(f.screen->statusText(), QStringLiteral("Elegí un archivo o escribí una nota"));
    QVERIFY(f.screen->statusIsError());
    QVERIFY(!f.screen->batch()->running());
    QCOMPARE(f.screen->note(), note);
    QCOMPARE(f.service().log, QStringList{"listRecent"});
}

void TestHomeScreen::batchTakesPickedAndNoteAsTyped_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("note");
    QTest::newRow("note alone") << QStringList() << QStringLiteral("  hola \n");
    QTest::newRow("file with blank note") << QStringList{"/a/uno.txt"} << QStringLiteral(" \n ");
    QTest::newRow("files and note") << QStringList{"/a/uno.txt", "/b/dos.png"} << QStringLiteral("x");
}

void TestHomeScreen::batchTakesPickedAndNoteAsTyped()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, note);
    Fixture f;
    UploadCall &call = f.startUpload(paths, note);
    QCOMPARE(f.service().uploads.size(), 1);
    QCOMPARE(call.files, paths);
    QCOMPARE(call.note, note);
    QVERIFY(f.screen->batch()->running());
    QCOMPARE(f.screen->statusText(), QStringLiteral("Subiendo…"));
    QVERIFY(!f.screen->statusIsError());
}

void TestHomeScreen::batchSuccess()
{
    Fixture f;
    f.service().listings.first()->succeed(files(3));
    UploadCall &call = f.startUpload({"/a/uno.txt", "/a/dos.txt"}, QStringLiteral("nota"));
    call.outcome.succeed({{"uno.txt"}, {"dos_1.txt"}, {"nota_091500.txt"}});

    QCOMPARE(f.screen->statusText(), QStringLiteral("Listo: 2 archivos y la nota"));
    const QVariantList rows = f.screen->landedRows();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[1].toMap().value("text").toString(), QStringLiteral("dos.txt → dos_1.txt"));
    QCOMPARE(rows[2].toMap().value("finalName").toString(), QStringLiteral("nota_091500.txt"));
    QVERIFY(!f.screen->statusIsError());
    QVERIFY(!f.screen->batch()->running());
    QCOMPARE(f.screen->files()->paths(), QStringList());
    QCOMPARE(f.screen->files()->label(), QStringLiteral("Tocá para elegir archivos"));
    QCOMPARE(f.screen->note(), QString());
    // A new listing runs; the card hides its rows behind the bar meanwhile.
    QCOMPARE(f.service().listings.size(), 2);
    QVERIFY(f.screen->listing()->loading());
    QCOMPARE(f.service().log, QStringList({"listRecent", "uploadFiles", "listRecent"}));
}

void TestHomeScreen::batchFailure_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("status");

    QTest::newRow("connection") << std::make_exception_ptr(passwordRefusal())
                                << QStringLiteral("Usuario o contraseña incorrectos");
    QTest::newRow("local read")
        << std::make_exception_ptr(LocalFileError(LocalFileError::Missing, "/a/uno.txt", "No such file or directory"))
        << "Error al subir: no existe el archivo uno.txt\nNo existe el archivo /a/uno.txt";
    // The server is named as the profile has it.
    QTest::newRow("ssh layer") << std::make_exception_ptr(ProtocolError(QStringLiteral("bad packet")))
                               << "Error al subir: Error de protocolo SSH: bad packet\n"
                                  "example.org:2222 no siguió el protocolo SSH y se cortó la conexión";
    QTest::newRow("accented text") << std::make_exception_ptr(std::runtime_error("Operación denegada"))
                                   << "Error al subir: error inesperado (Operación denegada)";
    QTest::newRow("not an exception class") << std::make_exception_ptr(42)
                                            << "Error al subir: error desconocido";
}

void TestHomeScreen::batchFailure()
{
    QFETCH(std::exception_ptr, failure);
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno.txt"}, QStringLiteral("nota"));
    call.outcome.fail(failure);

    QTEST(f.screen->statusText(), "status");
    QVERIFY(f.screen->statusIsError());
    QVERIFY(!f.screen->batch()->running());
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno.txt"});
    QCOMPARE(f.screen->note(), QStringLiteral("nota"));
    QCOMPARE(f.service().listings.size(), 1);

    // The same input can go again at once, on the same service.
    f.screen->upload();
    QCOMPARE(f.service().uploads.size(), 2);
    QCOMPARE(f.service().uploads.last()->files, QStringList{"/a/uno.txt"});
    QCOMPARE(f.service().uploads.last()->note, QStringLiteral("nota"));
    QCOMPARE(f.services.made.size(), 1);
}

void TestHomeScreen::batchOutcomeAfterScreenGone_data()
{
    QTest::addColumn<int>("outcome"); // 0 success, 1 connection failure, 2 other failure
    QTest::addColumn<bool>("deleted");
    for (bool deleted : {false, true}) {
        const char *how = deleted ? "deleted" : "dismissed";
        QTest::addRow("success, %s", how) << 0 << deleted;
        QTest::addRow("connection failure, %s", how) << 1 << deleted;
        QTest::addRow("other failure, %s", how) << 2 << deleted;
    }
}

void TestHomeScreen::batchOutcomeAfterScreenGone()
{
    QFETCH(int, outcome);
    QFETCH(bool, deleted);
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno.txt"}, QStringLiteral("nota"));
    HomeScreen *screen = f.screen.get();
    QSignalSpy status(screen, &HomeScreen::statusChanged);
    if (deleted)
        f.screen.reset();
    else
        screen->dismiss();

    if (outcome == 0)
        call.outcome.succeed({{"uno.txt"}});
    else if (outcome == 1)
        call.outcome.fail(connectionRefusal());
    else
        call.outcome.fail(std::runtime_error("boom"));
    call.progress(1, 2, QStringLiteral("uno.txt"), 1);
    settle();

    QCOMPARE(f.service().listings.size(), 1);
    if (!deleted) {
        QCOMPARE(status.size(), 0);
        QVERIFY(screen->batch()->running());
        QCOMPARE(screen->statusText(), QStringLiteral("Subiendo…"));
        QCOMPARE(screen->files()->paths(), QStringList{"/a/uno.txt"});
        QCOMPARE(screen->batch()->total(), 0);
    }
}

void TestHomeScreen::controlsDuringBatch()
{
    Fixture f;
    f.startUpload({"/a/uno.txt"}, QStringLiteral("nota"));
    f.screen->upload();
    f.screen->pickFiles();
    f.screen->openSettings();
    settle();
    QCOMPARE(f.service().uploads.size(), 1);
    QVERIFY(f.picker.requests.size() == 1); // the one of startUpload
    QCOMPARE(f.service().closes, 0);
    QCOMPARE(f.edits, 0);
    // The views' controls bind to the same rule.
    QVERIFY(!f.screen->controlsEnabled());
    f.screen->removePicked(0);
    f.screen->clearPicked();
    QCOMPARE(f.screen->files()->paths(), QStringList{"/a/uno.txt"});

    // The note stays editable and pull-to-refresh still lists.
    f.screen->setNote(QStringLiteral("otra"));
    QCOMPARE(f.screen->note(), QStringLiteral("otra"));
    f.screen->listing()->refresh();
    QCOMPARE(f.service().listings.size(), 2);
    QVERIFY(f.screen->listing()->refreshing());
}

void TestHomeScreen::noteTypedDuringBatchIsNotSentAndStays_data()
{
    QTest::addColumn<QString>("typedMeanwhile");
    QTest::addColumn<QString>("left");
    QTest::newRow("untouched") << "primera" << "";
    QTest::newRow("added to") << "primera y más" << "primera y más";
    QTest::newRow("emptied") << "" << "";
}

void TestHomeScreen::noteTypedDuringBatchIsNotSentAndStays()
{
    QFETCH(QString, typedMeanwhile);
    QFETCH(QString, left);
    Fixture f;
    UploadCall &call = f.startUpload({}, QStringLiteral("primera"));
    f.screen->setNote(typedMeanwhile);
    QCOMPARE(call.note, QStringLiteral("primera"));
    call.outcome.succeed({{"nota_101010.txt"}});
    QCOMPARE(f.screen->note(), left);
}

void TestHomeScreen::batchEndsOnceWithItsStatus_data()
{
    QTest::addColumn<int>("ending"); // 0 success, 1 a failure, 2 a cancel
    QTest::addColumn<bool>("isError");
    QTest::newRow("success") << 0 << false;
    QTest::newRow("failure") << 1 << true;
    QTest::newRow("cancel") << 2 << false;
}

// Whoever follows the batch (the window's title, a notification) is told it
// ended once, after the screen shows its outcome and takes input again.
void TestHomeScreen::batchEndsOnceWithItsStatus()
{
    QFETCH(int, ending);
    Fixture f;
    QSignalSpy enabled(f.screen.get(), &HomeScreen::controlsEnabledChanged);
    UploadCall &call = f.startUpload({"/a/uno.txt"}, QString());
    QCOMPARE(enabled.size(), 1);
    QStringList seen;
    QObject::connect(f.screen->batch(), &DropBatch::ended, f.screen.get(), [&](const QString &status, bool isError) {
        seen.append(status + (isError ? " (error)" : ""));
        QVERIFY(!f.screen->batch()->running());
        QVERIFY(f.screen->controlsEnabled());
        QCOMPARE(f.screen->statusText(), status);
    });
    if (ending == 0) {
        call.outcome.succeed({{"uno.txt"}});
    } else if (ending == 1) {
        call.outcome.fail(std::runtime_error("disk on fire"));
    } else {
        f.screen->cancelUpload();
        call.outcome.fail(UploadCancelled());
    }
    QFETCH(bool, isError);
    QCOMPARE(seen, QStringList{f.screen->statusText() + (isError ? " (error)" : "")});
    QCOMPARE(enabled.size(), 2);
    if (ending == 0)
        QCOMPARE(seen.first(), QStringLiteral("Listo: 1 archivo"));
    // A batch of a screen that went is told to no one.
    Fixture gone;
    UploadCall &orphan = gone.startUpload({"/a/uno.txt"}, QString());
    QSignalSpy endedAfter(gone.screen->batch(), &DropBatch::ended);
    gone.screen->dismiss();
    orphan.outcome.succeed({{"uno.txt"}});
    QCOMPARE(endedAfter.size(), 0);
}

void TestHomeScreen::batchProgress()
{
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno.txt", "/a/dos.txt"}, QString());
    QCOMPARE(f.screen->batch()->total(), 0);
    QSignalSpy changed(f.screen.get()->batch(), &DropBatch::progressChanged);
    call.progress(16384, 50000, QStringLiteral("uno.txt"), 16384);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(f.screen->batch()->sent(), 16384);
    QCOMPARE(f.screen->batch()->total(), 50000);
    QCOMPARE(f.screen->batch()->fileName(), QStringLiteral("uno.txt"));
    QCOMPARE(f.screen->statusText(), QStringLiteral("Subiendo…"));

    call.outcome.succeed({{"uno.txt"}, {"dos.txt"}});
    QCOMPARE(f.screen->batch()->sent(), 0);
    QCOMPARE(f.screen->batch()->total(), 0);
    QCOMPARE(f.screen->batch()->fileName(), QString());
    // A late report of the ended batch changes nothing.
    call.progress(50000, 50000, QStringLiteral("dos.txt"), 33616);
    QCOMPARE(f.screen->batch()->total(), 0);
}

void TestHomeScreen::progressTextCoversTheBatch()
{
    Fixture f;
    std::chrono::milliseconds &now = f.fixedClock();
    UploadCall &call = f.startUpload({"/a/uno.bin", "/a/dos.bin"}, QString());
    QCOMPARE(f.screen->batch()->progressText(), QString());

    QSignalSpy changed(f.screen.get()->batch(), &DropBatch::progressChanged);
    call.progress(0, 48'000'000, QStringLiteral("uno.bin"), 0);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("0 B de 48,0 MB"));
    // Across files: the bytes and the speed are the batch's.
    now = std::chrono::milliseconds(1000);
    call.progress(9'800'000, 48'000'000, QStringLiteral("uno.bin"), 9'800'000);
    now = std::chrono::milliseconds(1250);
    call.progress(12'300'000, 48'000'000, QStringLiteral("dos.bin"), 2'500'000);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("12,3 MB de 48,0 MB · 9,8 MB/s · quedan 4 s"));
    QCOMPARE(changed.size(), 3);

    call.outcome.succeed({{"uno.bin"}, {"dos.bin"}});
    QCOMPARE(f.screen->batch()->progressText(), QString());

    // The next batch measures its own speed from its start.
    UploadCall &next = f.startUpload({"/a/tres.bin"}, QString());
    next.progress(1'000'000, 2'000'000, QStringLiteral("tres.bin"), 1'000'000);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("1,0 MB de 2,0 MB"));
}

void TestHomeScreen::progressRedrawnWithoutReports()
{
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno.bin"}, QString());
    call.progress(100, 1000, QStringLiteral("uno.bin"), 100);
    // A stalled upload gets no reports; the view is told to read again.
    QSignalSpy changed(f.screen.get()->batch(), &DropBatch::progressChanged);
    QVERIFY(changed.wait(1500));
    call.outcome.succeed({{"uno.bin"}});
    changed.clear();
    QVERIFY(!changed.wait(1200));
}

void TestHomeScreen::cancelDuringBatch()
{
    Fixture f;
    // Nothing runs: nothing to stop.
    f.screen->cancelUpload();
    QCOMPARE(f.service().cancels, 0);

    UploadCall &call = f.startUpload({"/a/uno.bin", "/a/dos.bin"}, QStringLiteral("nota"));
    QSignalSpy uploading(f.screen.get()->batch(), &DropBatch::runningChanged);
    f.screen->cancelUpload();
    QCOMPARE(f.service().cancels, 1);
    QVERIFY(f.screen->batch()->running());
    QVERIFY(f.screen->batch()->cancelling());
    QCOMPARE(uploading.size(), 1);
    QCOMPARE(f.screen->statusText(), QStringLiteral("Cancelando…"));
    QVERIFY(!f.screen->statusIsError());
    // Asked once; the batch decides when it ends.
    f.screen->cancelUpload();
    QCOMPARE(f.service().cancels, 1);

    call.outcome.fail(UploadCancelled());
    QVERIFY(!f.screen->batch()->running());
    QVERIFY(!f.screen->batch()->cancelling());
    QCOMPARE(f.screen->statusText(), QStringLiteral("Subida cancelada\nNo se subieron: 2 archivos y la nota"));
    QVERIFY(!f.screen->statusIsError());
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno.bin", "/a/dos.bin"}));
    QCOMPARE(f.screen->note(), QStringLiteral("nota"));
    QCOMPARE(f.screen->batch()->progressText(), QString());
    QCOMPARE(f.service().listings.size(), 1);

    // The next batch can be cancelled again.
    f.screen->upload();
    f.screen->cancelUpload();
    QCOMPARE(f.service().cancels, 2);
}

void TestHomeScreen::cancelOutcomes_data()
{
    QTest::addColumn<int>("outcome"); // 0 every file landed anyway, 1 another failure came first
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("isError");
    QTest::newRow("cancelled too late: the batch succeeded") << 0 << "Listo: 1 archivo" << false;
    QTest::newRow("a failure came first") << 1
                                          << "Error al subir: se cortó la conexión\nSe cortó la conexión con "
                                             "example.org:2222: la cerró el servidor"
                                          << true;
}

void TestHomeScreen::cancelOutcomes()
{
    QFETCH(int, outcome);
    Fixture f;
    UploadCall &call = f.startUpload({"/a/uno.bin"}, QString());
    f.screen->cancelUpload();
    if (outcome == 0)
        call.outcome.succeed({{"uno.bin"}});
    else
        call.outcome.fail(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("Connection closed by the server")}));
    QTEST(f.screen->statusText(), "status");
    QTEST(f.screen->statusIsError(), "isError");
    QVERIFY(!f.screen->batch()->cancelling());
}

void TestHomeScreen::unfinishedBatchKeepsWhatDidNotLand_data()
{
    QTest::addColumn<int>("landedCount"); // the first files of the batch, the note last
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<QString>("noteAtEnd");
    QTest::addColumn<QStringList>("picked");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("status");
    // The status counts; the names of what landed are its rows.
    QTest::addColumn<QStringList>("landedTexts");

    const QString sentNote = QStringLiteral("nota");
    const QString failed = QStringLiteral("Error al subir: no existe el archivo dos.bin\nNo existe el archivo /a/dos.bin");
    const QStringList allLanded{"uno.bin", "dos.bin → dos_1.bin", "tres.bin", "la nota → nota_101500.txt"};
    QTest::newRow("failed before anything landed")
        << 0 << false << sentNote << QStringList{"/a/uno.bin", "/b/dos.bin", "/a/tres.bin"} << sentNote << failed
        << QStringList();
    QTest::newRow("failed after the first file")
        << 1 << false << sentNote << QStringList{"/b/dos.bin", "/a/tres.bin"} << sentNote
        << failed + "\nYa están en el servidor: 1 archivo\nNo se subieron: 2 archivos y la nota" << allLanded.mid(0, 1);
    QTest::newRow("cancelled after two files")
        << 2 << true << sentNote << QStringList{"/a/tres.bin"} << sentNote
        << "Subida cancelada\nYa están en el servidor: 2 archivos\nNo se subieron: 1 archivo y la nota"
        << allLanded.mid(0, 2);
    QTest::newRow("every file landed, not the note")
        << 3 << true << sentNote << QStringList() << sentNote
        << "Subida cancelada\nYa están en el servidor: 3 archivos\nNo se subieron: la nota" << allLanded.mid(0, 3);
    QTest::newRow("the note landed: the field is emptied")
        << 4 << true << sentNote << QStringList() << QString()
        << "Subida cancelada\nYa están en el servidor: 3 archivos y la nota" << allLanded;
    QTest::newRow("the note landed, but was typed on: it stays")
        << 4 << false << "nota y más" << QStringList() << "nota y más"
        << failed + "\nYa están en el servidor: 3 archivos y la nota" << allLanded;
    QTest::newRow("typed on, nothing landed: it stays")
        << 0 << true << "otra" << QStringList{"/a/uno.bin", "/b/dos.bin", "/a/tres.bin"} << "otra"
        << "Subida cancelada\nNo se subieron: 3 archivos y la nota" << QStringList();
}

void TestHomeScreen::unfinishedBatchKeepsWhatDidNotLand()
{
    QFETCH(int, landedCount);
    QFETCH(bool, cancelled);
    QFETCH(QString, noteAtEnd);
    QFETCH(QStringList, picked);
    QFETCH(QString, note);
    Fixture f;
    f.service().listings.first()->succeed(files(2));
    const QStringList paths{"/a/uno.bin", "/b/dos.bin", "/a/tres.bin"};
    UploadCall &call = f.startUpload(paths, QStringLiteral("nota"));
    const QStringList finalNames{"uno.bin", "dos_1.bin", "tres.bin", "nota_101500.txt"};
    for (int i = 0; i < landedCount; ++i)
        call.landed(i, {finalNames[i]});
    f.screen->setNote(noteAtEnd);
    if (cancelled) {
        f.screen->cancelUpload();
        call.outcome.fail(UploadCancelled());
    } else {
        call.outcome.fail(LocalFileError(LocalFileError::Missing, "/a/dos.bin", "No such file or directory"));
    }

    QVERIFY(!f.screen->batch()->running());
    QCOMPARE(f.screen->files()->paths(), picked);
    QCOMPARE(f.screen->note(), note);
    QTEST(f.screen->statusText(), "status");
    QStringList landedTexts;
    for (const QVariant &row : f.screen->landedRows())
        landedTexts.append(row.toMap().value("text").toString());
    QTEST(landedTexts, "landedTexts");
    QCOMPARE(f.screen->statusIsError(), !cancelled);
    // The list is read again when something went up.
    QCOMPARE(f.service().listings.size(), landedCount > 0 ? 2 : 1);

    // Pressing SUBIR again sends only what is left.
    f.screen->setNote(note);
    f.screen->upload();
    if (picked.isEmpty() && note.isEmpty()) {
        QCOMPARE(f.service().uploads.size(), 1);
    } else {
        QCOMPARE(f.service().uploads.size(), 2);
        QCOMPARE(f.service().uploads.last()->files, picked);
        QCOMPARE(f.service().uploads.last()->note, note);
    }
}

void TestHomeScreen::listingOutcomes()
{
    Fixture f;
    // The first listing failing leaves no rows and says why, in the card only.
    f.service().listings.first()->fail(connectionRefusal());
    QVERIFY(!f.screen->listing()->loading());
    QVERIFY(f.screen->listing()->files().isEmpty());
    QCOMPARE(f.screen->listing()->rows(), QVariantList());
    QCOMPARE(f.screen->listing()->note(), QStringLiteral("No se pudo conectar a vps.example.org:2222 (Connection refused)\n"
                                                         "vps.example.org no acepta conexiones en el puerto 2222"));
    QVERIFY(!f.screen->hasStatus());

    f.screen->listing()->refresh();
    QVERIFY(f.screen->listing()->loading());
    f.service().listings.last()->succeed(files(2, "a"));
    QVERIFY(!f.screen->listing()->loading());
    QCOMPARE(f.screen->listing()->files(), files(2, "a"));
    QCOMPARE(f.screen->listing()->note(), QString());

    // A failed refresh brings the earlier rows back, marked as not refreshed.
    f.screen->listing()->refresh();
    QVERIFY(f.screen->listing()->loading());
    f.service().listings.last()->fail(std::runtime_error("gone"));
    QVERIFY(!f.screen->listing()->loading());
    QCOMPARE(f.screen->listing()->files(), files(2, "a"));
    QCOMPARE(f.screen->listing()->note(), QStringLiteral("No se pudo leer la lista: error inesperado (gone)"));
    QVERIFY(f.screen->listing()->stale());
    QVERIFY(!f.screen->hasStatus());

    // The next good listing clears it.
    f.screen->listing()->refresh();
    f.service().listings.last()->succeed(files(1, "b"));
    QCOMPARE(f.screen->listing()->note(), QString());
    QVERIFY(!f.screen->listing()->stale());
}

// Rows that are the newest of part of a folder say so; the note belongs to
// those rows: it stays over them when a refresh fails, and goes with a whole listing.
void TestHomeScreen::partialListingNote()
{
    Fixture f;
    f.service().partial = true;
    f.service().listings.first()->succeed(files(3, "a"));
    QCOMPARE(f.screen->listing()->partialNote(), ::partialListingNote());
    QVERIFY(f.screen->listing()->partialNote().contains(QStringLiteral("1.000.000")));
    QCOMPARE(f.screen->listing()->note(), QString());

    f.screen->listing()->refresh();
    f.service().listings.last()->fail(std::runtime_error("gone"));
    QVERIFY(f.screen->listing()->stale());
    QCOMPARE(f.screen->listing()->partialNote(), ::partialListingNote());

    f.service().partial = false;
    f.screen->listing()->refresh();
    f.service().listings.last()->succeed(files(3, "b"));
    QCOMPARE(f.screen->listing()->partialNote(), QString());
}

void TestHomeScreen::cardShowsFirstTwelve()
{
    Fixture f;
    f.service().listings.first()->succeed(files(20));
    QCOMPARE(f.screen->listing()->files().size(), 20);
    const QVariantList rows = f.screen->listing()->rows();
    QCOMPARE(rows.size(), 12);
    QCOMPARE(rows.first().toMap().value("name").toString(), QStringLiteral("f0"));
    QCOMPARE(rows.first().toMap().value("date").toString(), QStringLiteral("2024-03-05 09:07"));
    QCOMPARE(rows.last().toMap().value("name").toString(), QStringLiteral("f11"));
    QCOMPARE(rows.last().toMap().value("date").toString(), QStringLiteral("2024-03-05 08:56"));
}

void TestHomeScreen::overlappingListings_data()
{
    QTest::addColumn<bool>("laterSucceeds");
    QTest::newRow("both succeed: the last to end wins") << true;
    QTest::newRow("the later fails: the earlier list stays") << false;
}

void TestHomeScreen::overlappingListings()
{
    QFETCH(bool, laterSucceeds);
    Fixture f;
    f.screen->listing()->refresh();
    f.screen->listing()->refresh();
    QCOMPARE(f.service().listings.size(), 3);

    // Ended out of order: the bar goes at the first end.
    f.service().listings[1]->succeed(files(1, "b"));
    QVERIFY(!f.screen->listing()->loading());
    QCOMPARE(f.screen->listing()->files(), files(1, "b"));

    f.service().listings[0]->succeed(files(2, "a"));
    QCOMPARE(f.screen->listing()->files(), files(2, "a"));

    if (laterSucceeds)
        f.service().listings[2]->succeed(files(3, "c"));
    else
        f.service().listings[2]->fail(std::runtime_error("x"));
    QVERIFY(!f.screen->listing()->loading());
    QCOMPARE(f.screen->listing()->files(), laterSucceeds ? files(3, "c") : files(2, "a"));
}

void TestHomeScreen::pullIndicatorStaysUntilItsListingEnds()
{
    Fixture f;
    QSignalSpy changed(f.screen.get()->listing(), &RecentFiles::refreshingChanged);
    f.screen->listing()->refresh();
    QVERIFY(f.screen->listing()->refreshing());
    f.service().listings[0]->succeed(files(1));
    QVERIFY(!f.screen->listing()->loading());
    QVERIFY(f.screen->listing()->refreshing());

    f.service().listings[1]->fail(std::runtime_error("x"));
    QVERIFY(!f.screen->listing()->refreshing());
    QCOMPARE(changed.size(), 2);
}

void TestHomeScreen::listingAfterScreenGone()
{
    Fixture f;
    HomeScreen *screen = f.screen.get();
    screen->dismiss();
    f.service().listings[0]->succeed(files(3));
    QVERIFY(screen->listing()->loading());
    QVERIFY(screen->listing()->files().isEmpty());

    Fixture g;
    g.screen->listing()->refresh();
    g.screen.reset();
    g.service().listings[0]->succeed(files(3));
    g.service().listings[1]->fail(std::runtime_error("closed"));
}

void TestHomeScreen::statusKeptUntilNextUpload()
{
    Fixture f;
    f.screen->upload();
    QCOMPARE(f.screen->statusText(), QStringLiteral("Elegí un archivo o escribí una nota"));
    QSignalSpy status(f.screen.get(), &HomeScreen::statusChanged);
    f.pick(localUrls({"/a/uno"}));
    f.screen->listing()->refresh();
    f.service().listings[0]->fail(std::runtime_error("x"));
    f.service().listings[1]->succeed(files(1));
    QCOMPARE(status.size(), 0);
    QVERIFY(f.screen->statusIsError());

    f.screen->upload();
    QCOMPARE(f.screen->statusText(), QStringLiteral("Subiendo…"));
    QVERIFY(!f.screen->statusIsError());
}

void TestHomeScreen::formatDate_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("text");
    QTest::newRow("morning") << QDateTime(QDate(2024, 3, 5), QTime(9, 7, 59)) << "2024-03-05 09:07";
    QTest::newRow("just after midnight") << QDateTime(QDate(2025, 1, 2), QTime(0, 5)) << "2025-01-02 00:05";
    QTest::newRow("late evening") << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 1)) << "2023-12-31 23:59";
    QTest::newRow("year below 1000") << QDateTime(QDate(987, 10, 11), QTime(12, 30)) << "987-10-11 12:30";
}

void TestHomeScreen::formatDate()
{
    QFETCH(QDateTime, when);
    QTEST(RecentFiles::formatDate(when), "text");
}

void TestHomeScreen::changedHostKeyOffersReview_data()
{
    QTest::addColumn<bool>("fromUpload");
    QTest::newRow("refused listing") << false;
    QTest::newRow("refused batch") << true;
}

void TestHomeScreen::changedHostKeyOffersReview()
{
    QFETCH(bool, fromUpload);
    Fixture f;
    QSignalSpy changed(f.screen.get()->keyReview(), &KeyReview::changed);
    if (fromUpload) {
        f.service().listings.first()->succeed(files(1));
        f.startUpload({"/a/uno.txt"}, QString()).outcome.fail(keyRefused());
    } else {
        f.service().listings.first()->fail(keyRefused());
    }
    QVERIFY(f.screen->keyReview()->refused());
    QVERIFY(!f.screen->keyReview()->reviewing());
    QCOMPARE(changed.size(), 1);
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), QString());

    f.screen->keyReview()->open();
    QVERIFY(f.screen->keyReview()->reviewing());
    QCOMPARE(f.screen->keyReview()->rememberedFingerprint(), rememberedKey.fingerprint);
    QCOMPARE(f.screen->keyReview()->rememberedAlgorithm(), QStringLiteral("ssh-ed25519"));
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), presentedKey.fingerprint);
    QCOMPARE(f.screen->keyReview()->presentedAlgorithm(), QStringLiteral("ecdsa-sha2-nistp256"));
    QCOMPARE(f.service().log.count("trustHostKey"), 0);

    const qsizetype listings = f.service().listings.size();
    f.screen->keyReview()->trust();
    settle();
    QCOMPARE(f.service().trusted, QList<RememberedHostKey>{presentedKey});
    QVERIFY(!f.screen->keyReview()->reviewing());
    QVERIFY(!f.screen->keyReview()->refused());
    // Listed again, after the key is remembered: the next session accepts it.
    QCOMPARE(f.service().listings.size(), listings + 1);
    QCOMPARE(f.service().log.mid(f.service().log.size() - 2), QStringList({"trustHostKey", "listRecent"}));
    QVERIFY(f.screen->listing()->loading());
    // Once only.
    f.screen->keyReview()->trust();
    settle();
    QCOMPARE(f.service().trusted.size(), 1);
}

void TestHomeScreen::cancelledReviewChangesNothing()
{
    Fixture f;
    f.service().listings.first()->fail(keyRefused());
    f.screen->keyReview()->open();
    f.screen->keyReview()->cancel();
    settle();
    QVERIFY(!f.screen->keyReview()->reviewing());
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), QString());
    QVERIFY(f.service().trusted.isEmpty());
    QCOMPARE(f.service().log, QStringList{"listRecent"});
    // The offer stays, and confirming without a review open trusts nothing.
    QVERIFY(f.screen->keyReview()->refused());
    f.screen->keyReview()->trust();
    settle();
    QVERIFY(f.service().trusted.isEmpty());

    // Opened again, it shows the same keys.
    f.screen->keyReview()->open();
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), presentedKey.fingerprint);
}

void TestHomeScreen::otherFailuresOfferNoReview_data()
{
    QTest::addColumn<bool>("fromUpload");
    QTest::addColumn<std::exception_ptr>("failure");
    const auto wrongPassword = std::make_exception_ptr(passwordRefusal());
    const auto lost = std::make_exception_ptr(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("Connection closed by the server")}));
    QTest::newRow("listing, wrong password") << false << wrongPassword;
    QTest::newRow("listing, connection lost") << false << lost;
    QTest::newRow("batch, wrong password") << true << wrongPassword;
    QTest::newRow("batch, connection lost") << true << lost;
    QTest::newRow("batch, cancelled") << true << std::make_exception_ptr(UploadCancelled());
}

void TestHomeScreen::otherFailuresOfferNoReview()
{
    QFETCH(bool, fromUpload);
    QFETCH(std::exception_ptr, failure);
    Fixture f;
    QSignalSpy changed(f.screen.get()->keyReview(), &KeyReview::changed);
    if (fromUpload)
        f.startUpload({"/a/uno.txt"}, QString()).outcome.fail(failure);
    else
        f.service().listings.first()->fail(failure);
    QVERIFY(!f.screen->keyReview()->refused());
    f.screen->keyReview()->open();
    QVERIFY(!f.screen->keyReview()->reviewing());
    f.screen->keyReview()->trust();
    settle();
    QVERIFY(f.service().trusted.isEmpty());
    QCOMPARE(changed.size(), 0);
}

void TestHomeScreen::offerGoesOnceAnOperationSucceeds_data()
{
    QTest::addColumn<bool>("byUpload");
    QTest::newRow("a listing succeeds") << false;
    QTest::newRow("a batch succeeds") << true;
}

void TestHomeScreen::offerGoesOnceAnOperationSucceeds()
{
    QFETCH(bool, byUpload);
    Fixture f;
    f.service().listings.first()->fail(keyRefused());
    // A failure that says nothing of the key leaves the offer.
    f.screen->listing()->refresh();
    f.service().listings.last()->fail(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("Connection closed by the server")}));
    QVERIFY(f.screen->keyReview()->refused());

    // The key was trusted elsewhere (corvane-drop --accept-host-key): the next operation gets through.
    if (byUpload) {
        f.startUpload({}, QStringLiteral("nota")).outcome.succeed({{"nota_101500.txt"}});
    } else {
        f.screen->listing()->refresh();
        f.service().listings.last()->succeed(files(1));
    }
    QVERIFY(!f.screen->keyReview()->refused());
    f.screen->keyReview()->open();
    QVERIFY(!f.screen->keyReview()->reviewing());
}

void TestHomeScreen::confirmationTrustsTheKeyShown()
{
    Fixture f;
    f.service().listings.first()->fail(keyRefused());
    f.screen->keyReview()->open();
    // Meanwhile a refresh meets yet another key: the open review keeps showing the first.
    const RememberedHostKey other{QStringLiteral("ssh-rsa"), QStringLiteral("SHA256:OTHERotherOTHERotherOTHERotherOTHERother22")};
    f.screen->listing()->refresh();
    f.service().listings.last()->fail(keyRefused(other));
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), presentedKey.fingerprint);
    QCOMPARE(f.screen->keyReview()->presentedAlgorithm(), QStringLiteral("ecdsa-sha2-nistp256"));

    f.screen->keyReview()->trust();
    settle();
    QCOMPARE(f.service().trusted, QList<RememberedHostKey>{presentedKey});
    // The newer key was never shown: it is still to be reviewed.
    QVERIFY(f.screen->keyReview()->refused());
    f.screen->keyReview()->open();
    QCOMPARE(f.screen->keyReview()->presentedFingerprint(), other.fingerprint);
}

void TestHomeScreen::keyThatCouldNotBeRememberedIsStillOffered()
{
    Fixture f;
    f.service().listings.first()->fail(keyRefused());
    f.service().trustFailure = std::make_exception_ptr(SecureStoreError(QStringLiteral("El llavero está bloqueado")));
    f.screen->keyReview()->open();
    f.screen->keyReview()->trust();
    settle();
    QCOMPARE(f.screen->statusText(), QStringLiteral("No se pudo recordar la clave nueva: no se pudo usar el llavero del "
                                                    "escritorio\nEl llavero respondió: El llavero está bloqueado"));
    QVERIFY(f.screen->statusIsError());
    QVERIFY(f.screen->keyReview()->refused());
    QVERIFY(!f.screen->keyReview()->reviewing());
    QCOMPARE(f.service().listings.size(), 1);

    f.service().trustFailure = nullptr;
    f.screen->keyReview()->open();
    f.screen->keyReview()->trust();
    settle();
    QCOMPARE(f.service().trusted, QList<RememberedHostKey>{presentedKey});
    QCOMPARE(f.service().listings.size(), 2);
}

void TestHomeScreen::settingsClosesServiceThenAsksRoot()
{
    Fixture f;
    f.service().holdClose = true;
    f.screen->openSettings();
    settle();
    QCOMPARE(f.service().closes, 1);
    QCOMPARE(f.edits, 0);
    f.service().closeGate.open();
    settle();
    QCOMPARE(f.edits, 1);
    QCOMPARE(f.service().log, QStringList({"listRecent", "close", "onEdit"}));
}

void TestHomeScreen::screenGoingClosesService()
{
    Fixture f;
    f.screen->setNote(QStringLiteral("borrador"));
    f.screen->dismiss();
    QCOMPARE(f.service().closes, 1);
    QCOMPARE(f.screen->note(), QString());
    f.screen.reset();
    QCOMPARE(f.service().closes, 1);
    QCOMPARE(f.edits, 0);
}

void TestHomeScreen::failedRefreshOverOldRows_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("note");
    // The connection's sentence comes whole, with its detail under it: only its first line goes over the rows.
    QTest::newRow("connection refused")
        << std::make_exception_ptr(connectionRefusal())
        << QStringLiteral("No se pudo conectar a vps.example.org:2222 (Connection refused)");
    // Which end of the login: not just that it failed.
    QTest::newRow("host key changed") << std::make_exception_ptr(keyRefused())
                                      << QStringLiteral("La clave del servidor vps.example.org:2222 cambió");
    QTest::newRow("closed before the login")
        << std::make_exception_ptr(openingFailure(AuthenticationAborted({ConnectionEnd::ClosedByServer, "closed"})))
        << QStringLiteral("vps.example.org:2222 cerró la conexión antes de iniciar la sesión");
    QTest::newRow("listing cut")
        << std::make_exception_ptr(ConnectionClosed({ConnectionEnd::StoppedAnswering, QStringLiteral("silent")}))
        << QStringLiteral("No se pudo leer la lista: el servidor dejó de responder");
    QTest::newRow("folder missing")
        << std::make_exception_ptr(SftpStatusError(2, QStringLiteral("No such file"), QStringLiteral("Drop/2024-03-05")))
        << QStringLiteral("No se pudo leer la lista: Error SFTP: No such file(code 2)");
}

void TestHomeScreen::failedRefreshOverOldRows()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, note);
    Fixture f;
    f.service().listings.first()->succeed(files(3, "a"));
    QVERIFY(!f.screen->listing()->stale());

    f.screen->listing()->refresh();
    QVERIFY(f.screen->listing()->refreshing());
    f.service().listings.last()->fail(failure);
    QVERIFY(!f.screen->listing()->refreshing());
    QCOMPARE(f.screen->listing()->rows().size(), 3);
    QVERIFY(f.screen->listing()->stale());
    QCOMPARE(f.screen->listing()->note(), note);

    // Reading again: the old rows stay, still old, while the listing runs.
    f.screen->listing()->refresh();
    QVERIFY(f.screen->listing()->loading());
    QVERIFY(f.screen->listing()->refreshing());
    QVERIFY(f.screen->listing()->stale());
    QCOMPARE(f.screen->listing()->rows().size(), 3);
    f.service().listings.last()->succeed(files(1, "b"));
    QVERIFY(!f.screen->listing()->stale());
    QCOMPARE(f.screen->listing()->note(), QString());
    QCOMPARE(f.screen->listing()->rows().size(), 1);
}

using State = PickedFiles::State;
Q_DECLARE_METATYPE(QList<PickedFiles::State>)

namespace {

QList<State> statesOf(const PickedFiles &files)
{
    QList<State> states;
    for (int i = 0; i < files.rowCount(); ++i)
        states.append(files.state(i));
    return states;
}

QString writeFile(const QTemporaryDir &dir, const QString &name, qsizetype size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(size, 'x')) != size)
        return {};
    return path;
}

} // namespace

void TestHomeScreen::sizesAndTotal()
{
    QTemporaryDir dir;
    const QString small = writeFile(dir, "a.txt", 532);
    const QString big = writeFile(dir, "plano living.pdf", 12'345'678);
    QVERIFY(!small.isEmpty() && !big.isEmpty());
    Fixture f;
    f.pick(localUrls({small}));
    QCOMPARE(f.screen->files()->summary(), QStringLiteral("1 archivo · 532 B"));

    // A file that is not there has no size, and adds nothing to the total.
    f.pick(localUrls({small, big, dir.filePath("missing")}));
    QCOMPARE(f.screen->files()->summary(), QStringLiteral("3 archivos · 12,3 MB"));
    const PickedFiles &rows = *f.screen->files();
    QCOMPARE(rows.data(rows.index(1), PickedFiles::SizeTextRole).toString(), QStringLiteral("12,3 MB"));
    QCOMPARE(rows.data(rows.index(1), PickedFiles::NameRole).toString(), QStringLiteral("plano living.pdf"));
    QCOMPARE(rows.data(rows.index(2), PickedFiles::SizeTextRole).toString(), QString());
    QCOMPARE(rows.data(rows.index(0), PickedFiles::StateTextRole).toString(), QString());
}

void TestHomeScreen::removeAndClear()
{
    Fixture f;
    f.pick(localUrls({"/a/uno", "/a/dos", "/a/tres"}));
    QSignalSpy changed(f.screen.get()->files(), &PickedFiles::choiceChanged);
    f.screen->removePicked(1);
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/a/tres"}));
    QCOMPARE(f.screen->files()->rowCount(), 2);
    QCOMPARE(f.screen->files()->label(), QStringLiteral("2 archivo(s) elegido(s)"));
    f.screen->removePicked(7);
    QCOMPARE(changed.size(), 1);

    // Not during a batch: what it sends stays as it was.
    UploadCall &call = f.startUpload({}, QString());
    f.screen->removePicked(0);
    f.screen->clearPicked();
    QCOMPARE(f.screen->files()->paths(), QStringList({"/a/uno", "/a/tres"}));
    QCOMPARE(changed.size(), 1);
    call.outcome.fail(UploadCancelled());

    f.screen->clearPicked();
    QCOMPARE(f.screen->files()->paths(), QStringList());
    QCOMPARE(f.screen->files()->rowCount(), 0);
    QCOMPARE(f.screen->files()->summary(), QString());
    f.screen->upload();
    QCOMPARE(f.service().uploads.size(), 1);
}

void TestHomeScreen::perFileStateThroughABatch_data()
{
    QTest::addColumn<int>("landedCount");
    QTest::addColumn<int>("ending"); // 0 success, 1 a failure, 2 a cancel
    QTest::addColumn<QList<State>>("after"); // the rows left
    QTest::addColumn<QStringList>("pickedAfter");

    QTest::newRow("all landed") << 5 << 0 << QList<State>() << QStringList();
    QTest::newRow("failed at file 3 of 5")
        << 2 << 1 << QList<State>{State::Failed, State::NotSent, State::NotSent}
        << QStringList{"/d/c.bin", "/d/d.bin", "/d/e.bin"};
    QTest::newRow("cancelled at file 3 of 5")
        << 2 << 2 << QList<State>{State::Cancelled, State::Cancelled, State::Cancelled}
        << QStringList{"/d/c.bin", "/d/d.bin", "/d/e.bin"};
}

void TestHomeScreen::perFileStateThroughABatch()
{
    QFETCH(int, landedCount);
    QFETCH(int, ending);
    Fixture f;
    const QStringList paths{"/d/a.bin", "/d/b.bin", "/d/c.bin", "/d/d.bin", "/d/e.bin"};
    UploadCall &call = f.startUpload(paths, QString());
    const PickedFiles &rows = *f.screen->files();
    QCOMPARE(statesOf(rows), QList<State>(5, State::Waiting));
    QCOMPARE(rows.data(rows.index(0), PickedFiles::StateTextRole).toString(), QStringLiteral("En espera"));

    // Bytes belong to the file the report names; landed files are done.
    for (int i = 0; i < landedCount && i < 5; ++i) {
        call.progress(100 * (i + 1), 500, QStringLiteral("%1.bin").arg(QChar(u'a' + i)), 100);
        call.landed(i, {paths[i].mid(3)});
    }
    call.progress(100 * landedCount + 40, 500, QStringLiteral("c.bin"), 40);
    QList<State> during(5, State::Waiting);
    for (int i = 0; i < 5; ++i)
        during[i] = i < landedCount ? State::Landed : i == 2 && landedCount <= 2 ? State::Sending : State::Waiting;
    QCOMPARE(statesOf(rows), during);
    QCOMPARE(rows.data(rows.index(0), PickedFiles::StateTextRole).toString(), QStringLiteral("En el servidor"));
    if (landedCount == 2) {
        // Sizes unknown here: the share is that of no file; the state still shows.
        QCOMPARE(rows.state(2), State::Sending);
        QVERIFY(rows.data(rows.index(2), PickedFiles::StateTextRole).toString().endsWith(" %"));
    }

    if (ending == 0) {
        QList<UploadedFile> all;
        for (const QString &path : paths)
            all.append({path.mid(3)});
        call.outcome.succeed(all);
    } else if (ending == 1) {
        call.outcome.fail(std::runtime_error("disk on fire"));
    } else {
        f.screen->cancelUpload();
        call.outcome.fail(UploadCancelled());
    }
    QTEST(statesOf(rows), "after");
    QTEST(f.screen->files()->paths(), "pickedAfter");
    QCOMPARE(f.screen->landedRows().size(), landedCount);
    // A new batch takes the rest, each waiting again.
    if (!f.screen->files()->paths().isEmpty()) {
        f.screen->upload();
        QCOMPARE(statesOf(rows), QList<State>(3, State::Waiting));
    }
}

void TestHomeScreen::pickedAndFinalNames()
{
    QTemporaryDir dir;
    const QString a = writeFile(dir, "plano living.pdf", 1000);
    const QString b = writeFile(dir, "año.txt", 10);
    const QString c = writeFile(dir, "plano_living.pdf", 600);
    Fixture f;
    UploadCall &call = f.startUpload({a, b, c}, QStringLiteral("hola"));
    // The batch names a file by its safe name: both plano files share one.
    call.progress(500, 1610, QStringLiteral("plano_living.pdf"), 500);
    call.progress(1000, 1610, QStringLiteral("plano_living.pdf"), 1000);
    call.progress(1300, 1610, QStringLiteral("plano_living.pdf"), 300);
    const PickedFiles &rows = *f.screen->files();
    QCOMPARE(rows.share(0), 1.0);
    QCOMPARE(rows.share(2), 0.5);
    QCOMPARE(rows.data(rows.index(2), PickedFiles::StateTextRole).toString(), QStringLiteral("50 %"));
    QCOMPARE(rows.state(1), State::Waiting);

    call.outcome.succeed({{"plano_living.pdf"}, {"ano.txt"}, {"plano_living_1.pdf"}, {"nota_101500.txt"}});
    QStringList texts, finals;
    for (const QVariant &row : f.screen->landedRows()) {
        texts.append(row.toMap().value("text").toString());
        finals.append(row.toMap().value("finalName").toString());
    }
    QCOMPARE(texts, QStringList({"plano living.pdf → plano_living.pdf", "año.txt → ano.txt",
                                 "plano_living.pdf → plano_living_1.pdf", "la nota → nota_101500.txt"}));
    QCOMPARE(finals, QStringList({"plano_living.pdf", "ano.txt", "plano_living_1.pdf", "nota_101500.txt"}));
    QCOMPARE(f.screen->statusText(), QStringLiteral("Listo: 3 archivos y la nota"));
    // The rows go with the status they belong to.
    f.screen->upload();
    QVERIFY(f.screen->landedRows().isEmpty());
}

void TestHomeScreen::lostConnectionToldWhileTried_data()
{
    QTest::addColumn<int>("ending"); // 0 success, 1 the last try failed, 2 a cancel while trying
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("isError");
    QTest::newRow("the batch goes on and succeeds") << 0 << "Listo: 1 archivo y la nota" << false;
    QTest::newRow("the last try fails")
        << 1
        << "Error al subir: se cortó la conexión\nSe cortó la conexión con example.org:2222: la cerró el servidor"
        << true;
    QTest::newRow("cancelled while trying") << 2 << "Subida cancelada\nNo se subieron: 1 archivo y la nota" << false;
}

void TestHomeScreen::lostConnectionToldWhileTried()
{
    using namespace std::chrono_literals;
    QFETCH(int, ending);
    Fixture f;
    std::chrono::milliseconds &now = f.fixedClock();
    UploadCall &call = f.startUpload({"/a/uno.bin"}, QStringLiteral("nota"));
    QVERIFY(call.reconnecting);
    QCOMPARE(f.screen->batch()->reconnectText(), QString());
    call.progress(0, 48'000'000, QStringLiteral("uno.bin"), 0);
    now = 1000ms;
    call.progress(9'800'000, 48'000'000, QStringLiteral("uno.bin"), 9'800'000);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("9,8 MB de 48,0 MB · 9,8 MB/s · quedan 4 s"));

    QSignalSpy told(f.screen.get()->batch(), &DropBatch::reconnectChanged);
    call.reconnecting(1, 5);
    QCOMPARE(f.screen->batch()->reconnectText(), QStringLiteral("Conexión perdida; reintentando (1 de 5)…"));
    QCOMPARE(told.size(), 1);
    // Nothing moves while the connection is down: no speed, no time left.
    now = 8000ms;
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("9,8 MB de 48,0 MB"));
    call.reconnecting(2, 5);
    QCOMPARE(f.screen->batch()->reconnectText(), QStringLiteral("Conexión perdida; reintentando (2 de 5)…"));
    QCOMPARE(told.size(), 2);

    // Up again, from a little before where it was: the speed is the new connection's.
    call.reconnecting(0, 5);
    QCOMPARE(f.screen->batch()->reconnectText(), QString());
    QCOMPARE(told.size(), 3);
    QVERIFY(f.screen->batch()->running());
    call.progress(9'000'000, 48'000'000, QStringLiteral("uno.bin"), 9'000'000);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("9,0 MB de 48,0 MB"));
    now = 9000ms;
    call.progress(11'000'000, 48'000'000, QStringLiteral("uno.bin"), 11'000'000);
    QCOMPARE(f.screen->batch()->progressText(), QStringLiteral("11,0 MB de 48,0 MB · 2,0 MB/s · quedan 19 s"));

    call.reconnecting(3, 5);
    QCOMPARE(f.screen->batch()->reconnectText(), QStringLiteral("Conexión perdida; reintentando (3 de 5)…"));
    if (ending == 0) {
        call.reconnecting(0, 5);
        call.outcome.succeed({{"uno.bin"}, {"nota_101500.txt"}});
    } else if (ending == 1) {
        call.outcome.fail(ConnectionClosed({ConnectionEnd::ClosedByServer, QStringLiteral("Connection closed by the server")}));
    } else {
        // Nothing of the screen's keeps a cancel from the batch while it tries.
        f.screen->cancelUpload();
        QCOMPARE(f.service().cancels, 1);
        QVERIFY(f.screen->batch()->cancelling());
        QCOMPARE(f.screen->batch()->reconnectText(), QString());
        QCOMPARE(f.screen->statusText(), QStringLiteral("Cancelando…"));
        // A try the batch was starting as the cancel came is not shown over it.
        call.reconnecting(4, 5);
        QCOMPARE(f.screen->batch()->reconnectText(), QString());
        call.outcome.fail(UploadCancelled());
    }
    QVERIFY(!f.screen->batch()->running());
    QCOMPARE(f.screen->batch()->reconnectText(), QString());
    QTEST(f.screen->statusText(), "status");
    QTEST(f.screen->statusIsError(), "isError");
    // A late word of the ended batch changes nothing.
    call.reconnecting(4, 5);
    QCOMPARE(f.screen->batch()->reconnectText(), QString());
}

// Several files in flight when the connection goes: the new one goes on
// from what the server can be shown to hold of each, which the rows and the
// batch's share follow, whichever file reports first.
void TestHomeScreen::fileShareFollowsTheBytesBackAfterANewConnection()
{
    QTemporaryDir dir;
    const QString a = writeFile(dir, "a.bin", 1000);
    const QString b = writeFile(dir, "b.bin", 1000);
    const QString c = writeFile(dir, "c.bin", 1000);
    Fixture f;
    UploadCall &call = f.startUpload({a, b, c}, QString());
    const PickedFiles &rows = *f.screen->files();
    const DropBatch &batch = *f.screen->batch();
    call.progress(1000, 3000, QStringLiteral("a.bin"), 1000);
    call.landed(0, {QStringLiteral("a.bin")});
    call.progress(1880, 3000, QStringLiteral("b.bin"), 880);
    call.progress(2180, 3000, QStringLiteral("c.bin"), 300);
    QCOMPARE(rows.data(rows.index(1), PickedFiles::StateTextRole).toString(), QStringLiteral("88 %"));
    QCOMPARE(batch.shareText(), QStringLiteral("72 %"));

    call.reconnecting(1, 5);
    call.reconnecting(0, 5);
    // b.bin goes on from 500, c.bin from the start; c.bin reports first.
    call.progress(1600, 3000, QStringLiteral("c.bin"), 100);
    QCOMPARE(rows.share(2), 0.1);
    QCOMPARE(batch.shareText(), QStringLiteral("53 %"));
    call.progress(1700, 3000, QStringLiteral("b.bin"), 600);
    QCOMPARE(rows.share(1), 0.6);
    QCOMPARE(rows.data(rows.index(1), PickedFiles::StateTextRole).toString(), QStringLiteral("60 %"));
    QCOMPARE(rows.share(2), 0.1);
    QCOMPARE(batch.sent(), 1700.0);
    QCOMPARE(batch.share(), 1700.0 / 3000.0);
    QCOMPARE(rows.state(0), State::Landed);
    QCOMPARE(rows.share(0), 1.0);

    // A file sent whole and then started over, unlanded, follows too.
    call.progress(2100, 3000, QStringLiteral("b.bin"), 1000);
    call.progress(1200, 3000, QStringLiteral("b.bin"), 100);
    QCOMPARE(rows.share(1), 0.1);
}

QTEST_GUILESS_MAIN(TestHomeScreen)
#include "test_home_screen.moc"
