// Finite-field Diffie-Hellman: the fixed groups (RFC 4253 section 8, RFC 8268)
// and group exchange (RFC 4419).
#include "base/errors.h"
#include "ssh/kex_internal.h"
#include "ssh/messages.h"
#include "ssh/wire.h"

#include <openssl/core_names.h>

namespace ssh::detail {
namespace {

// RFC 4419 section 3: what we ask the server for, in bits.
constexpr quint32 gexMin = 2048;
constexpr quint32 gexPreferred = 3072;
constexpr quint32 gexMax = 8192;
// Exponent size: twice the strength of the ciphers we run (as OpenSSH does).
constexpr int exponentBits = 512;

const char group14Hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

const char group1Hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

QByteArray bnBytes(const BIGNUM *bn)
{
    QByteArray out(BN_num_bytes(bn), Qt::Uninitialized);
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// Our ephemeral key in the group (p, g).
class DhKey {
public:
    DhKey(QByteArrayView p, QByteArrayView g) : _p(ossl::bnFromBytes(p)), _g(ossl::bnFromBytes(g))
    {
        ossl::ParamBld bld(OSSL_PARAM_BLD_new());
        if (!_p || !_g || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, _p.get()) != 1
            || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, _g.get()) != 1
            || OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, exponentBits) != 1)
            throw Error(QStringLiteral("cannot set up the DH group"));
        ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
        const ossl::PKey group = fromData(params.get(), EVP_PKEY_KEY_PARAMETERS);
        ossl::PKeyCtx gen(group ? EVP_PKEY_CTX_new_from_pkey(nullptr, group.get(), nullptr) : nullptr);
        EVP_PKEY *key = nullptr;
        if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_generate(gen.get(), &key) != 1)
            throw Error(QStringLiteral("cannot generate the DH key"));
        _key.reset(key);
        BIGNUM *e = nullptr;
        if (EVP_PKEY_get_bn_param(_key.get(), OSSL_PKEY_PARAM_PUB_KEY, &e) != 1)
            throw Error(QStringLiteral("cannot encode the DH key"));
        _e = bnBytes(e);
        BN_free(e);
    }

    QByteArrayView publicValue() const { return _e; }

    // K from the server's f, refusing f outside 1 < f < p-1 (RFC 4253 section 8).
    QByteArray agree(QByteArrayView f) const
    {
        ossl::Bn bnF = ossl::bnFromBytes(f);
        ossl::Bn pMinus1(BN_dup(_p.get()));
        if (!bnF || !pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1)
            throw Error(QStringLiteral("out of memory"));
        if (BN_cmp(bnF.get(), BN_value_one()) <= 0 || BN_cmp(bnF.get(), pMinus1.get()) >= 0)
            protocolFailure("server DH value out of range");
        ossl::ParamBld bld(OSSL_PARAM_BLD_new());
        if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, _p.get()) != 1
            || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, _g.get()) != 1
            || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, bnF.get()) != 1)
            throw Error(QStringLiteral("out of memory"));
        ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
        const ossl::PKey peer = fromData(params.get(), EVP_PKEY_PUBLIC_KEY);
        if (!peer)
            protocolFailure("invalid server DH value");
        return derive(_key.get(), peer.get());
    }

private:
    static ossl::PKey fromData(OSSL_PARAM *params, int selection)
    {
        ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY *key = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
            || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
            return nullptr;
        return ossl::PKey(key);
    }

    ossl::Bn _p, _g;
    ossl::PKey _key;
    QByteArray _e;
};

struct Reply {
    QByteArray hostKey;
    QByteArrayView f;
    QByteArray signature;
};

Reply parseReply(Reader &r)
{
    Reply out;
    out.hostKey = r.string().toByteArray();
    out.f = r.mpint();
    out.signature = r.string().toByteArray();
    if (!r.atEnd())
        protocolFailure("trailing data in key-exchange reply");
    return out;
}

KexResult finish(const EVP_MD *hash, const KexInputs &inputs, const DhKey &key, Writer &methodPart,
                 const Reply &reply)
{
    QByteArray secret = key.agree(reply.f);
    Writer k;
    k.mpint(secret);
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    KexResult result;
    result.sharedSecret = k.take();
    methodPart.mpint(key.publicValue()).mpint(reply.f);
    result.exchangeHash = exchangeHash(hash, inputs, reply.hostKey, methodPart.bytes(), result.sharedSecret);
    result.hostKeyBlob = reply.hostKey;
    result.signature = reply.signature;
    return result;
}

