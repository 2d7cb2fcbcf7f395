#include "login_key.h"

#include "key_algorithm.h"
#include "wire.h"

namespace ssh {

namespace {

const QByteArray rsaSha512 = QByteArrayLiteral("rsa-sha2-512");
const QByteArray rsaSha256 = QByteArrayLiteral("rsa-sha2-256");

} // namespace

QList<QByteArray> LoginKey::signatureAlgorithms() const
{
    return signatureAlgorithmsFor(keyType());
}

QCoro::Task<QByteArray> FileLoginKey::sign(QByteArray algorithm, QByteArray data)
{
    co_return _key->sign(algorithm, data);
}

QCoro::Task<QByteArray> AgentLoginKey::sign(QByteArray algorithm, QByteArray data)
{
    AgentSignFlags flags = AgentSignFlags::None;
    if (algorithm == rsaSha512)
        flags = AgentSignFlags::RsaSha2_512;
    else if (algorithm == rsaSha256)
        flags = AgentSignFlags::RsaSha2_256;
    QByteArray signature = co_await _agent->sign(_identity.keyBlob, std::move(data), flags);
    // An agent that signed with another algorithm (an old one, SHA-1 for RSA)
    // would have the server refuse the key; better to know it here.
    Reader r(signature);
    if (r.string() != algorithm)
        throw AgentError(AgentError::BrokenReply, QStringLiteral("the agent signed with another algorithm"));
    co_return signature;
}

} // namespace ssh
