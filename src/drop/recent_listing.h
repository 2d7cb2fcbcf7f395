#pragma once

#include "drop/drop_service.h"
#include "drop/service_options.h"
#include "sftp/sftp_client.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>

class SftpSession;

// How much of the drop folder a listing reads and keeps.
struct RecentListingLimits {
    // Files shown, newest first.
    qsizetype shown = 50;
    // Entries read in all, the drop folder's own included. A folder of a
    // million files is read in about a second on a near server, and it bounds
    // the time a server that never ends a folder can keep us reading; past it
    // the newest of what was read are shown, said to be partial.
    qint64 entries = 1'000'000;
    // Day folders kept from the drop folder's listing (only their names are),
    // those changed last: over twenty-seven years of days. More are partial.
    qsizetype dayFolders = 10'000;
    // READDIRs out at once: one per folder, more each (up to
    // SftpClient::maxReadAhead) where the folders are few.
    int concurrency = 128;
};

struct RecentListingResult {
    QList<RemoteFile> files;
    // Not everything was read: the files are the newest of what was.
    bool partial = false;
};

// The newest files across the day folders of a drop folder. Each folder is
// read entry by entry as its replies arrive and only the newest `shown` so
// far are kept, never a folder's listing, so memory stays small whatever the
// folders hold. Abandoned temporary files met on the way are removed (fire
// and forget).
class RecentListing {
public:
    // Lists over the service's session, which must outlive the listing.
    RecentListing(SftpSession &session, QString dropFolder, const SftpServiceOptions &options);

    // At most `shown` files, newest first, opening the session as needed. A
    // cut under it goes once more, on a new connection.
    QCoro::Task<QList<RemoteFile>> list();
    // The last list() that succeeded read only part of the folder.
    bool lastPartial() const { return _lastPartial; }


    // A drop folder the server cannot open (not made yet) lists as empty,
    // and so does a day folder; any other failure fails the listing.
    static QCoro::Task<RecentListingResult> read(QPointer<sftp::SftpClient> session, QString dropFolder,
                                                 qint64 abandonedBefore, RecentListingLimits limits);
    static QCoro::Task<RecentListingResult> read(QPointer<sftp::SftpClient> session, QString dropFolder,
                                                 qint64 abandonedBefore)
    {
        return read(std::move(session), std::move(dropFolder), abandonedBefore, RecentListingLimits{});
    }

private:
    QCoro::Task<QList<RemoteFile>> _listOnce();

    SftpSession &_session;
    const QString _dropFolder;
    const SftpServiceOptions _options;
    bool _lastPartial = false;
};
