#pragma once

#include "drop/drop_service.h"
#include "drop/login_keys.h"
#include "drop/publishing.h"
#include "drop/temporary_file.h"
#include "store/secure_store.h"
#include "ssh/client.h"
#include "sftp/sftp_client.h"
#include "store/vps_config.h"

#include <QDateTime>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class UploadBatch;
struct BatchSession;

// The service's clock, time limits and windows; tests shorten or fix them.
struct SftpServiceOptions {
    // The local clock.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(10);
    std::chrono::milliseconds sftpStartTimeout = std::chrono::seconds(30);
    // A batch whose requests get no answer for this long fails and the connection is dropped.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
    // Day folders listed at once by listRecent.
    int listConcurrency = 128;
    // Bytes of a batch's files read and sent but not yet acknowledged: at
    // least minWriteWindow, more as the round trip asks, at most writeWindow.
    qint64 minWriteWindow = 512 * 1024;
    qint64 writeWindow = 4 * 1024 * 1024;
    // Files of a batch opened on the server and not yet under their final
    // names, where the server gives no limits (drop/upload_limits.h).
    int filesInFlight = 32;
    // How long a cancelled or failed batch waits for the server to remove what it left.
    std::chrono::milliseconds cleanUpTimeout = std::chrono::seconds(5);
    // How long close waits for the answers to requests still out.
    std::chrono::milliseconds closeSettleTimeout = std::chrono::seconds(2);
    // A batch whose connection is lost tries a new one after each of these
    // waits (each stretched by up to a fifth), then fails.
    std::vector<std::chrono::milliseconds> reconnectWaits = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4), std::chrono::seconds(8),
                                                             std::chrono::seconds(16)};
    // Temporary files left this long in a day folder are taken as abandoned.
    std::chrono::seconds abandonedAfter = std::chrono::hours(24);
    // Accept the server only with this fingerprint, whatever is remembered,
    // and remember it once the session is open.
    std::optional<QString> acceptHostKey = std::nullopt;
    // Asked when the profile's key file needs a passphrase; without it such
    // a key cannot be used.
    AskPassphrase askPassphrase = nullptr;
};

// The one way to the server: one SSH connection and one SFTP session for one
// profile, opened by the first remote operation and reused by the later ones.
class SftpService : public DropService {
public:
    // Fingerprints of host keys are remembered in store; it must outlive the service.
    SftpService(VpsConfig config, SecureStore &store, SftpServiceOptions options = {});
    ~SftpService() override;

    QCoro::Task<QList<RemoteFile>> listRecent() override;
    bool lastListingPartial() const override { return _lastListingPartial; }
    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                 UploadProgress progress = {}, UploadLanded landed = {},
                                                 UploadReconnecting reconnecting = {}) override;
    void cancelUpload() override;
    QCoro::Task<void> trustHostKey(RememberedHostKey presented) override;
    QCoro::Task<void> close() override;
    void onHostKeyNotRemembered(HostKeyNotRemembered told) override;

    const VpsConfig config;

    // The store key of the id that names this installation's resumable temporary files.
    static QString installationIdStoreKey() { return QStringLiteral("installation_id"); }
    // The store key under which a host's key is remembered.
    static QString hostKeyStoreKey(const QString &host, qint64 port) { return RememberedHostKey::storeKey(host, port); }

    bool isOpen() const { return sftp != nullptr; }

private:
    QCoro::Task<void> _connect();
    // The one opening that every caller of _connect meanwhile awaits.
    QCoro::Task<void> _runOpening(SharedPending<> opening, quint64 generation);
    // The work of a batch before its files start, which a cancel ends at once.
    template<typename T>
    QCoro::Task<T> _unlessCancelled(QCoro::Task<T> work);
    // Writes the accepted key into the store; a failure is told, not raised.
    QCoro::Task<void> _remember(RememberedHostKey key);
    // A new session for a batch whose connection was lost, unless the
    // service was closed since the batch began.
    QCoro::Task<BatchSession> _reconnectBatch(std::shared_ptr<bool> alive, quint64 generation, QString dayFolder,
                                              bool needNames);
    // One listing on the session as it is; listRecent tries a cut one again.
    QCoro::Task<QList<RemoteFile>> _listRecentOnce();
    QCoro::Task<void> _open(quint64 generation);
    // The TCP connection and the handshake, checking the host key against
    // the remembered one; the login offers keys, then the password if given.
    QCoro::Task<std::unique_ptr<ssh::Client>> _dial(VpsConfig profile, std::optional<RememberedHostKey> remembered,
                                                    std::vector<std::shared_ptr<ssh::LoginKey>> keys,
                                                    bool withPassword);
    // This installation's id, made and kept in the store the first time;
    // empty when the store cannot keep it.
    QCoro::Task<QByteArray> _installationId();
    // The keys the profile logs in with.
    QCoro::Task<LoginKeys> _loginKeys(VpsConfig profile);
    // Connects and logs in, over further connections to the same host key
    // where the server's limit of attempts left keys untried.
    QCoro::Task<std::unique_ptr<ssh::Client>> _login(VpsConfig profile, std::optional<RememberedHostKey> remembered);
    // The session channel and the SFTP session on it.
    QCoro::Task<void> _startSession(std::unique_ptr<ssh::Client> opened, quint64 generation);
    sftp::SftpClient &_session();
    // The batch's folders made where missing and the day folder listed, into `taken`.
    void _prepareDayFolder(const QString &dayFolder, Pending<QSet<QString>> taken);
    // The temporary names a cancelled batch left go on the session there is,
    // alongside whatever it was opened for.
    void _removeLeftTemporaryNames();
    QCoro::Task<void> _removeLeftTemporaryName(std::shared_ptr<bool> alive, QPointer<sftp::SftpClient> session,
                                               LeftTemporaryName name);
    void _drop();

    std::unique_ptr<ssh::Client> client;
    std::unique_ptr<sftp::SftpClient> sftp;
    // How this session gives files their final names; a new session chooses again.
    std::shared_ptr<Publishing> _publishing;
    // The profile's key file, once opened: kept for the service's life, so
    // a passphrase is asked for once.
    std::shared_ptr<const ssh::PrivateKey> _fileKey;

    SecureStore &_store;
    const SftpServiceOptions _options;
    std::optional<SharedPending<>> _opening;
    // The key accepted by this service's first session (or trusted again
    // since): every later connection must show it.
    std::optional<RememberedHostKey> _pinnedHostKey;
    HostKeyNotRemembered _hostKeyNotRemembered;
    // Ends the wait of a batch that is not yet sending, when it is cancelled.
    std::function<void()> _interruptBatchStart;
    // Why the last session was dropped under a running operation, if it failed.
    std::exception_ptr _sessionFailure;
    quint64 _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::weak_ptr<UploadBatch> _batch;
    // Left by a batch cancelled while its connection was lost: removed by the next session.
    std::vector<LeftTemporaryName> _leftTemporaryNames;
    bool _lastListingPartial = false;
};
