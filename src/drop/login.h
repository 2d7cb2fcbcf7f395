#pragma once

#include "drop/lifetime.h"
#include "drop/login_keys.h"
#include "drop/service_options.h"
#include "ssh/client.h"
#include "store/remembered_host_key.h"
#include "store/secure_store.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <memory>
#include <optional>

// Logging in to the profile's server: the keys it offers (the key file read
// once for the login's life, so its passphrase is asked for once), the
// connection and its host key check, and the login itself, over further
// connections where the server's limit of attempts left something untried.
class Login {
public:
    // The store must outlive the login.
    Login(SecureStore &store, const SftpServiceOptions &options) : _store(store), _options(options) {}

    // The keys the profile logs in with: its key file, then the agent's.
    QCoro::Task<LoginKeys> keys(VpsConfig profile);
    // A logged-in connection to the profile's server. pinned: the key a
    // session of this service already accepted, the only one taken then;
    // else the one the options name, else remembered (any, without one).
    QCoro::Task<std::unique_ptr<ssh::Client>> connect(VpsConfig profile, LoginKeys keys,
                                                      std::optional<RememberedHostKey> remembered,
                                                      std::optional<RememberedHostKey> pinned);

private:
    // One connection: the TCP connection, the handshake with its host key
    // check, and a login that offers these keys, then the password if asked.
    QCoro::Task<std::unique_ptr<ssh::Client>> _dial(VpsConfig profile, std::optional<RememberedHostKey> expected,
                                                    std::optional<RememberedHostKey> pinned,
                                                    std::vector<std::shared_ptr<ssh::LoginKey>> keys,
                                                    bool withPassword);

    SecureStore &_store;
    const SftpServiceOptions _options;
    std::shared_ptr<const ssh::PrivateKey> _fileKey;
    Lifetime _lifetime;
};
