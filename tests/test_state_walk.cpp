// A seeded random walk over the drop screen, the root switch and the drop
// service, against the test server behind the fault proxy, where the peer
// turns slow, silent, cut or refusing between steps. After every step: each
// operation started has ended by its deadline (or is still within it), no
// landed file and no result was told twice, a cancelled batch told its outcome
// to the screen within a second; at the end every file told as landed is on
// the server with the bytes sent.
//
// CORVANE_WALK_SEED=N[,M...] walks those seeds instead of the default ones
// (a failure names its seed and every step); CORVANE_WALK_STEPS=N walks that
// many steps; CORVANE_TIME_FACTOR=F stretches every time limit and bound, for
// slow builds such as the sanitizer one.
#include "drop_fixture.h"
#include "fakes.h"
#include "memory_secure_store.h"
#include "time_factor.h"
#include "peers/fault_proxy.h"
#include "peers/require_peers.h"
#include "peers/test_server.h"
#include "upload_helpers.h"
#include "base/text.h"
#include "drop/sftp_service.h"
#include "sftp_service_probe.h"
#include "messages/user_message.h"
#include "ui/file_picker.h"
#include "ui/home_screen.h"
#include "ui/root_switch.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::milliseconds;


// The service behind a screen, for operations beside it.
struct HomeScreenAccess {
    static std::shared_ptr<DropService> service(const HomeScreen &screen) { return screen._service; }
};

namespace {

const QList<quint32> defaultSeeds = {1, 2, 3};

constexpr int defaultSteps = 40;
const QString passphrase = QStringLiteral("paso a paso");

milliseconds scaled(milliseconds value)
{
    return milliseconds(qint64(double(value.count()) * timeFactor()));
}

// Short limits, so that a peer gone wrong costs the walk about a second.
SftpServiceOptions walkOptions()
{
    SftpServiceOptions options = fixedClock();
    options.handshakeTimeout = scaled(1000ms);
    options.keepAliveInterval = scaled(250ms);
    options.sftpStartTimeout = scaled(1000ms);
    options.stallTimeout = scaled(1000ms);
    options.reconnectWaits = {scaled(100ms), scaled(200ms), scaled(300ms)};
    // Under the cancel bound: a cancel waits this long for a server that
    // no longer answers to remove what the batch left.
    options.cleanUpTimeout = scaled(500ms);
    options.closeSettleTimeout = scaled(300ms);
    // Several windows per medium file, so a cut can fall inside one.
    options.minWriteWindow = 64 * 1024;
    options.writeWindow = 256 * 1024;
    return options;
}

// The longest a passphrase question waits for its answer in the walk.
milliseconds passphraseDelay()
{
    return scaled(1200ms);
}

// How long an operation may take after its start or after the last thing
// the peer did to it, whichever is later; from the service's own limits.
struct Bounds {
    milliseconds list;
    milliseconds upload;
    milliseconds close;
    milliseconds cancel;

    static Bounds of(const SftpServiceOptions &o)
    {
        // One connection: the handshake and login, the channel and SFTP's start
        // (a silent server is noticed after three keep-alive intervals).
        const milliseconds attempt = o.handshakeTimeout + o.sftpStartTimeout + 4 * o.keepAliveInterval;
        // A session that stops answering under a request.
        const milliseconds silence = std::max(o.stallTimeout, 4 * o.keepAliveInterval);
        const milliseconds waits =
            std::accumulate(o.reconnectWaits.begin(), o.reconnectWaits.end(), milliseconds(0)) * 6 / 5;
        const milliseconds slack = scaled(1000ms);
        Bounds b;
        // A listing goes once more on a new connection when its own was cut.
        b.list = passphraseDelay() + 2 * (attempt + silence) + slack;
        b.upload = passphraseDelay() + qint64(o.reconnectWaits.size() + 1) * (attempt + silence) + waits
            + o.cleanUpTimeout + scaled(2000ms) + slack;
        b.close = o.closeSettleTimeout + slack;
        b.cancel = scaled(1000ms);
        return b;
    }
};

// Answers at once with the files the walk chose.
class ChosenFiles : public FilePicker {
public:
    QCoro::Task<std::optional<QList<QUrl>>> pickFiles() override { co_return next; }
    std::optional<QList<QUrl>> next;
};

// One operation started on a service.
struct Op {
    int id = 0;
    QString kind; // list, upload, close
    int service = 0;
    int step = 0;
    qint64 startedAt = 0;
    // The later of the start and the last peer event while it ran.
    qint64 base = 0;
    milliseconds bound{0};
    qint64 endedAt = -1;
    int ends = 0;
    QString outcome;
    // A batch's files and note, and what was told of them.
    QStringList paths;
    QString note;
    QHash<qsizetype, QString> told;
    qint64 cancelAt = -1;
};

// A batch as the screen sees it: from its cancel to its outcome.
struct ScreenBatch {
    int step = 0;
    qint64 cancelAt = -1;
    qint64 endedAt = -1;
};

struct Walk;

// What a screen gets from the factory: the real service, each call recorded.
class RecordedService : public DropService {
public:
    RecordedService(Walk &walk, int number, std::unique_ptr<SftpService> real)
        : _walk(walk), _number(number), _real(std::move(real))
    {
    }
    QCoro::Task<QList<RemoteFile>> listRecent() override;
    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note, UploadProgress progress,
                                                 UploadLanded landed, UploadReconnecting reconnecting) override;
    void cancelUpload() override;
    QCoro::Task<void> trustHostKey(RememberedHostKey presented) override { return _real->trustHostKey(presented); }
    QCoro::Task<void> close() override;
    void onHostKeyNotRemembered(HostKeyNotRemembered told) override { _real->onHostKeyNotRemembered(std::move(told)); }