class FixedGroup final : public KeyExchange {
public:
    FixedGroup(const KexInputs &inputs, const EVP_MD *hash, QByteArrayView prime)
        : _inputs(inputs), _hash(hash), _prime(prime)
    {
    }

    QByteArray start() override
    {
        _key = std::make_unique<DhKey>(_prime, QByteArrayView("\x02", 1));
        Writer w;
        w.byte(msg::KexdhInit).mpint(_key->publicValue());
        return w.take();
    }

    std::variant<QByteArray, KexResult> handle(QByteArrayView payload) override
    {
        Reader r(payload);
        if (!_key || r.byte() != msg::KexdhReply)
            protocolFailure("unexpected key-exchange message");
        const Reply reply = parseReply(r);
        Writer part;
        KexResult result = finish(_hash, _inputs, *_key, part, reply);
        _key.reset();
        return result;
    }

private:
    KexInputs _inputs;
    const EVP_MD *_hash;
    QByteArrayView _prime;
    std::unique_ptr<DhKey> _key;
};

class GroupExchange final : public KeyExchange {
public:
    GroupExchange(const KexInputs &inputs, const EVP_MD *hash) : _inputs(inputs), _hash(hash) {}

    QByteArray start() override
    {
        _state = State::AwaitGroup;
        Writer w;
        w.byte(msg::KexDhGexRequest).uint32(gexMin).uint32(gexPreferred).uint32(gexMax);
        return w.take();
    }

    std::variant<QByteArray, KexResult> handle(QByteArrayView payload) override
    {
        Reader r(payload);
        const quint8 type = r.byte();
        if (_state == State::AwaitGroup && type == msg::KexDhGexGroup)
            return group(r);
        if (_state == State::AwaitReply && type == msg::KexDhGexReply) {
            const Reply reply = parseReply(r);
            Writer part;
            part.uint32(gexMin).uint32(gexPreferred).uint32(gexMax).mpint(_p).mpint(_g);
            KexResult result = finish(_hash, _inputs, *_key, part, reply);
            _key.reset();
            _state = State::Done;
            return result;
        }
        protocolFailure("unexpected key-exchange message");
    }

private:
    QByteArray group(Reader &r)
    {
        _p = r.mpint().toByteArray();
        _g = r.mpint().toByteArray();
        if (!r.atEnd())
            protocolFailure("trailing data in DH group");
        ossl::Bn p = ossl::bnFromBytes(_p), g = ossl::bnFromBytes(_g);
        if (!p || !g)
            throw Error(QStringLiteral("out of memory"));
        const int bits = BN_num_bits(p.get());
        if (bits < int(gexMin) || bits > int(gexMax) || !BN_is_odd(p.get()))
            protocolFailure("server DH group size out of range");
        // 1 < g < p-1: g = 1 or p-1 gives a trivial subgroup.
        ossl::Bn pMinus1(BN_dup(p.get()));
        if (!pMinus1 || BN_sub_word(pMinus1.get(), 1) != 1)
            throw Error(QStringLiteral("out of memory"));
        if (BN_cmp(g.get(), BN_value_one()) <= 0 || BN_cmp(g.get(), pMinus1.get()) >= 0)
            protocolFailure("server DH generator out of range");
        _key = std::make_unique<DhKey>(_p, _g);
        _state = State::AwaitReply;
        Writer w;
        w.byte(msg::KexDhGexInit).mpint(_key->publicValue());
        return w.take();
    }

    enum class State { Idle, AwaitGroup, AwaitReply, Done };
    KexInputs _inputs;
    const EVP_MD *_hash;
    State _state = State::Idle;
    QByteArray _p, _g;
    std::unique_ptr<DhKey> _key;
};

QByteArray fromHex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

} // namespace

QByteArrayView group14Prime()
{
    static const QByteArray p = fromHex(group14Hex);
    return p;
}

QByteArrayView group1Prime()
{
    static const QByteArray p = fromHex(group1Hex);
    return p;
}

std::unique_ptr<KeyExchange> createDhGroup(const KexInputs &inputs, const EVP_MD *hash, QByteArrayView prime)
{
    return std::make_unique<FixedGroup>(inputs, hash, prime);
}

std::unique_ptr<KeyExchange> createDhGex(const KexInputs &inputs, const EVP_MD *hash)
{
    return std::make_unique<GroupExchange>(inputs, hash);
}

} // namespace ssh::detail
