#pragma once

#include "base/pending.h"
#include "drop/drop_service.h"
#include "drop/lifetime.h"
#include "drop/login.h"
#include "drop/publishing.h"
#include "drop/service_options.h"
#include "drop/temporary_file.h"
#include "sftp/sftp_client.h"
#include "ssh/client.h"
#include "store/remembered_host_key.h"
#include "store/secure_store.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QPointer>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

// One SSH connection and its SFTP session for one profile, opened when
// first asked for and again after it ended (a batch of many files may add a
// second SFTP session on the same connection). The first key it accepts is
// pinned: every later connection of its life must show it.
class SftpSession {
public:
    // The store keeps the host keys met; it must outlive the session.
    SftpSession(VpsConfig config, SecureStore &store, const SftpServiceOptions &options);
    ~SftpSession();
    SftpSession(const SftpSession &) = delete;
    SftpSession &operator=(const SftpSession &) = delete;

    // Opens it unless it is open; every caller meanwhile awaits the one
    // opening. Fails with SftpConnectionException.
    QCoro::Task<void> open();
    // Ends it, and begins a new period of its life: an opening under way
    // fails at once and closes what it opened. Never fails.
    QCoro::Task<void> close();
    // The SFTP session open now; else the failure that ended the last one
    // under an operation, or NoSessionError.
    sftp::SftpClient &sftp();
    bool isOpen() const { return _sftp != nullptr; }
    // A second SFTP session on the connection open now, for a batch of many
    // files to write them on while the first gives them their names: the
    // server's work is shared by two of its processes. Opened once per
    // connection and kept with it; none where the server refuses it or no
    // connection is open, and the batch goes on with the first alone.
    QCoro::Task<QPointer<sftp::SftpClient>> secondSftp();
    // How this session gives files their final names; a new one chooses again.
    std::shared_ptr<Publishing> publishing() const { return _publishing; }
    // What a wait holds of it: the one way to ask whether it is still there
    // and not closed since.
    Lifetime::Watch watch() const { return _lifetime.watch(); }

    // Takes this key, after the user confirmed it, as the one key of this
    // session's life and remembers it for the profile's server.
    QCoro::Task<void> trustHostKey(RememberedHostKey presented);
    // Who is told when an accepted key could not be remembered.
    void onHostKeyNotRemembered(HostKeyNotRemembered told) { _hostKeyNotRemembered = std::move(told); }
    // Temporary names a cancelled batch left: removed on the session there
    // is, alongside whatever it was opened for, else on the next one.
    void removeLeft(std::vector<LeftTemporaryName> names);

private:
    // The one opening that every caller of open meanwhile awaits.
    QCoro::Task<void> _runOpening(SharedPending<> opening);
    QCoro::Task<void> _open();
    // The session channel and the SFTP session on it.
    QCoro::Task<void> _start(std::unique_ptr<ssh::Client> opened, Lifetime::Watch watch);
    QCoro::Task<void> _openSecond(SharedPending<QPointer<sftp::SftpClient>> opening, Lifetime::Watch watch);
    // An SFTP session on the channel, with this session's deadlines; not started.
    std::unique_ptr<sftp::SftpClient> _sftpOn(ssh::Channel *channel) const;
    // Takes the connection down with a session that failed on it.
    void _connectFailure(sftp::SftpClient &session, Lifetime::Watch watch);
    // Writes the accepted key into the store; a failure is told, not raised.
    QCoro::Task<void> _remember(RememberedHostKey key);
    void _removeLeft();
    QCoro::Task<void> _removeLeftName(Lifetime::Watch watch, QPointer<sftp::SftpClient> session,
                                      LeftTemporaryName name);
    void _drop();

    const VpsConfig _config;
    SecureStore &_store;
    const SftpServiceOptions _options;
    Login _login;
    std::unique_ptr<ssh::Client> _client;
    std::unique_ptr<sftp::SftpClient> _sftp;
    std::unique_ptr<sftp::SftpClient> _secondSftp;
    std::optional<SharedPending<QPointer<sftp::SftpClient>>> _secondOpening;
    std::shared_ptr<Publishing> _publishing;
    std::optional<SharedPending<>> _opening;
    // Where the opening under way has got to.
    OpeningStep _openingStep = OpeningStep::ReadingHostKey;
    // The key accepted by this session's first connection (or trusted again
    // since): every later connection must show it.
    std::optional<RememberedHostKey> _pinnedHostKey;
    HostKeyNotRemembered _hostKeyNotRemembered;
    // Why the last session was dropped under a running operation, if it failed.
    std::exception_ptr _failure;
    std::vector<LeftTemporaryName> _leftTemporaryNames;
    Lifetime _lifetime;
};