    int number() const { return _number; }
    bool isOpen() const { return SftpServiceProbe::isOpen(*_real); }

private:
    Walk &_walk;
    const int _number;
    std::unique_ptr<SftpService> _real;
};

QString firstLine(const std::exception_ptr &failure)
{
    return userMessage(failure, {FailedStep::Uploading}).replace(QStringLiteral("\n"), QStringLiteral(" | "));
}

struct Walk {
    quint32 seed = 0;
    QElapsedTimer clock;
    SftpServiceOptions options = walkOptions();
    Bounds bounds = Bounds::of(options);
    QString remoteDir;
    QString serverRoot;
    int step = 0;
    QStringList log;
    QStringList violations;
    std::vector<std::shared_ptr<Op>> ops;
    int services = 0;
    // Remote path (from the server's root) to the bytes told as landed there.
    QHash<QString, QByteArray> landed;
    QHash<QString, QString> landedBy;
    // Answers passphrase questions; apart from the steps' generator so
    // that the steps drawn for a seed never depend on timing.
    QRandomGenerator answers;
    int questions = 0;
    int unanswered = 0;

    // Each line is also written to standard error as it comes, for a walk that crashes.
    bool trace = qEnvironmentVariableIsSet("CORVANE_WALK_TRACE");

    qint64 now() const { return clock.elapsed(); }

    void add(const QString &line)
    {
        log << line;
        if (trace)
            fprintf(stderr, "%s\n", qPrintable(line));
    }

    void note(const QString &line) { add(QStringLiteral("  %1 ms: %2").arg(now()).arg(line)); }

    void violated(const QString &what)
    {
        const QString line = QStringLiteral("step %1, %2 ms: %3").arg(step).arg(now()).arg(what);
        if (!violations.contains(line))
            violations << line;
        add(QStringLiteral("  !! ") + what);
    }

    std::shared_ptr<Op> begin(const QString &kind, int service, milliseconds bound)
    {
        auto op = std::make_shared<Op>();
        op->id = int(ops.size()) + 1;
        op->kind = kind;
        op->service = service;
        op->step = step;
        op->startedAt = op->base = now();
        op->bound = bound;
        ops.push_back(op);
        note(QStringLiteral("op %1 %2 on service %3 starts").arg(op->id).arg(kind).arg(service));
        return op;
    }

    void end(const std::shared_ptr<Op> &op, const QString &outcome)
    {
        if (++op->ends > 1) {
            violated(QStringLiteral("op %1 (%2) gave its result twice").arg(op->id).arg(op->kind));
            return;
        }
        op->endedAt = now();
        op->outcome = outcome;
        QString extra;
        if (op->cancelAt >= 0)
            extra = QStringLiteral(", %1 ms after its cancel").arg(op->endedAt - op->cancelAt);
        note(QStringLiteral("op %1 %2 ends after %3 ms%4: %5")
                 .arg(op->id)
                 .arg(op->kind)
                 .arg(op->endedAt - op->startedAt)
                 .arg(extra, outcome));
    }

