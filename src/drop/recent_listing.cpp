#include "drop/recent_listing.h"

#include "base/pending.h"
#include "drop/day_folder.h"
#include "drop/failure_class.h"
#include "drop/naming.h"
#include "drop/publishing.h"
#include "drop/sftp_session.h"

#include <QDateTime>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A file that may be among the newest. Equal times keep the order of the
// folders in the drop folder's listing, then the server's order within one.
struct Candidate {
    qint64 modified = 0;
    qsizetype folder = 0;
    qint64 entry = 0;
    QString name;
};

bool newer(const Candidate &a, const Candidate &b)
{
    if (a.modified != b.modified)
        return a.modified > b.modified;
    if (a.folder != b.folder)
        return a.folder < b.folder;
    return a.entry < b.entry;
}

// A day folder found in the drop folder; the order is its place in that listing.
struct Folder {
    qint64 modified = 0;
    qsizetype order = 0;
    QString path;
};

bool changedLater(const Folder &a, const Folder &b)
{
    return a.modified != b.modified ? a.modified > b.modified : a.order < b.order;
}

bool isDot(const QString &name)
{
    return name == u"." || name == u"..";
}

// What the folders read side by side share.
struct Walk {
    RecentListingLimits limits;
    qint64 abandonedBefore = 0;
    qint64 left = 0; // entries still to be read
    bool partial = false;
    std::vector<Candidate> newest; // newest first, at most limits.shown
    int running = 0;
    std::exception_ptr failure;
    Pending<> progress;

    // One more entry may be read; an entry past the limit makes the listing partial.
    bool spend()
    {
        if (failure)
            return false;
        if (left <= 0) {
            partial = true;
            return false;
        }
        --left;
        return true;
    }

    void offer(Candidate c)
    {
        const qsizetype shown = std::max<qsizetype>(limits.shown, 0);
        if (qsizetype(newest.size()) >= shown && (shown == 0 || !newer(c, newest.back())))
            return;
        newest.insert(std::upper_bound(newest.begin(), newest.end(), c, newer), std::move(c));
        if (qsizetype(newest.size()) > shown)
            newest.pop_back();
    }
};

QCoro::Task<void> readFolder(std::shared_ptr<Walk> walk, QPointer<sftp::SftpClient> session, Folder folder, int ahead)
{
    try {
        qint64 entry = 0;
        co_await sessionOf(session).readDirectory(folder.path, [&](sftp::SftpEntry &&e) {
            if (!walk->spend())
                return false;
            if (isAbandoned(e, walk->abandonedBefore))
                removeIgnoringFailure(session, folder.path + u'/' + e.name);
            if (isDot(e.name) || isDirectory(e.attributes) || naming::isTemporaryName(e.name))
                return true;
            walk->offer({qint64(e.attributes.mtime.value_or(0)), folder.order, entry++, std::move(e.name)});
            return true;
        }, ahead);
    } catch (const SftpStatusError &) {
        // A folder that cannot be read shows nothing; the others still do.
    } catch (...) {
        if (!walk->failure)
            walk->failure = std::current_exception();
    }
    --walk->running;
    walk->progress.resolve();
}

} // namespace

