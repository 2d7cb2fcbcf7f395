#include "ssh/kex.h"

#include "base/errors.h"
#include "ssh/kex_internal.h"
#include "ssh/wire.h"

#include <openssl/err.h>

namespace ssh {
namespace detail {

void protocolFailure(const char *what)
{
    ERR_clear_error();
    throw ProtocolError(QString::fromLatin1(what));
}

QByteArray exchangeHash(const EVP_MD *hash, const KexInputs &inputs, QByteArrayView hostKey,
                        QByteArrayView methodPart, QByteArrayView sharedSecret)
{
    Writer w;
    w.string(inputs.clientIdentification)
        .string(inputs.serverIdentification)
        .string(inputs.clientKexInit)
        .string(inputs.serverKexInit)
        .string(hostKey)
        .raw(methodPart)
        .raw(sharedSecret);
    QByteArray out(EVP_MD_get_size(hash), Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(w.bytes().constData(), size_t(w.bytes().size()), reinterpret_cast<unsigned char *>(out.data()),
                   &len, hash, nullptr) != 1)
        throw Error(QStringLiteral("digest failure"));
    return out;
}

QByteArray derive(EVP_PKEY *ours, EVP_PKEY *peer)
{
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    size_t len = 0;
    // set_peer also runs OpenSSL's public-key check on the peer's value.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1
        || EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        protocolFailure("key agreement failed");
    QByteArray out(qsizetype(len), Qt::Uninitialized);
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len) != 1)
        protocolFailure("key agreement failed");
    out.truncate(qsizetype(len));
    return out;
}

} // namespace detail

namespace {

using namespace detail;

std::unique_ptr<KeyExchange> curve25519(const KexInputs &in) { return createX25519(in, EVP_sha256()); }
std::unique_ptr<KeyExchange> nistp521(const KexInputs &in) { return createEcdh(in, EVP_sha512(), "P-521"); }
std::unique_ptr<KeyExchange> nistp384(const KexInputs &in) { return createEcdh(in, EVP_sha384(), "P-384"); }
std::unique_ptr<KeyExchange> nistp256(const KexInputs &in) { return createEcdh(in, EVP_sha256(), "P-256"); }
std::unique_ptr<KeyExchange> gexSha256(const KexInputs &in) { return createDhGex(in, EVP_sha256()); }
std::unique_ptr<KeyExchange> gexSha1(const KexInputs &in) { return createDhGex(in, EVP_sha1()); }
std::unique_ptr<KeyExchange> group14Sha256(const KexInputs &in)
{
    return createDhGroup(in, EVP_sha256(), group14Prime());
}
std::unique_ptr<KeyExchange> group14Sha1(const KexInputs &in)
{
    return createDhGroup(in, EVP_sha1(), group14Prime());
}
std::unique_ptr<KeyExchange> group1Sha1(const KexInputs &in)
{
    return createDhGroup(in, EVP_sha1(), group1Prime());
}

const KexMethod methods[] = {
    {"curve25519-sha256", EVP_sha256, curve25519},
    {"curve25519-sha256@libssh.org", EVP_sha256, curve25519},
    {"ecdh-sha2-nistp521", EVP_sha512, nistp521},
    {"ecdh-sha2-nistp384", EVP_sha384, nistp384},
    {"ecdh-sha2-nistp256", EVP_sha256, nistp256},
    {"diffie-hellman-group-exchange-sha256", EVP_sha256, gexSha256},
    {"diffie-hellman-group14-sha256", EVP_sha256, group14Sha256},
    {"diffie-hellman-group14-sha1", EVP_sha1, group14Sha1},
    {"diffie-hellman-group-exchange-sha1", EVP_sha1, gexSha1},
    {"diffie-hellman-group1-sha1", EVP_sha1, group1Sha1},
};

} // namespace

const QList<const KexMethod *> &kexMethods()
{
    static const QList<const KexMethod *> list = [] {
        QList<const KexMethod *> out;
        for (const KexMethod &m : methods)
            out.append(&m);
        return out;
    }();
    return list;
}

const KexMethod *findKex(QByteArrayView name)
{
    for (const KexMethod *m : kexMethods()) {
        if (name == m->name)
            return m;
    }
    return nullptr;
}

QByteArray deriveKey(const EVP_MD *hash, QByteArrayView sharedSecret, QByteArrayView exchangeHash, char letter,
                     QByteArrayView sessionId, int size)
{
    const int hashSize = EVP_MD_get_size(hash);
    QByteArray out;
    out.reserve(size + hashSize);
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    unsigned char block[EVP_MAX_MD_SIZE];
    while (out.size() < size) {
        // K1 = HASH(K || H || letter || session_id), Kn = HASH(K || H || K1 || ... || Kn-1).
        bool ok = ctx && EVP_DigestInit_ex(ctx.get(), hash, nullptr) == 1
            && EVP_DigestUpdate(ctx.get(), sharedSecret.data(), size_t(sharedSecret.size())) == 1
            && EVP_DigestUpdate(ctx.get(), exchangeHash.data(), size_t(exchangeHash.size())) == 1;
        if (out.isEmpty()) {
            ok = ok && EVP_DigestUpdate(ctx.get(), &letter, 1) == 1
                && EVP_DigestUpdate(ctx.get(), sessionId.data(), size_t(sessionId.size())) == 1;
        } else {
            ok = ok && EVP_DigestUpdate(ctx.get(), out.constData(), size_t(out.size())) == 1;
        }
        unsigned int len = 0;
        if (!ok || EVP_DigestFinal_ex(ctx.get(), block, &len) != 1)
            throw Error(QStringLiteral("digest failure"));
        out.append(reinterpret_cast<const char *>(block), qsizetype(len));
    }
    OPENSSL_cleanse(block, sizeof block);
    out.truncate(size);
    return out;
}

} // namespace ssh