    // The peer did something: every running operation may take its full time from now.
    void peerEvent()
    {
        for (const auto &op : ops) {
            if (op->endedAt < 0)
                op->base = now();
        }
    }

    void told(const std::shared_ptr<Op> &op, qsizetype index, const UploadedFile &file)
    {
        const qsizetype items = op->paths.size() + (text::isBlank(op->note) ? 0 : 1);
        if (op->endedAt >= 0)
            violated(QStringLiteral("op %1 told file %2 landed after its result").arg(op->id).arg(index));
        if (index < 0 || index >= items) {
            violated(QStringLiteral("op %1 told of a file %2 it was not given").arg(op->id).arg(index));
            return;
        }
        if (op->told.contains(index)) {
            violated(QStringLiteral("op %1 told file %2 landed twice (%3, then %4)")
                         .arg(op->id)
                         .arg(index)
                         .arg(op->told[index], file.name));
            return;
        }
        op->told.insert(index, file.name);
        const QString remote = remoteDir + QStringLiteral("/2026-12-16/") + file.name;
        note(QStringLiteral("op %1 file %2 landed as %3").arg(op->id).arg(index).arg(file.name));
        if (landed.contains(remote)) {
            violated(QStringLiteral("op %1 told file %2 landed as %3, which %4 was told landed as before")
                         .arg(op->id)
                         .arg(index)
                         .arg(remote, landedBy[remote]));
            return;
        }
        QByteArray bytes;
        if (index < op->paths.size()) {
            QFile f(op->paths[index]);
            if (!f.open(QIODevice::ReadOnly))
                qFatal("a picked file cannot be read");
            bytes = f.readAll();
        } else {
            bytes = text::trimmed(op->note).toUtf8();
        }
        landed.insert(remote, bytes);
        landedBy.insert(remote, QStringLiteral("op %1 file %2").arg(op->id).arg(index));
    }

    // Every operation still running is within its bound; every ended one ended within it.
    void checkDeadlines()
    {
        const qint64 at = now();
        for (const auto &op : ops) {
            const qint64 end = op->endedAt >= 0 ? op->endedAt : at;
            if (end - op->base > op->bound.count())
                violated(QStringLiteral("op %1 (%2, started at step %3) %4 %5 ms after its start or last peer "
                                        "event, over its bound of %6 ms")
                             .arg(op->id)
                             .arg(op->kind)
                             .arg(op->step)
                             .arg(op->endedAt >= 0 ? QStringLiteral("ended") : QStringLiteral("still runs"))
                             .arg(end - op->base)
                             .arg(op->bound.count()));
            if (op->cancelAt >= 0 && end - op->cancelAt > bounds.cancel.count())
                violated(QStringLiteral("op %1 (upload) %2 %3 ms after its cancel")
                             .arg(op->id)
                             .arg(op->endedAt >= 0 ? QStringLiteral("ended") : QStringLiteral("still runs"))
                             .arg(end - op->cancelAt));
        }
    }

    bool allEnded() const
    {
        return unanswered == 0
            && std::all_of(ops.begin(), ops.end(), [](const auto &op) { return op->endedAt >= 0; });
    }

    QCoro::Task<std::optional<PassphraseAnswer>> ask(PassphraseRequest request)
    {
        const int question = ++questions;
        const milliseconds delay(answers.bounded(qint64(passphraseDelay().count())));
        const bool giveUp = answers.bounded(10) == 0;
        note(QStringLiteral("passphrase question %1 (%2), answered in %3 ms%4")
                 .arg(question)
                 .arg(request.wrongBefore ? QStringLiteral("again") : QStringLiteral("first"))
                 .arg(delay.count())
                 .arg(giveUp ? QStringLiteral(" by giving up") : QString()));
        ++unanswered;
        co_await QCoro::sleepFor(delay);
        --unanswered;
        if (giveUp)
            co_return std::nullopt;
        co_return PassphraseAnswer{passphrase, false};
    }
};

QCoro::Task<QList<RemoteFile>> RecordedService::listRecent()
{
    Walk &walk = _walk;
    const std::shared_ptr<Op> op = walk.begin(QStringLiteral("list"), _number, walk.bounds.list);
    QList<RemoteFile> files;
    try {
        files = co_await _real->listRecent();
    } catch (...) {
        walk.end(op, firstLine(std::current_exception()));
        throw;
    }
    walk.end(op, QStringLiteral("%1 files").arg(files.size()));
    co_return files;
}

