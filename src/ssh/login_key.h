#pragma once

#include "agent.h"
#include "private_key.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <memory>

// A key the client may log in with (RFC 4252 section 7): its public half,
// and whoever can sign with it, a key file read into memory or the agent.
namespace ssh {

class LoginKey {
public:
    enum class Source { File, Agent };

    virtual ~LoginKey() = default;

    virtual Source source() const = 0;
    // The key type, the blob's first string: "ssh-ed25519", "ssh-rsa", ...
    virtual QByteArray keyType() const = 0;
    virtual QByteArray publicBlob() const = 0;
    // "SHA256:…", as host keys are shown.
    virtual QString fingerprint() const = 0;
    // The signature algorithms it can sign with, preferred first; RSA only
    // with SHA-2 (rsa-sha2-512, rsa-sha2-256), never ssh-rsa's SHA-1.
    QList<QByteArray> signatureAlgorithms() const;
    // The SSH signature blob (string algorithm, string signature) over data.
    virtual QCoro::Task<QByteArray> sign(QByteArray algorithm, QByteArray data) = 0;
};

// A key read from its file; the private half stays in this process's memory.
class FileLoginKey : public LoginKey {
public:
    explicit FileLoginKey(std::shared_ptr<const PrivateKey> key) : _key(std::move(key)) {}

    Source source() const override { return Source::File; }
    QByteArray keyType() const override { return _key->keyType(); }
    QByteArray publicBlob() const override { return _key->publicBlob(); }
    QString fingerprint() const override { return _key->fingerprint(); }
    QCoro::Task<QByteArray> sign(QByteArray algorithm, QByteArray data) override;

private:
    std::shared_ptr<const PrivateKey> _key;
};

// A key the agent holds: it signs, we only see the public blob.
class AgentLoginKey : public LoginKey {
public:
    AgentLoginKey(std::shared_ptr<Agent> agent, AgentIdentity identity)
        : _agent(std::move(agent)), _identity(std::move(identity)) {}

    Source source() const override { return Source::Agent; }
    QByteArray keyType() const override { return _identity.algorithm; }
    QByteArray publicBlob() const override { return _identity.keyBlob; }
    QString fingerprint() const override { return _identity.fingerprint; }
    QCoro::Task<QByteArray> sign(QByteArray algorithm, QByteArray data) override;

private:
    std::shared_ptr<Agent> _agent;
    AgentIdentity _identity;
};

} // namespace ssh
