#include "drop/day_folder.h"

#include "drop/naming.h"
#include "drop/publishing.h"

bool isDirectory(const sftp::SftpAttributes &a)
{
    return a.permissions && (*a.permissions & 0xF000) == 0x4000;
}

bool isSymbolicLink(const sftp::SftpAttributes &a)
{
    return a.permissions && (*a.permissions & 0xF000) == 0xA000;
}

QCoro::Task<bool> leadsToFolder(QPointer<sftp::SftpClient> session, QString path, sftp::SftpAttributes attributes)
{
    if (!isSymbolicLink(attributes))
        co_return isDirectory(attributes);
    try {
        co_return isDirectory(co_await sessionOf(session).stat(path));
    } catch (const SftpStatusError &) {
        // Leads nowhere, or nowhere this user may look.
        co_return false;
    }
}

qint64 abandonedBefore(const QDateTime &now, std::chrono::seconds abandonedAfter)
{
    return now.toSecsSinceEpoch() - abandonedAfter.count();
}

bool isAbandoned(const sftp::SftpEntry &e, qint64 before)
{
    return naming::isTemporaryName(e.name) && e.attributes.mtime && qint64(*e.attributes.mtime) < before
        && !isDirectory(e.attributes);
}

DayFolder::DayFolder(std::function<sftp::SftpClient &()> session, std::function<QDateTime()> clock,
                     std::chrono::seconds abandonedAfter)
    : _session(std::move(session))
    , _clock(std::move(clock))
    , _abandonedAfter(abandonedAfter)
{
}

QString DayFolder::nameFor(const QDate &day)
{
    return QStringLiteral("%1-%2-%3")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(day.month(), 2, 10, QLatin1Char('0'))
        .arg(day.day(), 2, 10, QLatin1Char('0'));
}

QCoro::Task<void> DayFolder::prepare(DayFolder folder, QString dropFolder, QString dayFolder,
                                     Pending<QSet<QString>> names)
{
    try {
        // All three go out together: the server takes them in order.
        QCoro::Task<std::optional<SftpStatusError>> dropMade = folder._ensureDir(dropFolder);
        QCoro::Task<std::optional<SftpStatusError>> dayMade = folder._ensureDir(dayFolder);
        QCoro::Task<QSet<QString>> listing = folder._existingNames(dayFolder);
        const std::optional<SftpStatusError> dropRefused = co_await dropMade;
        std::optional<SftpStatusError> dayRefused = co_await dayMade;
        if (dayRefused && !dropRefused) {
            // A server that took them out of order: the day folder again, now that its parent is there.
            dayRefused = co_await folder._ensureDir(dayFolder);
        }
        if (dayRefused) {
            // Usually there already (a link to a folder counts as one). If not,
            // the batch stops here and says why: a name held by a file, or by a
            // link to anything else, is told as such, be it the day's or the drop folder's.
            const std::optional<RemoteFolderError::Reason> day = co_await folder._notAFolder(dayFolder);
            if (day == RemoteFolderError::NotMade && dropRefused) {
                const std::optional<RemoteFolderError::Reason> drop = co_await folder._notAFolder(dropFolder);
                if (drop && drop != RemoteFolderError::NotMade)
                    throw RemoteFolderError(dropRefused->code, dropRefused->serverMessage, dropFolder, *drop);
            }
            if (day)
                throw RemoteFolderError(dayRefused->code, dayRefused->serverMessage, dayFolder, *day);
        }
        QSet<QString> taken = co_await listing;
        names.resolve(std::move(taken));
    } catch (...) {
        names.fail(std::current_exception());
    }
}

QCoro::Task<std::optional<RemoteFolderError::Reason>> DayFolder::_notAFolder(QString path)
{
    std::optional<sftp::SftpAttributes> attributes;
    try {
        attributes = co_await _session().lstat(path);
    } catch (const SftpStatusError &) {
        co_return RemoteFolderError::NotMade;
    }
    if (co_await leadsToFolder(&_session(), path, *attributes))
        co_return std::nullopt;
    co_return isSymbolicLink(*attributes) ? RemoteFolderError::LinkNotToAFolder : RemoteFolderError::NotAFolder;
}

QCoro::Task<std::optional<SftpStatusError>> DayFolder::_ensureDir(QString path)
{
    try {
        co_await _session().makeDirectory(path);
    } catch (const SftpStatusError &e) {
        co_return e;
    }
    co_return std::nullopt;
}

QCoro::Task<QSet<QString>> DayFolder::_existingNames(QString path)
{
    // Kept here: a failure elsewhere may end the preparation, and this folder with it, first.
    const std::function<sftp::SftpClient &()> session = _session;
    const std::function<QDateTime()> clock = _clock;
    const std::chrono::seconds abandonedAfter = _abandonedAfter;
    QSet<QString> names;
    try {
        // Only the names are kept, each as its reply is read.
        const QPointer<sftp::SftpClient> reading = &session();
        const qint64 before = abandonedBefore(clock(), abandonedAfter);
        // READDIRs out ahead: the publishes wait for the end of the folder,
        // which a folder of one reply shows with that reply.
        co_await reading->readDirectory(path, [&](sftp::SftpEntry &&e) {
            if (quint64(names.size()) >= sftp::SftpClient::maxListingEntries)
                throw SftpProtocolError(QStringLiteral("directory listing too long"));
            if (isAbandoned(e, before))
                removeIgnoringFailure(reading, path + u'/' + e.name);
            names.insert(std::move(e.name));
            return true;
        }, sftp::SftpClient::maxReadAhead);
    } catch (const SftpStatusError &) {
        names.clear();
    }
    co_return names;
}