QCoro::Task<QList<UploadedFile>> RecordedService::uploadFiles(QStringList localPaths, QString note,
                                                              UploadProgress progress, UploadLanded landed,
                                                              UploadReconnecting reconnecting)
{
    Walk &walk = _walk;
    const std::shared_ptr<Op> op = walk.begin(QStringLiteral("upload"), _number, walk.bounds.upload);
    op->paths = localPaths;
    op->note = note;
    const UploadLanded recordLanded = [&walk, op, landed](qsizetype index, const UploadedFile &file) {
        walk.told(op, index, file);
        if (landed)
            landed(index, file);
    };
    const UploadReconnecting recordReconnecting = [&walk, op, reconnecting](int attempt, int tries) {
        walk.note(QStringLiteral("op %1 reconnecting %2/%3").arg(op->id).arg(attempt).arg(tries));
        if (reconnecting)
            reconnecting(attempt, tries);
    };
    QList<UploadedFile> written;
    try {
        written = co_await _real->uploadFiles(std::move(localPaths), std::move(note), std::move(progress), recordLanded,
                                              recordReconnecting);
    } catch (...) {
        walk.end(op, firstLine(std::current_exception()));
        throw;
    }
    walk.end(op, QStringLiteral("done: ") + names(written).join(u' '));
    // Everything landed, each file told once, under the name the result gives.
    const qsizetype items = op->paths.size() + (text::isBlank(op->note) ? 0 : 1);
    if (written.size() != items)
        walk.violated(QStringLiteral("op %1 gave %2 names for %3 files").arg(op->id).arg(written.size()).arg(items));
    for (qsizetype i = 0; i < written.size(); ++i) {
        if (!op->told.contains(i))
            walk.violated(QStringLiteral("op %1 gave file %2 as %3 without telling it landed")
                              .arg(op->id)
                              .arg(i)
                              .arg(written[i].name));
        else if (op->told[i] != written[i].name)
            walk.violated(QStringLiteral("op %1 told file %2 landed as %3 but gave %4")
                              .arg(op->id)
                              .arg(i)
                              .arg(op->told[i], written[i].name));
    }
    co_return written;
}

void RecordedService::cancelUpload()
{
    for (const auto &op : _walk.ops) {
        if (op->service == _number && op->kind == u"upload" && op->endedAt < 0 && op->cancelAt < 0)
            op->cancelAt = _walk.now();
    }
    _real->cancelUpload();
}

QCoro::Task<void> RecordedService::close()
{
    Walk &walk = _walk;
    const std::shared_ptr<Op> op = walk.begin(QStringLiteral("close"), _number, walk.bounds.close);
    co_await _real->close();
    walk.end(op, QStringLiteral("closed"));
}

// A listing started on the screen's service beside the screen's own.
QCoro::Task<void> listBeside(std::shared_ptr<DropService> service)
{
    try {
        co_await service->listRecent();
    } catch (...) {
    }
}

QCoro::Task<void> closeBeside(std::shared_ptr<DropService> service)
{
    co_await service->close();
}

// Where the fault proxy sends new connections.
enum class Target { Good, Slow, Silent, IdentThenSilent, CloseOnAccept, Refused };

const char *targetName(Target t)
{
    switch (t) {
    case Target::Good:
        return "good";
    case Target::Slow:
        return "slow login";
    case Target::Silent:
        return "silent";
    case Target::IdentThenSilent:
        return "ident then silent";
    case Target::CloseOnAccept:
        return "close on accept";
    case Target::Refused:
        return "refused";
    }
    return "?";
}

// What a step does; drawn by weight.
enum class Action {
    Pick,
    Note,
    Upload,
    Cancel,
    Refresh,
    ListBeside,
    CloseBeside,
    Settings,
    NewProfile,
    Reset,
    Silence,
    Retarget
};

struct Weighted {
    Action action;
    int weight;
};

const Weighted actions[] = {
    {Action::Pick, 3},       {Action::Note, 1},        {Action::Upload, 5},      {Action::Cancel, 4},
    {Action::Refresh, 2},    {Action::ListBeside, 2},  {Action::CloseBeside, 1}, {Action::Settings, 1},
    {Action::NewProfile, 1}, {Action::Reset, 3},       {Action::Silence, 2},     {Action::Retarget, 4},
};