QCoro::Task<RecentListingResult> RecentListing::read(QPointer<sftp::SftpClient> session, QString dropFolder,
                                                     qint64 abandonedBefore, RecentListingLimits limits)
{
    auto walk = std::make_shared<Walk>();
    walk->limits = limits;
    walk->abandonedBefore = abandonedBefore;
    walk->left = limits.entries;

    // Only the folders are kept, at most limits.dayFolders, those changed
    // last: a folder is changed when a file lands in it, so the newest files
    // are there. The one changed least lately is on top of the heap.
    std::vector<Folder> folders;
    const qsizetype keep = std::max<qsizetype>(limits.dayFolders, 0);
    auto consider = [&](Folder f) {
        if (qsizetype(folders.size()) >= keep) {
            walk->partial = true;
            if (keep == 0 || !changedLater(f, folders.front()))
                return;
            std::pop_heap(folders.begin(), folders.end(), changedLater);
            folders.pop_back();
        }
        folders.push_back(std::move(f));
        std::push_heap(folders.begin(), folders.end(), changedLater);
    };
    // Symbolic links are looked through once the listing is in: a link to a
    // folder is that folder, as the batch takes it.
    std::vector<Folder> links;
    qsizetype order = 0;
    try {
        // The one drop folder gets as many READDIRs out as a day folder may.
        co_await sessionOf(session).readDirectory(dropFolder, [&](sftp::SftpEntry &&e) {
            if (!walk->spend())
                return false;
            if (isDot(e.name))
                return true;
            Folder f{qint64(e.attributes.mtime.value_or(0)), order++, dropFolder + u'/' + e.name};
            if (isSymbolicLink(e.attributes)) {
                if (qsizetype(links.size()) < keep)
                    links.push_back(std::move(f));
                else
                    walk->partial = true;
            } else if (isDirectory(e.attributes)) {
                consider(std::move(f));
            }
            return true;
        }, sftp::SftpClient::maxReadAhead);
    } catch (const SftpStatusError &) {
        co_return RecentListingResult{};
    }
    // Their STATs go out side by side, a bounded number at once.
    const std::size_t batch = std::size_t(std::max(limits.concurrency, 1));
    for (std::size_t from = 0; from < links.size(); from += batch) {
        std::vector<QCoro::Task<sftp::SftpAttributes>> stats;
        const std::size_t to = std::min(links.size(), from + batch);
        for (std::size_t i = from; i < to; ++i)
            stats.push_back(sessionOf(session).stat(links[i].path));
        for (std::size_t i = from; i < to; ++i) {
            try {
                const sftp::SftpAttributes target = co_await std::move(stats[i - from]);
                if (isDirectory(target))
                    consider(Folder{qint64(target.mtime.value_or(0)), links[i].order, links[i].path});
            } catch (const SftpStatusError &) {
                // A link that leads nowhere: nothing to list there.
            }
        }
    }
    // Read from the one changed last: should the entries run out, the oldest go unread.
    std::sort(folders.begin(), folders.end(), changedLater);

    const int concurrency = std::max(limits.concurrency, 1);
    // The READDIRs allowed out at once are shared by the folders: up to four
    // each where they are few, so a large folder costs a quarter of the
    // round trips and a short one shows its end with its first reply.
    const int ahead = int(std::clamp<std::size_t>(std::size_t(concurrency) / std::max<std::size_t>(folders.size(), 1),
                                                  1, std::size_t(sftp::SftpClient::maxReadAhead)));
    std::size_t next = 0;
    for (;;) {
        walk->progress = Pending<>();
        while (!walk->failure && walk->running < concurrency && next < folders.size() && walk->left > 0) {
            ++walk->running;
            readFolder(walk, session, std::move(folders[next]), ahead);
            ++next;
        }
        if (walk->failure)
            std::rethrow_exception(walk->failure);
        if (walk->running == 0 && (next == folders.size() || walk->left <= 0))
            break;
        if (!walk->progress.isDone())
            co_await walk->progress;
    }
    if (next < folders.size())
        walk->partial = true;

    RecentListingResult result;
    result.partial = walk->partial;
    for (Candidate &c : walk->newest)
        result.files.append(RemoteFile{std::move(c.name), QDateTime::fromSecsSinceEpoch(c.modified, Qt::LocalTime)});
    co_return result;
}

RecentListing::RecentListing(SftpSession &session, QString dropFolder, const SftpServiceOptions &options)
    : _session(session)
    , _dropFolder(std::move(dropFolder))
    , _options(options)
{
}

QCoro::Task<QList<RemoteFile>> RecentListing::list()
{
    const Lifetime::Watch watch = _session.watch();
    std::exception_ptr failure;
    try {
        co_return co_await _listOnce();
    } catch (...) {
        failure = std::current_exception();
    }
    // A cut under the listing (the server went, the network failed) goes
    // once more, on a new connection, unless the session was closed meanwhile.
    // Not silence, which would keep a new connection waiting as long, nor a
    // session that did not open.
    const bool cutUnderUs = failureClass(failure) == FailureClass::Cut && !failureAs<SftpConnectionException>(failure);
    if (!watch.current() || !cutUnderUs)
        std::rethrow_exception(failure);
    co_return co_await _listOnce();
}

QCoro::Task<QList<RemoteFile>> RecentListing::_listOnce()
{
    const Lifetime::Watch watch = _session.watch();
    co_await _session.open();
    watch.checkAlive();
    RecentListingLimits limits;
    limits.concurrency = _options.listConcurrency;
    const qint64 before = abandonedBefore(_options.clock(), _options.abandonedAfter);
    const RecentListingResult listed = co_await read(&_session.sftp(), _dropFolder, before, limits);
    watch.checkAlive();
    _lastPartial = listed.partial;
    co_return listed.files;
}
