// Elliptic-curve key exchanges: curve25519-sha256 (RFC 8731) and
// ecdh-sha2-nistp* (RFC 5656 section 4). Both use KEX_ECDH_INIT/REPLY (30/31).
#include "base/errors.h"
#include "ssh/kex_internal.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

namespace ssh::detail {
namespace {

const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

class EcExchange : public KeyExchange {
public:
    EcExchange(const KexInputs &inputs, const EVP_MD *hash, ossl::PKey key)
        : _inputs(inputs), _hash(hash), _key(std::move(key))
    {
        if (!_key)
            throw Error(QStringLiteral("cannot generate the key-exchange key"));
    }

    QByteArray start() override
    {
        _ourPublic = publicValue();
        Writer w;
        w.byte(msg::KexdhInit).string(_ourPublic);
        return w.take();
    }

    std::variant<QByteArray, KexResult> handle(QByteArrayView payload) override
    {
        if (_ourPublic.isEmpty() || !_key)
            protocolFailure("unexpected key-exchange message");
        Reader r(payload);
        if (r.byte() != msg::KexdhReply)
            protocolFailure("unexpected key-exchange message");
        KexResult result;
        result.hostKeyBlob = r.string().toByteArray();
        const QByteArrayView serverPublic = r.string();
        result.signature = r.string().toByteArray();
        if (!r.atEnd())
            protocolFailure("trailing data in key-exchange reply");

        const ossl::PKey peer = peerKey(serverPublic);
        if (!peer)
            protocolFailure("invalid server key-exchange value");
        QByteArray secret = derive(_key.get(), peer.get());
        checkSecret(secret);
        _key.reset();

        Writer k;
        k.mpint(secret);
        OPENSSL_cleanse(secret.data(), size_t(secret.size()));
        result.sharedSecret = k.take();
        Writer part;
        part.string(_ourPublic).string(serverPublic);
        result.exchangeHash = exchangeHash(_hash, _inputs, result.hostKeyBlob, part.bytes(), result.sharedSecret);
        return result;
    }

protected:
    virtual QByteArray publicValue() const = 0;
    virtual ossl::PKey peerKey(QByteArrayView value) const = 0;
    virtual void checkSecret(QByteArrayView) const {}

    KexInputs _inputs;
    const EVP_MD *_hash;
    ossl::PKey _key;
    QByteArray _ourPublic;
};

class X25519Exchange final : public EcExchange {
public:
    using EcExchange::EcExchange;

protected:
    QByteArray publicValue() const override
    {
        QByteArray out(32, Qt::Uninitialized);
        size_t len = 32;
        if (EVP_PKEY_get_raw_public_key(_key.get(), reinterpret_cast<unsigned char *>(out.data()), &len) != 1
            || len != 32)
            throw Error(QStringLiteral("cannot encode the key-exchange key"));
        return out;
    }

    ossl::PKey peerKey(QByteArrayView value) const override
    {
        if (value.size() != 32)
            protocolFailure("invalid server curve25519 key");
        return ossl::PKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(value), 32));
    }

    void checkSecret(QByteArrayView secret) const override
    {
        // RFC 8731 section 3: a low-order server point gives an all-zero secret.
        static const unsigned char zeros[32] = {};
        if (secret.size() != 32 || CRYPTO_memcmp(secret.data(), zeros, 32) == 0)
            protocolFailure("curve25519 shared secret is zero");
    }
};

class NistExchange final : public EcExchange {
public:
    NistExchange(const KexInputs &inputs, const EVP_MD *hash, const char *group)
        : EcExchange(inputs, hash, ossl::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group))), _group(group)
    {
    }

protected:
    QByteArray publicValue() const override
    {
        size_t len = 0;
        if (EVP_PKEY_get_octet_string_param(_key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len) != 1)
            throw Error(QStringLiteral("cannot encode the key-exchange key"));
        QByteArray out(qsizetype(len), Qt::Uninitialized);
        if (EVP_PKEY_get_octet_string_param(_key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            reinterpret_cast<unsigned char *>(out.data()), len, &len) != 1)
            throw Error(QStringLiteral("cannot encode the key-exchange key"));
        out.truncate(qsizetype(len));
        return out;
    }

    ossl::PKey peerKey(QByteArrayView value) const override
    {
        // Uncompressed points only, the same size as ours (SEC 1 section 2.3.3).
        if (value.size() != _ourPublic.size() || value.isEmpty() || value[0] != 0x04)
            protocolFailure("invalid server ECDH point");
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(_group), 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char *>(value.data()),
                                              size_t(value.size())),
            OSSL_PARAM_construct_end(),
        };
        // Decoding the point refuses one that is not on the curve.
        ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY *peer = nullptr;
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
            || EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) != 1)
            protocolFailure("invalid server ECDH point");
        return ossl::PKey(peer);
    }

private:
    const char *_group;
};

} // namespace

std::unique_ptr<KeyExchange> createX25519(const KexInputs &inputs, const EVP_MD *hash)
{
    return std::make_unique<X25519Exchange>(inputs, hash, ossl::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")));
}

std::unique_ptr<KeyExchange> createX25519WithKey(const KexInputs &inputs, QByteArrayView privateKey)
{
    return std::make_unique<X25519Exchange>(
        inputs, EVP_sha256(),
        ossl::PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey),
                                                size_t(privateKey.size()))));
}

std::unique_ptr<KeyExchange> createEcdh(const KexInputs &inputs, const EVP_MD *hash, const char *group)
{
    return std::make_unique<NistExchange>(inputs, hash, group);
}

} // namespace ssh::detail