Action draw(QRandomGenerator &rng)
{
    int total = 0;
    for (const Weighted &w : actions)
        total += w.weight;
    int pick = int(rng.bounded(total));
    for (const Weighted &w : actions) {
        if (pick < w.weight)
            return w.action;
        pick -= w.weight;
    }
    return Action::Upload;
}

} // namespace

class TestStateWalk : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void walk_data();
    void walk();
    // What the walk met first with seed 43, in one deterministic case.
    void passphraseAnsweredAfterItsServiceWent();

private:
    quint16 portOf(Target t) const;

    QTemporaryDir _root;
    QTemporaryDir _hostKeys;
    QTemporaryDir _keyDir;
    QString _keyFile;
    TestServer _good;
    TestServer _slow;
    TestServer _silent;
    TestServer _identThenSilent;
    TestServer _closeOnAccept;
    quint16 _refusedPort = 0;
    FaultProxy _proxy;
    bool _ready = false;
};

quint16 TestStateWalk::portOf(Target t) const
{
    switch (t) {
    case Target::Good:
        return _good.port();
    case Target::Slow:
        return _slow.port();
    case Target::Silent:
        return _silent.port();
    case Target::IdentThenSilent:
        return _identThenSilent.port();
    case Target::CloseOnAccept:
        return _closeOnAccept.port();
    case Target::Refused:
        return _refusedPort;
    }
    return 0;
}

void TestStateWalk::initTestCase()
{
    if (!TestServer::available() || !FaultProxy::available())
        return;
    // The two SFTP servers are one server to the client: the same host keys, the same files.
    _good.setHostKeyDir(_hostKeys.path());
    _slow.setHostKeyDir(_hostKeys.path());
    const QString login = QString::number(0.4 * timeFactor());
    QVERIFY2(_good.start("sftp", {"--root", _root.path()}), qPrintable(_good.errorString()));
    QVERIFY2(_slow.start("sftp", {"--root", _root.path(), "--login-delay", login}), qPrintable(_slow.errorString()));
    QVERIFY2(_silent.start("silent"), qPrintable(_silent.errorString()));
    QVERIFY2(_identThenSilent.start("ident-then-silent"), qPrintable(_identThenSilent.errorString()));
    QVERIFY2(_closeOnAccept.start("close-on-accept"), qPrintable(_closeOnAccept.errorString()));
    {
        // A port nothing listens on any more.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        _refusedPort = probe.serverPort();
    }
    QVERIFY2(_proxy.start(_good.port()), qPrintable(_proxy.errorString()));
    // A key file that asks for its passphrase; the test server logs in by
    // password after it, so the question is one more state of the opening.
    if (!QStandardPaths::findExecutable("ssh-keygen").isEmpty()) {
        const QString path = _keyDir.filePath("id_walk");
        QProcess keygen;
        keygen.start("ssh-keygen", {"-q", "-t", "ed25519", "-N", passphrase, "-C", "walk", "-f", path});
        if (keygen.waitForFinished(30000) && keygen.exitCode() == 0)
            _keyFile = path;
    }
    _ready = true;
}

void TestStateWalk::walk_data()
{
    QTest::addColumn<quint32>("seed");
    QList<quint32> seeds = defaultSeeds;
    const QString chosen = qEnvironmentVariable("CORVANE_WALK_SEED");
    if (!chosen.isEmpty()) {
        seeds.clear();
        for (const QString &s : chosen.split(u',', Qt::SkipEmptyParts))
            seeds << s.trimmed().toUInt();
    }
    for (const quint32 seed : seeds)
        QTest::addRow("seed %u", seed) << seed;
}

