#pragma once

#include "drop/drop_service.h"
#include "drop/recent_listing.h"
#include "drop/service_options.h"
#include "drop/sftp_session.h"
#include "store/secure_store.h"
#include "store/vps_config.h"

#include <QSet>
#include <functional>
#include <memory>

class UploadBatch;
struct BatchSession;

// The one way to the server for one profile: the session (opened by the
// first remote operation and reused by the later ones), the recent listing
// over it, and the upload batches, each wired to the session and to a new
// one when its connection is lost.
class SftpService : public DropService {
public:
    // Fingerprints of host keys are remembered in store; it must outlive the service.
    SftpService(VpsConfig config, SecureStore &store, SftpServiceOptions options = {});
    ~SftpService() override;

    QCoro::Task<QList<RemoteFile>> listRecent() override { return _listing.list(); }
    bool lastListingPartial() const override { return _listing.lastPartial(); }
    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                 UploadProgress progress = {}, UploadLanded landed = {},
                                                 UploadReconnecting reconnecting = {}) override;
    void cancelUpload() override;
    QCoro::Task<void> trustHostKey(RememberedHostKey presented) override
    {
        return _session.trustHostKey(std::move(presented));
    }
    QCoro::Task<void> close() override { return _session.close(); }
    void onHostKeyNotRemembered(HostKeyNotRemembered told) override
    {
        _session.onHostKeyNotRemembered(std::move(told));
    }

private:
    // What the tests look at from outside: whether a session is open.
    friend struct SftpServiceProbe;

    // The work of a batch before its files start, which a cancel ends at once.
    template<typename T>
    QCoro::Task<T> _unlessCancelled(QCoro::Task<T> work);
    // A new session for a batch whose connection was lost, unless the
    // service was closed since the batch began.
    QCoro::Task<BatchSession> _reconnectBatch(Lifetime::Watch watch, QString dayFolder, bool needNames);
    // The batch's folders made where missing and the day folder listed, into `taken`.
    void _prepareDayFolder(const QString &dayFolder, Pending<QSet<QString>> taken);

    const VpsConfig _config;
    SecureStore &_store;
    const SftpServiceOptions _options;
    SftpSession _session;
    RecentListing _listing;
    // Ends the wait of a batch that is not yet sending, when it is cancelled.
    std::function<void()> _interruptBatchStart;
    std::weak_ptr<UploadBatch> _batch;
};
