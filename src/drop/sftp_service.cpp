#include "drop/sftp_service.h"

#include "drop/naming.h"
#include "drop/user_message.h"
#include "base/text.h"
#include "drop/write_window.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <deque>

namespace {

constexpr qsizetype writePiece = 16384;
constexpr int recentLimit = 50;

// The last segment of a local path, split on the host's separators.
QString baseName(const QString &path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
#else
    const qsizetype cut = path.lastIndexOf(u'/');
#endif
    if (path.isEmpty())
        return QStringLiteral("archivo");
    return path.mid(cut + 1);
}

// Opened (and so checked) before anything of the file is sent.
std::shared_ptr<QFile> openLocalFile(const QString &path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw LocalFileError(file->errorString());
    return file;
}

std::function<QByteArray(qsizetype)> pieces(std::shared_ptr<QFile> file)
{
    return [file](qsizetype max) {
        QByteArray piece(max, Qt::Uninitialized);
        const qint64 n = file->read(piece.data(), max);
        if (n < 0)
            throw LocalFileError(file->errorString());
        piece.resize(n);
        return piece;
    };
}

std::function<QByteArray(qsizetype)> pieces(QByteArray bytes)
{
    return [bytes, offset = qsizetype(0)](qsizetype max) mutable {
        const qsizetype n = std::min(max, bytes.size() - offset);
        QByteArray piece = bytes.sliced(offset, n);
        offset += n;
        return piece;
    };
}

bool isDirectory(const ssh::SftpAttributes &a)
{
    return a.permissions && (*a.permissions & 0xF000) == 0x4000;
}

// After a wait: the service may have been destroyed meanwhile.
void throwIfGone(bool alive)
{
    if (!alive)
        throw NoSessionError();
}

} // namespace

SftpService::SftpService(VpsConfig config, SecureStore &store, SftpServiceOptions options)
    : config(std::move(config))
    , _store(store)
    , _options(std::move(options))
{
}

SftpService::~SftpService()
{
    *_alive = false;
    _drop();
}

QString SftpService::hostKeyStoreKey(const QString &host, qint64 port)
{
    return QStringLiteral("vps_host_key/%1:%2").arg(host).arg(port);
}

ssh::SftpClient &SftpService::_session()
{
    if (!sftp) {
        if (_sessionFailure)
            std::rethrow_exception(_sessionFailure);
        throw NoSessionError();
    }
    return *sftp;
}

void SftpService::_drop()
{
    if (sftp)
        sftp.release()->deleteLater();
    if (client) {
        ssh::Client *c = client.release();
        c->disconnect();
        c->close();
        c->deleteLater();
    }
}

QCoro::Task<void> SftpService::close()
{
    // An opening under way notices this and closes what it opened.
    ++_generation;
    _sessionFailure = nullptr;
    _opening.reset();
    _drop();
    co_return;
}

