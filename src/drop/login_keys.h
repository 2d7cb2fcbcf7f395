#pragma once

#include "drop/drop_service.h"
#include "ssh/login_key.h"
#include "store/secure_store.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <vector>

// The profile's key file could not be used: which file and why.
class KeyFileUnusable : public Error {
public:
    enum Problem {
        Missing,            // no file at that path
        Unreadable,         // there, but could not be read
        NotGiven,           // it needs a passphrase and none was given
        KeyFile,            // the file itself: see keyFileKind
    };
    KeyFileUnusable(Problem problem, QString path, ssh::KeyFileError::Kind kind = ssh::KeyFileError::NotAKeyFile,
                    QString detail = {})
        : Error(QStringLiteral("Key file %1 unusable: %2").arg(path, detail))
        , problem(problem), path(std::move(path)), keyFileKind(kind), detail(std::move(detail)) {}
    Problem problem;
    QString path;
    ssh::KeyFileError::Kind keyFileKind;
    QString detail; // technical words, never the key or the passphrase
};

// The agent could not be used, and nothing else was there to log in with.
class AgentUnusable : public Error {
public:
    explicit AgentUnusable(std::optional<ssh::AgentError> error)
        : Error(error ? error->message() : QStringLiteral("The SSH agent holds no keys")), error(std::move(error)) {}
    std::optional<ssh::AgentError> error; // nothing: it answered, holding no key
};

// The keys a login offers, in order: the profile's key file, then the
// agent's keys, the one that last logged in to this server first.
struct LoginKeys {
    std::vector<std::shared_ptr<ssh::LoginKey>> keys;
    qsizetype agentKeys = 0;
};

// Reads the profile's key file, asking for its passphrase as needed: first
// the one remembered in the keyring, then the user, again after a wrong one.
// A passphrase the user asks to be remembered is written to the keyring.
// Throws KeyFileUnusable.
QCoro::Task<std::shared_ptr<const ssh::PrivateKey>> readKeyFile(QString path, SecureStore &store, AskPassphrase ask);

// The keys of every agent of the session (on Windows OpenSSH's and Pageant)
// for a login to host:port, agent by agent, the remembered one first. An
// agent that does not answer gives none; with `required`, AgentUnusable is
// thrown when none answers or none holds a key.
QCoro::Task<LoginKeys> agentKeys(SecureStore &store, QString host, qint64 port, bool required);
