#include "drop/login.h"

#include <algorithm>

namespace {

// The key this service already accepted, for every later connection of
// its life; else `only` when the user named the one to accept; else the key
// remembered for the server, or on the first connection any.
bool acceptsKey(const std::optional<RememberedHostKey> &pinned, const std::optional<QString> &only,
                const std::optional<RememberedHostKey> &remembered, const RememberedHostKey &presented)
{
    if (pinned)
        return presented.fingerprint == pinned->fingerprint;
    if (only)
        return presented.fingerprint == *only;
    return !remembered || remembered->fingerprint == presented.fingerprint;
}

} // namespace

QCoro::Task<LoginKeys> Login::keys(VpsConfig profile)
{
    // The opening goes on by itself and a passphrase may be answered long
    // after the service went: after each wait, only if it is still there.
    const Lifetime::Watch watch = _lifetime.watch();
    SecureStore &store = _store;
    const LoginKeyChoice &choice = profile.loginKey();
    LoginKeys keys;
    if (choice.kind == LoginKeyChoice::None)
        co_return keys;
    if (choice.kind == LoginKeyChoice::File) {
        if (!_fileKey) {
            const AskPassphrase ask = _options.askPassphrase;
            std::shared_ptr<const ssh::PrivateKey> read = co_await readKeyFile(choice.path, store, ask);
            watch.checkAlive();
            _fileKey = std::move(read);
        }
        keys.keys.push_back(std::make_shared<ssh::FileLoginKey>(_fileKey));
    }
    // The agent's keys too, after the file's: with the agent chosen and no
    // password there is nothing else to log in with.
    const bool required = choice.kind == LoginKeyChoice::Agent && profile.password().isEmpty();
    LoginKeys agent = co_await agentKeys(store, profile.host(), profile.port(), required);
    watch.checkAlive();
    for (std::shared_ptr<ssh::LoginKey> &key : agent.keys) {
        const bool known = std::any_of(keys.keys.begin(), keys.keys.end(),
                                       [&](const auto &k) { return k->publicBlob() == key->publicBlob(); });
        if (!known) {
            keys.keys.push_back(std::move(key));
            ++keys.agentKeys;
        }
    }
    co_return keys;
}

QCoro::Task<std::unique_ptr<ssh::Client>> Login::connect(VpsConfig profile, LoginKeys keys,
                                                         std::optional<RememberedHostKey> remembered,
                                                         std::optional<RememberedHostKey> pinned)
{
    const Lifetime::Watch watch = _lifetime.watch();
    SecureStore &store = _store;
    // A profile without a key logs in with its password, even an empty one, as always.
    const bool hasPassword = profile.loginKey().kind == LoginKeyChoice::None || !profile.password().isEmpty();
    std::vector<std::shared_ptr<ssh::LoginKey>> left = keys.keys;
    bool passwordLeft = hasPassword;
    std::optional<AuthenticationRejected> rejected;
    // Each turn is one connection; a login the server cut short goes on over the next.
    for (;;) {
        std::unique_ptr<ssh::Client> opened = co_await _dial(profile, remembered, pinned, left, passwordLeft);
        try {
            co_await opened->authenticated();
        } catch (const AuthenticationRejected &e) {
            watch.checkAlive();
            if (!rejected)
                rejected = e;
            else {
                rejected->refusedKeys += e.refusedKeys;
                rejected->passwordRefused = rejected->passwordRefused || e.passwordRefused;
            }
            const bool progressed = !e.refusedKeys.isEmpty() || e.passwordRefused;
            if (!progressed || (e.keysLeft == 0 && !e.passwordLeft))
                throw *rejected;
            // The server gave up, or would on the next refusal: the rest goes
            // over a new connection, which must show the same host key.
            left.erase(left.begin(), left.end() - std::min<qsizetype>(e.keysLeft, qsizetype(left.size())));
            passwordLeft = e.passwordLeft;
            const ssh::Transport &t = opened->transport();
            remembered = RememberedHostKey{QString::fromLatin1(t.algorithms().hostKey), t.hostKeyFingerprint()};
            continue;
        }
        if (const std::shared_ptr<ssh::LoginKey> &used = opened->loginKey();
            used && used->source() == ssh::LoginKey::Source::Agent) {
            // Offered first next time. A keyring that fails here costs only that.
            try {
                co_await store.write(storeKeys::agentKey(profile.host(), profile.port()), used->fingerprint());
            } catch (const std::exception &) {
            }
        }
        co_return opened;
    }
}

QCoro::Task<std::unique_ptr<ssh::Client>> Login::_dial(VpsConfig profile, std::optional<RememberedHostKey> remembered,
                                                       std::optional<RememberedHostKey> pinned,
                                                       std::vector<std::shared_ptr<ssh::LoginKey>> keys,
                                                       bool withPassword)
{
    ssh::ClientOptions options;
    options.user = profile.username();
    if (withPassword)
        options.password = [password = profile.password()] { return password; };
    options.keys = std::move(keys);
    options.hostKeyCheck = [pinned, only = _options.acceptHostKey,
                            remembered](const QString &algorithm,
                                        const QString &fingerprint) -> std::optional<HostKeyRefused> {
        const RememberedHostKey presented{algorithm, fingerprint};
        if (acceptsKey(pinned, only, remembered, presented))
            return std::nullopt;
        const RememberedHostKey expected = pinned ? *pinned
            : only                                ? RememberedHostKey{QString(), *only}
                                                  : *remembered;
        return HostKeyRefused(expected.algorithm, expected.fingerprint, algorithm, fingerprint);
    };
    if (remembered && (pinned || !_options.acceptHostKey))
        options.preferredHostKeyAlgorithm = remembered->algorithm.toLatin1();
    options.handshakeTimeout = _options.handshakeTimeout;
    options.keepAliveInterval = _options.keepAliveInterval;
    if (!VpsConfig::isValidPort(profile.port()))
        throw SocketError(QStringLiteral("Invalid port number"), SocketError::InvalidPort);
    co_return co_await ssh::Client::connect(profile.host(), quint16(profile.port()), options);
}