QCoro::Task<void> SftpService::_connect()
{
    if (sftp)
        co_return;
    if (_opening) {
        // A second caller shares the opening under way.
        const Pending<> opening = *_opening;
        co_await opening;
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = _generation;
    Pending<> opening;
    _opening = opening;
    std::exception_ptr failure;
    try {
        co_await _open(generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive && _generation == generation)
        _opening.reset();
    if (failure) {
        opening.fail(failure);
        std::rethrow_exception(failure);
    }
    opening.resolve();
}

// Every failure to open the session becomes one sentence for the user here.
QCoro::Task<void> SftpService::_open(quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    const VpsConfig profile = config;
    const QString keyName = hostKeyStoreKey(profile.host(), profile.port());
    auto abandoned = [alive, generation, this] { return !*alive || _generation != generation; };

    std::optional<QString> remembered;
    auto accepted = std::make_shared<QString>();
    try {
        remembered = co_await _store.read(keyName);
        if (abandoned())
            throw NoSessionError();
        std::unique_ptr<ssh::Client> opened = co_await _dial(profile, remembered, accepted);
        try {
            co_await _startSession(std::move(opened), generation);
        } catch (...) {
            if (!abandoned())
                _drop();
            throw;
        }
    } catch (const std::exception &) {
        throw SftpConnectionException(connectionMessage(std::current_exception(), profile.host(), profile.port()));
    }

    if (!remembered) {
        // A keyring that fails here costs only the memory of this key: the
        // session itself is sound, and the next connection tries again.
        try {
            co_await _store.write(keyName, *accepted);
        } catch (const std::exception &) {
        }
    }
}

QCoro::Task<std::unique_ptr<ssh::Client>> SftpService::_dial(VpsConfig profile, std::optional<QString> remembered,
                                                             std::shared_ptr<QString> accepted)
{
    ssh::ClientOptions options;
    options.user = profile.username();
    options.password = [password = profile.password()] { return password; };
    options.hostKeyCheck = [remembered, accepted](const QString &, const QString &fingerprint) {
        *accepted = fingerprint;
        return !remembered || *remembered == fingerprint;
    };
    options.handshakeTimeout = _options.handshakeTimeout;
    options.keepAliveInterval = _options.keepAliveInterval;
    if (!VpsConfig::isValidPort(profile.port()))
        throw SocketError(QStringLiteral("Invalid port number"));
    co_return co_await ssh::Client::connect(profile.host(), quint16(profile.port()), options);
}

QCoro::Task<void> SftpService::_startSession(std::unique_ptr<ssh::Client> opened, quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    auto abandoned = [alive, generation, this] { return !*alive || _generation != generation; };
    co_await opened->authenticated();
    if (abandoned())
        throw NoSessionError();
    client = std::move(opened);
    // A connection that ends is dropped, so the next operation opens a new one.
    QObject::connect(client.get(), &ssh::Client::closed, client.get(), [this, alive] {
        if (*alive)
            _drop();
    });
    ssh::Client *current = client.get();
    ssh::Channel *channel = co_await current->openSession();
    if (abandoned() || client.get() != current)
        throw NoSessionError();
    auto session = std::make_unique<ssh::SftpClient>(channel, _options.sftpStartTimeout);
    session->setStallTimeout(_options.stallTimeout);
    // A session that fails (the server stops answering, breaks the
    // protocol) takes the connection with it, so the next operation starts afresh.
    QObject::connect(session.get(), &ssh::SftpClient::failed, client.get(),
                     [this, alive, failing = session.get()] {
                         if (!*alive)
                             return;
                         _sessionFailure = failing->failure();
                         _drop();
                     });
    session->start();
    _sessionFailure = nullptr;
    sftp = std::move(session);
}

QString SftpService::_todayFolderName() const
{
    const QDate today = _options.clock().date();
    return QStringLiteral("%1-%2-%3")
        .arg(today.year(), 4, 10, QLatin1Char('0'))
        .arg(today.month(), 2, 10, QLatin1Char('0'))
        .arg(today.day(), 2, 10, QLatin1Char('0'));
}

QCoro::Task<QString> SftpService::_ensureTodayDir()
{
    const QString dropFolder = config.remoteDir();
    const QString dayFolder = dropFolder + u'/' + _todayFolderName();
    co_await _ensureDir(dropFolder);
    co_await _ensureDir(dayFolder);
    co_return dayFolder;
}

QCoro::Task<void> SftpService::_ensureDir(QString path)
{
    try {
        co_await _session().makeDirectory(path);
    } catch (const SftpStatusError &) {
        // Already there, or not creatable: the writes will tell.
    }
}

QCoro::Task<QSet<QString>> SftpService::_existingNames(QString path)
{
    QSet<QString> names;
    try {
        const QList<ssh::SftpEntry> entries = co_await _session().listDirectory(path);
        for (const ssh::SftpEntry &e : entries)
            names.insert(e.name);
    } catch (const SftpStatusError &) {
        names.clear();
    }
    co_return names;
}

QCoro::Task<void> SftpService::_writeRemote(QString path, std::function<QByteArray(qsizetype)> nextPiece,
                                            std::function<void(qint64)> sent)
{
    const QPointer<ssh::SftpClient> session = &_session();
    auto check = [&session] {
        if (!session)
            throw NoSessionError();
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point openedAt = Clock::now();
    const QByteArray handle = co_await session->open(path, _writeCreate);
    const Clock::duration openRoundTrip = Clock::now() - openedAt;

    // Pieces of 16384 bytes at ascending offsets, read as the acknowledgements
    // come so that at most the window's bytes are held.
    struct InFlight {
        Pending<ssh::SftpReply> reply;
        qsizetype size;
        Clock::time_point sentAt;
        qint64 heldAtSend; // this piece and all before it not yet acknowledged
    };
    std::deque<InFlight> inFlight;
    qint64 held = 0;
    quint64 offset = 0;
    bool atEnd = false;
    std::exception_ptr failure;
    WriteWindow window(_options.minWriteWindow, std::max<qint64>(_options.writeWindow, writePiece), openRoundTrip);
    for (;;) {
        while (!atEnd && !failure && held < window.size()) {
            QByteArray piece;
            try {
                piece = nextPiece(writePiece);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (piece.isEmpty()) {
                atEnd = true;
                break;
            }
            check();
            const qsizetype size = piece.size();
            held += size;
            inFlight.push_back({session->write(handle, offset, std::move(piece)), size, Clock::now(), held});
            offset += quint64(size);
        }
        if (inFlight.empty())
            break;
        const InFlight oldest = inFlight.front();
        inFlight.pop_front();
        try {
            ssh::SftpClient::expectStatus(co_await oldest.reply);
            window.acknowledged(Clock::now() - oldest.sentAt, oldest.heldAtSend);
            if (sent && !failure)
                sent(oldest.size);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        held -= oldest.size;
    }
    // A session that failed under us is gone already; its failure says why.
    if (!session && failure)
        std::rethrow_exception(failure);
    check();
    // The handle is closed after a failed write too; a failing close wins.
    co_await session->close(handle);
    if (failure)
        std::rethrow_exception(failure);
}

void SftpService::cancelUpload()
{
}

QCoro::Task<QList<UploadedFile>> SftpService::uploadFiles(QStringList localPaths, QString note,
                                                          UploadProgress progress, UploadLanded landed)
{
    const std::shared_ptr<bool> alive = _alive;
    auto check = [alive] { throwIfGone(*alive); };

    // A folder cannot be uploaded: the batch is refused before anything is sent.
    for (const QString &path : std::as_const(localPaths)) {
        if (QFileInfo(path).isDir())
            throw LocalFileError(QStringLiteral("%1 es una carpeta").arg(QFileInfo(QDir::cleanPath(path)).fileName()));
    }
    co_await _connect();
    check();
    const QString dayFolder = co_await _ensureTodayDir();
    check();
    naming::UniqueNames names(co_await _existingNames(dayFolder));
    check();

    const QString trimmedNote = text::trimmed(note);
    const QByteArray noteBytes = trimmedNote.toUtf8();
    qint64 total = noteBytes.size();
    for (const QString &path : std::as_const(localPaths))
        total += std::max<qint64>(QFileInfo(path).size(), 0);
    qint64 sentSoFar = 0;
    QString current;
    auto report = [&](qint64 n) {
        sentSoFar += n;
        if (progress)
            progress(sentSoFar, total, current);
    };

    QList<UploadedFile> result;
    for (const QString &path : std::as_const(localPaths)) {
        const QString name = names.take(naming::sanitizeName(baseName(path)));
        std::shared_ptr<QFile> file = openLocalFile(path);
        current = name;
        report(0);
        co_await _writeRemote(dayFolder + u'/' + name, pieces(std::move(file)), report);
        check();
        result.append(UploadedFile{name});
        if (landed)
            landed(result.size() - 1, result.last());
    }

    if (trimmedNote.isEmpty())
        co_return result;
    const QString noteName = QStringLiteral("nota_") + _options.clock().time().toString(QStringLiteral("HHmmss"))
        + QStringLiteral(".txt");
    const QString name = names.take(naming::sanitizeName(noteName));
    current = name;
    report(0);
    co_await _writeRemote(dayFolder + u'/' + name, pieces(noteBytes), report);
    check();
    result.append(UploadedFile{name});
    if (landed)
        landed(localPaths.size(), result.last());
    co_return result;
}

namespace {

// Day folders listed side by side; each result lands in its folder's slot so
// the outcome does not depend on which reply comes first.
struct DayListings {
    QList<std::optional<QList<ssh::SftpEntry>>> results;
    int running = 0;
    std::exception_ptr failure;
    Pending<> progress;
};

QCoro::Task<void> listDayFolder(std::shared_ptr<DayListings> state, QPointer<ssh::SftpClient> session,
                                qsizetype index, QString path)
{
    try {
        if (!session)
            throw NoSessionError();
        state->results[index] = co_await session->listDirectory(path);
    } catch (const SftpStatusError &) {
        state->results[index] = QList<ssh::SftpEntry>{};
    } catch (...) {
        if (!state->failure)
            state->failure = std::current_exception();
    }
    --state->running;
    state->progress.resolve();
}

} // namespace

QCoro::Task<QList<RemoteFile>> SftpService::listRecent()
{
    const std::shared_ptr<bool> alive = _alive;
    auto check = [alive] { throwIfGone(*alive); };

    co_await _connect();
    check();
    const QString dropFolder = config.remoteDir();
    QList<ssh::SftpEntry> entries;
    try {
        entries = co_await _session().listDirectory(dropFolder);
    } catch (const SftpStatusError &) {
        co_return QList<RemoteFile>{};
    }
    check();

    QStringList dayFolders;
    for (const ssh::SftpEntry &e : std::as_const(entries)) {
        if (e.name != u"." && e.name != u".." && isDirectory(e.attributes))
            dayFolders << dropFolder + u'/' + e.name;
    }

    // A bounded number of folder listings in flight at once.
    auto state = std::make_shared<DayListings>();
    state->results.resize(dayFolders.size());
    const QPointer<ssh::SftpClient> session = &_session();
    const int limit = std::max(_options.listConcurrency, 1);
    qsizetype next = 0;
    for (;;) {
        state->progress = Pending<>();
        while (!state->failure && state->running < limit && next < dayFolders.size()) {
            ++state->running;
            listDayFolder(state, session, next, dayFolders[next]);
            ++next;
        }
        if (state->failure)
            std::rethrow_exception(state->failure);
        if (state->running == 0 && next == dayFolders.size())
            break;
        if (!state->progress.isDone())
            co_await state->progress;
        check();
    }

    QList<RemoteFile> files;
    for (const auto &folder : std::as_const(state->results)) {
        for (const ssh::SftpEntry &e : *folder) {
            if (e.name == u"." || e.name == u".." || isDirectory(e.attributes))
                continue;
            files.append(RemoteFile{e.name, QDateTime::fromSecsSinceEpoch(e.attributes.mtime.value_or(0), Qt::LocalTime)});
        }
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const RemoteFile &a, const RemoteFile &b) { return a.modified > b.modified; });
    if (files.size() > recentLimit)
        files.resize(recentLimit);
    co_return files;
}