void TestStateWalk::walk()
{
    REQUIRE_TEST_SERVER();
    if (!FaultProxy::available())
        QSKIP("no fault proxy");
    QVERIFY(_ready);
    QFETCH(quint32, seed);
    bool stepsOk = false;
    int steps = qEnvironmentVariable("CORVANE_WALK_STEPS").toInt(&stepsOk);
    if (!stepsOk || steps <= 0)
        steps = defaultSteps;

    _proxy.retarget(_good.port());
    QRandomGenerator rng(seed);
    // Kept past the end should an operation never end, so that its late
    // events touch nothing freed; the walk then fails anyway.
    auto walkOwner = std::make_unique<Walk>();
    auto storeOwner = std::make_unique<MemorySecureStore>();
    auto localOwner = std::make_unique<LocalFiles>();
    Walk &walk = *walkOwner;
    MemorySecureStore &store = *storeOwner;
    LocalFiles &local = *localOwner;
    walk.seed = seed;
    walk.answers.seed(seed ^ 0x9e3779b9u);
    walk.remoteDir = QStringLiteral("walk-%1").arg(seed);
    walk.serverRoot = _good.root();
    walk.clock.start();
    walk.options.askPassphrase = [&walk](PassphraseRequest request) { return walk.ask(std::move(request)); };

    int fileCount = 0;
    const VpsConfig byPassword(QStringLiteral("127.0.0.1"), _proxy.port(), _good.user(), _good.password(),
                               walk.remoteDir);
    const std::optional<VpsConfig> byKey =
        _keyFile.isEmpty() ? std::nullopt
                           : std::optional(VpsConfig(QStringLiteral("127.0.0.1"), _proxy.port(), _good.user(),
                                                     _good.password(), walk.remoteDir, LoginKeyChoice::file(_keyFile)));
    await(byPassword.save(store));
    ChosenFiles picker;
    const DropServiceFactory factory = [&walk, &store](const VpsConfig &profile) -> std::unique_ptr<DropService> {
        const int number = ++walk.services;
        walk.note(QStringLiteral("service %1 made (%2)")
                      .arg(number)
                      .arg(profile.loginKey().kind == LoginKeyChoice::File ? QStringLiteral("key file")
                                                                           : QStringLiteral("password")));
        return std::make_unique<RecordedService>(walk, number,
                                                 std::make_unique<SftpService>(profile, store, walk.options));
    };

    auto root = std::make_unique<RootSwitch>(store, factory, picker);
    // The screen's batches, from their cancel to their outcome.
    std::vector<std::shared_ptr<ScreenBatch>> screenBatches;
    QPointer<HomeScreen> watched;
    std::shared_ptr<ScreenBatch> current;
    const auto watch = [&](HomeScreen *screen) {
        if (screen == watched)
            return;
        // A screen that goes is told nothing more: its batch ends for it there.
        if (current && current->endedAt < 0) {
            current->endedAt = walk.now();
            walk.note(QStringLiteral("the screen of the batch of step %1 is gone").arg(current->step));
        }
        current.reset();
        watched = screen;
        if (!screen)
            return;
        QObject::connect(screen->batch(), &DropBatch::runningChanged, screen, [&walk, &current, screen] {
            if (!screen->batch()->running() && current && current->endedAt < 0) {
                current->endedAt = walk.now();
                walk.note(QStringLiteral("the screen's batch of step %1 ends: %2")
                              .arg(current->step)
                              .arg(screen->statusText().section(u'\n', 0, 0)));
            }
        });
    };
    root->start();
    QTRY_VERIFY(root->homeScreen() != nullptr);
    watch(root->homeScreen());

    const auto checkScreenCancels = [&] {
        const qint64 at = walk.now();
        for (const auto &b : screenBatches) {
            if (b->cancelAt < 0)
                continue;
            const qint64 end = b->endedAt >= 0 ? b->endedAt : at;
            if (end - b->cancelAt > walk.bounds.cancel.count())
                walk.violated(QStringLiteral("the screen's batch of step %1 %2 %3 ms after \"Cancelar\"")
                                  .arg(b->step)
                                  .arg(b->endedAt >= 0 ? QStringLiteral("ended") : QStringLiteral("still runs"))
                                  .arg(end - b->cancelAt));
        }
    };

    // New local files for the picker to give; what was picked, for the step list.
    const auto pick = [&]() -> QString {
        QList<QUrl> urls;
        QStringList sizes;
        const int count = 1 + int(rng.bounded(3));
        // Small ones, and medium ones that take a few hundred milliseconds to send.
        static const qsizetype sizeChoices[] = {0, 700, 20 * 1024, 300 * 1024, 1536 * 1024, 4 * 1024 * 1024};
        for (int i = 0; i < count; ++i) {
            const qsizetype size = sizeChoices[rng.bounded(6)];
            QByteArray bytes(size, Qt::Uninitialized);
            for (qsizetype k = 0; k < size; k += 4) {
                const quint32 word = rng.generate();
                for (qsizetype b = 0; b < 4 && k + b < size; ++b)
                    bytes[k + b] = char(word >> (8 * b));
            }
            const QString name = QStringLiteral("f%1 %2.bin").arg(++fileCount).arg(size);
            urls << QUrl::fromLocalFile(local.add(name, bytes));
            sizes << QString::number(size);
        }
        picker.next = urls;
        return QStringLiteral("pick %1 files (%2 bytes)").arg(count).arg(sizes.join(u'+'));
    };

    for (walk.step = 1; walk.step <= steps; ++walk.step) {
        const Action action = draw(rng);
        const bool withKey = action == Action::NewProfile && byKey && rng.bounded(2) == 0;
        // The settings screen shows: it saves the profile unchanged, as a user back from it does.
        if (!root->homeScreen() && action != Action::Reset && action != Action::Silence && action != Action::Retarget) {
            walk.add(QStringLiteral("step %1: save the settings").arg(walk.step));
            root->_onSaved(byPassword);
        }
        HomeScreen *screen = root->homeScreen();
        watch(screen);
        QString line;
        switch (action) {
        case Action::Pick:
            line = pick();
            if (screen)
                screen->pickFiles();
            break;
        case Action::Note: {
            const QString text = rng.bounded(3) == 0 ? QStringLiteral("  ") : QStringLiteral("nota %1").arg(walk.step);
            line = QStringLiteral("type a note \"%1\"").arg(text);
            if (screen)
                screen->setNote(text);
            break;
        }
        case Action::Upload:
            line = QStringLiteral("upload");
            // Nothing chosen: files are picked first, as a user does.
            if (screen && !screen->batch()->running() && screen->files()->paths().isEmpty() && text::isBlank(screen->note())) {
                line = pick() + QStringLiteral(", upload");
                screen->pickFiles();
            }
            if (screen && !screen->batch()->running() && (!screen->files()->paths().isEmpty() || !text::isBlank(screen->note()))) {
                current = std::make_shared<ScreenBatch>();
                current->step = walk.step;
                screenBatches.push_back(current);
                line += QStringLiteral(" %1 files%2")
                            .arg(screen->files()->paths().size())
                            .arg(text::isBlank(screen->note()) ? QString() : QStringLiteral(" and the note"));
            }
            if (screen)
                screen->upload();
            break;
        case Action::Cancel:
            line = QStringLiteral("cancel");
            if (screen && screen->batch()->running() && !screen->batch()->cancelling() && current && current->endedAt < 0) {
                current->cancelAt = walk.now();
                // Where the batch is, for the step list.
                QString where;
                const auto *service = dynamic_cast<const RecordedService *>(HomeScreenAccess::service(*screen).get());
                if (!screen->batch()->reconnectText().isEmpty())
                    where = screen->batch()->reconnectText();
                else if (walk.unanswered > 0)
                    where = QStringLiteral("a passphrase question open");
                else if (service && !service->isOpen())
                    where = QStringLiteral("opening");
                else
                    where = QStringLiteral("sending, %1 of %2 bytes acknowledged")
                                .arg(qint64(screen->batch()->sent()))
                                .arg(qint64(screen->batch()->total()));
                line += QStringLiteral(" the batch of step %1 (%2)").arg(current->step).arg(where);
            }
            if (screen)
                screen->cancelUpload();
            break;
        case Action::Refresh:
            line = QStringLiteral("refresh");
            if (screen)
                screen->listing()->refresh();
            break;
        case Action::ListBeside:
            line = QStringLiteral("list beside the screen");
            if (screen)
                listBeside(HomeScreenAccess::service(*screen));
            break;
        case Action::CloseBeside:
            line = QStringLiteral("close the service");
            if (screen)
                closeBeside(HomeScreenAccess::service(*screen));
            break;
        case Action::Settings:
            line = QStringLiteral("open the settings");
            if (screen)
                screen->openSettings();
            break;
        case Action::NewProfile: {
            line = withKey ? QStringLiteral("new profile with the key file") : QStringLiteral("new profile");
            root->_onSaved(withKey ? *byKey : byPassword);
            break;
        }
        case Action::Reset:
            line = QStringLiteral("peer: reset every connection");
            walk.peerEvent();
            _proxy.resetNow();
            break;
        case Action::Silence:
            line = QStringLiteral("peer: every connection goes silent");
            walk.peerEvent();
            _proxy.silenceNow();
            break;
        case Action::Retarget: {
            // The good server half the time, so that batches also get through.
            const Target target = rng.bounded(2) == 0 ? Target::Good : static_cast<Target>(1 + rng.bounded(5));
            line = QStringLiteral("peer: new connections meet a %1 server").arg(targetName(target));
            walk.peerEvent();
            _proxy.retarget(portOf(target));
            break;
        }
        }
        // Mostly short, so that the next step often falls inside what this one started.
        const int wait = rng.bounded(3) == 0 ? 100 + int(rng.bounded(500)) : 5 + int(rng.bounded(95));
        walk.add(QStringLiteral("step %1: %2, then %3 ms").arg(walk.step).arg(line).arg(wait));
        QTest::qWait(wait);
        watch(root->homeScreen());
        walk.checkDeadlines();
        checkScreenCancels();
    }

    // The peer comes back; everything still running ends, the root and its screens go.
    walk.add(QStringLiteral("end: the peer is good again"));
    walk.peerEvent();
    _proxy.retarget(_good.port());
    QElapsedTimer drain;
    drain.start();
    const qint64 longest = std::max(walk.bounds.upload, walk.bounds.list).count() + 1000;
    while (!walk.allEnded() && drain.elapsed() < longest) {
        QTest::qWait(50);
        walk.checkDeadlines();
        checkScreenCancels();
    }
    if (HomeScreen *screen = root->homeScreen()) {
        if (screen->batch()->running())
            walk.violated(QStringLiteral("the screen still shows a batch after every operation ended"));
    }
    walk.add(QStringLiteral("end: the root goes"));
    root.reset();
    drain.restart();
    while (!walk.allEnded() && drain.elapsed() < longest) {
        QTest::qWait(50);
        walk.checkDeadlines();
    }
    QTest::qWait(50);
    walk.checkDeadlines();
    checkScreenCancels();
    if (!walk.allEnded()) {
        walk.violated(QStringLiteral("operations still run after the walk"));
        (void)walkOwner.release();
        (void)storeOwner.release();
        (void)localOwner.release();
    }

    // Nothing told as landed is missing or different.
    for (auto it = walk.landed.cbegin(); it != walk.landed.cend(); ++it) {
        bool ok = false;
        const QByteArray there = _good.readRootFile(it.key(), &ok);
        if (!ok)
            walk.violated(QStringLiteral("%1, told as landed (%2), is not on the server").arg(it.key(), walk.landedBy[it.key()]));
        else if (there != it.value())
            walk.violated(QStringLiteral("%1, told as landed (%2), holds %3 bytes, not the %4 sent")
                              .arg(it.key(), walk.landedBy[it.key()])
                              .arg(there.size())
                              .arg(it.value().size()));
    }
    walk.add(QStringLiteral("end: %1 operations, %2 files landed").arg(walk.ops.size()).arg(walk.landed.size()));

    if (!walk.violations.isEmpty()) {
        const QString report = QStringLiteral("seed %1 (replay with CORVANE_WALK_SEED=%1 CORVANE_WALK_STEPS=%2):\n%3\n"
                                              "steps:\n%4")
                                   .arg(seed)
                                   .arg(steps)
                                   .arg(walk.violations.join(u'\n'), walk.log.join(u'\n'));
        QFAIL(qPrintable(report));
    }
}

