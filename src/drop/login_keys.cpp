#include "drop/login_keys.h"

#include <QFile>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Wrong passphrases the user may give for one key before it stops asking.
constexpr int maxPassphraseAttempts = 10;

// A wrong passphrase sets wrong and why (a file whose MAC covers both cannot
// tell a wrong passphrase from damage); other failures are thrown.
std::shared_ptr<const ssh::PrivateKey> opened(const QByteArray &bytes, const QString &passphrase, bool *wrong,
                                              ssh::KeyFileError::Kind *why)
{
    QByteArray utf8 = passphrase.toUtf8();
    try {
        auto key = std::make_shared<const ssh::PrivateKey>(ssh::PrivateKey::fromFile(bytes, utf8));
        utf8.fill(0);
        return key;
    } catch (const ssh::KeyFileError &e) {
        utf8.fill(0);
        if (e.kind != ssh::KeyFileError::WrongPassphrase && e.kind != ssh::KeyFileError::WrongPassphraseOrDamaged)
            throw;
        *wrong = true;
        *why = e.kind;
        return nullptr;
    }
}

} // namespace

QCoro::Task<std::shared_ptr<const ssh::PrivateKey>> readKeyFile(QString path, SecureStore &store, AskPassphrase ask)
{
    QFile file(path);
    if (!file.exists())
        throw KeyFileUnusable(KeyFileUnusable::Missing, path);
    if (!file.open(QIODevice::ReadOnly))
        throw KeyFileUnusable(KeyFileUnusable::Unreadable, path, ssh::KeyFileError::NotAKeyFile, file.errorString());
    // A key file is a few KiB; anything far larger is not one.
    QByteArray bytes = file.read(1024 * 1024);
    file.close();
    struct Wipe {
        QByteArray &bytes;
        ~Wipe() { bytes.fill(0); }
    } wipe{bytes};

    // As OpenSSH does: a private key others may read is not used.
    const auto refuseIfOpen = [&path] {
        if (ssh::keyFileTooOpen(path))
            throw KeyFileUnusable(KeyFileUnusable::KeyFile, path, ssh::KeyFileError::TooOpen);
    };
    try {
        bool wrong = false;
        ssh::KeyFileError::Kind why = ssh::KeyFileError::WrongPassphrase;
        std::shared_ptr<const ssh::PrivateKey> plain;
        try {
            plain = opened(bytes, {}, &wrong, &why);
        } catch (const ssh::KeyFileError &e) {
            if (e.kind != ssh::KeyFileError::PassphraseNeeded)
                throw;
        }
        refuseIfOpen();
        if (plain)
            co_return plain;
        std::optional<QString> remembered;
        try {
            remembered = co_await store.read(storeKeys::keyPassphrase);
        } catch (const std::exception &) {
            // A keyring that cannot be read leaves the question to the user.
        }
        if (remembered && !remembered->isEmpty()) {
            if (auto key = opened(bytes, *remembered, &wrong, &why))
                co_return key;
        }
        for (int attempt = 0; attempt < maxPassphraseAttempts; ++attempt) {
            if (!ask)
                throw KeyFileUnusable(KeyFileUnusable::NotGiven, path, ssh::KeyFileError::PassphraseNeeded);
            // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
            const PassphraseRequest request{path, wrong};
            std::optional<PassphraseAnswer> answer = co_await ask(request);
            if (!answer && wrong)
                throw KeyFileUnusable(KeyFileUnusable::KeyFile, path, why);
            if (!answer)
                throw KeyFileUnusable(KeyFileUnusable::NotGiven, path, ssh::KeyFileError::PassphraseNeeded);
            wrong = false;
            auto key = opened(bytes, answer->passphrase, &wrong, &why);
            if (key && answer->remember) {
                // Not remembered is only asked again next time; the login goes on.
                try {
                    co_await store.write(storeKeys::keyPassphrase, answer->passphrase);
                } catch (const std::exception &) {
                }
            }
            answer->passphrase.fill(u'\0');
            if (key)
                co_return key;
        }
        throw KeyFileUnusable(KeyFileUnusable::KeyFile, path, why);
    } catch (const ssh::KeyFileError &e) {
        throw KeyFileUnusable(KeyFileUnusable::KeyFile, path, e.kind, e.detail);
    }
}

QCoro::Task<LoginKeys> agentKeys(SecureStore &store, QString host, qint64 port, bool required)
{
    LoginKeys result;
    std::vector<std::unique_ptr<ssh::Agent>> agents;
    try {
        agents = co_await ssh::Agent::connectAll();
    } catch (const ssh::AgentError &e) {
        if (required)
            throw AgentUnusable(e);
        co_return result;
    }
    // Each agent's keys, in the order the agents come (a key two agents hold
    // is offered once: the login skips a key it has already).
    std::vector<std::pair<std::shared_ptr<ssh::Agent>, ssh::AgentIdentity>> identities;
    std::optional<ssh::AgentError> failure;
    qsizetype answered = 0;
    for (std::unique_ptr<ssh::Agent> &owned : agents) {
        std::shared_ptr<ssh::Agent> agent = std::move(owned);
        QList<ssh::AgentIdentity> held;
        try {
            held = co_await agent->identities();
        } catch (const ssh::AgentError &e) {
            if (!failure)
                failure = e;
            continue;
        }
        ++answered;
        for (ssh::AgentIdentity &id : held)
            identities.emplace_back(agent, std::move(id));
    }
    if (required && answered == 0)
        throw AgentUnusable(failure);
    if (identities.empty() && required)
        throw AgentUnusable(std::nullopt);
    std::optional<QString> last;
    try {
        last = co_await store.read(storeKeys::agentKey(host, port));
    } catch (const std::exception &) {
        // Without the memory the keys go in the agents' order.
    }
    if (last && !last->isEmpty())
        std::stable_partition(identities.begin(), identities.end(),
                              [&](const auto &entry) { return entry.second.fingerprint == *last; });
    for (auto &[agent, id] : identities)
        result.keys.push_back(std::make_shared<ssh::AgentLoginKey>(agent, std::move(id)));
    result.agentKeys = result.keys.size();
    co_return result;
}
