#include "sftp_service.h"

#include "naming.h"
#include "text.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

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

QByteArray readLocalFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw LocalFileError(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw LocalFileError(file.errorString().toStdString());
    return bytes;
}

bool isDirectory(const ssh::SftpAttributes &a)
{
    return a.permissions && (*a.permissions & 0xF000) == 0x4000;
}

QString describe(const std::exception &e)
{
    return QString::fromStdString(e.what());
}

} // namespace

SftpService::SftpService(VpsConfig config, SecureStore &store)
    : config(std::move(config))
    , _store(store)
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
    if (!sftp)
        throw NoSessionError();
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
        const ssh::Pending<> opening = *_opening;
        co_await opening;
        co_return;
    }
    const std::shared_ptr<bool> alive = _alive;
    const quint64 generation = _generation;
    ssh::Pending<> opening;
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

QCoro::Task<void> SftpService::_open(quint64 generation)
{
    const std::shared_ptr<bool> alive = _alive;
    const VpsConfig profile = config;
    const QString keyName = hostKeyStoreKey(profile.host(), profile.port());
    auto abandoned = [alive, generation, this] { return !*alive || _generation != generation; };
    auto fail = [](const QString &message) { return SftpConnectionException(message); };
    auto otherFailure = [](const std::exception &e) {
        return SftpConnectionException(QStringLiteral("Error de conexión: ") + describe(e));
    };

    std::optional<QString> remembered;
    try {
        remembered = co_await _store.read(keyName);
    } catch (const std::exception &e) {
        throw otherFailure(e);
    }
    if (abandoned())
        throw otherFailure(NoSessionError());

    auto accepted = std::make_shared<QString>();
    ssh::ClientOptions options;
    options.user = profile.username();
    options.password = [password = profile.password()] { return password; };
    options.hostKeyCheck = [remembered, accepted](const QString &, const QString &fingerprint) {
        *accepted = fingerprint;
        return !remembered || *remembered == fingerprint;
    };
    options.handshakeTimeout = handshakeTimeout;
    options.keepAliveInterval = keepAliveInterval;

    std::unique_ptr<ssh::Client> opened;
    try {
        if (profile.port() < 1 || profile.port() > 65535)
            throw ssh::SocketError(QStringLiteral("Invalid port number"));
        opened = co_await ssh::Client::connect(profile.host(), quint16(profile.port()), options);
    } catch (const ssh::SocketError &e) {
        throw fail(QStringLiteral("No se pudo conectar a %1:%2 (%3)")
                       .arg(profile.host())
                       .arg(profile.port())
                       .arg(e.message()));
    } catch (const std::exception &e) {
        throw otherFailure(e);
    }

    try {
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
        auto session = std::make_unique<ssh::SftpClient>(channel, sftpStartTimeout);
        session->start();
        sftp = std::move(session);
    } catch (const ssh::AuthenticationRejected &) {
        if (!abandoned())
            _drop();
        throw fail(QStringLiteral("Usuario o contraseña incorrectos"));
    } catch (const ssh::AuthenticationAborted &) {
        if (!abandoned())
            _drop();
        throw fail(QStringLiteral("No se pudo autenticar con el VPS"));
    } catch (const std::exception &e) {
        if (!abandoned())
            _drop();
        throw otherFailure(e);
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

QString SftpService::_todayFolderName() const
{
    const QDate today = clock().date();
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
    } catch (const ssh::SftpStatusError &) {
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
    } catch (const ssh::SftpStatusError &) {
        names.clear();
    }
    co_return names;
}

QCoro::Task<void> SftpService::_writeRemote(QString path, QByteArray bytes, std::function<void(qint64)> sent)
{
    const std::shared_ptr<bool> alive = _alive;
    ssh::SftpClient &session = _session();
    const QByteArray handle = co_await session.open(path, _writeCreate);

    // Every piece goes out before any reply is awaited.
    QList<ssh::Pending<ssh::SftpReply>> writes;
    for (qsizetype offset = 0; offset < bytes.size(); offset += writePiece) {
        const qsizetype n = std::min(writePiece, bytes.size() - offset);
        writes.append(session.write(handle, quint64(offset), QByteArrayView(bytes).sliced(offset, n)));
    }
    std::exception_ptr writeFailure;
    qsizetype offset = 0;
    for (const auto &w : writes) {
        const qsizetype n = std::min(writePiece, bytes.size() - offset);
        offset += n;
        try {
            ssh::SftpClient::expectStatus(co_await w);
            if (sent)
                sent(n);
        } catch (...) {
            if (!writeFailure)
                writeFailure = std::current_exception();
        }
    }
    if (!*alive)
        throw NoSessionError();
    // The handle is closed after a failed write too; a failing close wins.
    co_await _session().close(handle);
    if (writeFailure)
        std::rethrow_exception(writeFailure);
}

QCoro::Task<QList<UploadedFile>> SftpService::uploadFiles(QStringList localPaths, QString note,
                                                          UploadProgress progress)
{
    const std::shared_ptr<bool> alive = _alive;
    auto check = [alive] {
        if (!*alive)
            throw NoSessionError();
    };

    co_await _connect();
    check();
    const QString dayFolder = co_await _ensureTodayDir();
    check();
    QSet<QString> taken = co_await _existingNames(dayFolder);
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
        const QString name = naming::uniqueName(naming::sanitizeName(baseName(path)), taken);
        taken.insert(name);
        const QByteArray bytes = readLocalFile(path);
        current = name;
        report(0);
        co_await _writeRemote(dayFolder + u'/' + name, bytes, report);
        check();
        result.append(UploadedFile{name});
    }

    if (trimmedNote.isEmpty())
        co_return result;
    const QString noteName = QStringLiteral("nota_") + clock().time().toString(QStringLiteral("HHmmss"))
        + QStringLiteral(".txt");
    const QString name = naming::uniqueName(naming::sanitizeName(noteName), taken);
    current = name;
    report(0);
    co_await _writeRemote(dayFolder + u'/' + name, noteBytes, report);
    check();
    result.append(UploadedFile{name});
    co_return result;
}

QCoro::Task<QList<RemoteFile>> SftpService::listRecent()
{
    const std::shared_ptr<bool> alive = _alive;
    auto check = [alive] {
        if (!*alive)
            throw NoSessionError();
    };

    co_await _connect();
    check();
    const QString dropFolder = config.remoteDir();
    QList<ssh::SftpEntry> folders;
    try {
        folders = co_await _session().listDirectory(dropFolder);
    } catch (const ssh::SftpStatusError &) {
        co_return QList<RemoteFile>{};
    }
    check();

    QList<RemoteFile> files;
    for (const ssh::SftpEntry &folder : std::as_const(folders)) {
        if (folder.name == u"." || folder.name == u".." || !isDirectory(folder.attributes))
            continue;
        QList<ssh::SftpEntry> entries;
        try {
            entries = co_await _session().listDirectory(dropFolder + u'/' + folder.name);
        } catch (const ssh::SftpStatusError &) {
            check();
            continue;
        }
        check();
        for (const ssh::SftpEntry &e : std::as_const(entries)) {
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