void TestStateWalk::passphraseAnsweredAfterItsServiceWent()
{
    REQUIRE_TEST_SERVER();
    QVERIFY(_ready);
    if (_keyFile.isEmpty())
        QSKIP("ssh-keygen is not installed (Debian: openssh-client)");
    MemorySecureStore store;
    Latch answer;
    int questions = 0;
    SftpServiceOptions options = walkOptions();
    options.askPassphrase = [&](PassphraseRequest) -> QCoro::Task<std::optional<PassphraseAnswer>> {
        ++questions;
        co_await answer.wait();
        co_return PassphraseAnswer{passphrase, false};
    };
    const VpsConfig profile(QStringLiteral("127.0.0.1"), _good.port(), _good.user(), _good.password(),
                            QStringLiteral("Drop"), LoginKeyChoice::file(_keyFile));
    auto service = std::make_shared<SftpService>(profile, store, options);
    // The drop screen's first listing asks; the user opens the settings meanwhile.
    listBeside(service);
    QTRY_COMPARE(questions, 1);
    await(service->close());
    service.reset();
    // Then answers the question still shown.
    answer.open();
    QTest::qWait(200);
    QCOMPARE(questions, 1);
}

QTEST_GUILESS_MAIN(TestStateWalk)
#include "test_state_walk.moc"
