#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

// Owning handles for libcrypto objects, shared by the SSH crypto sources.
namespace ssh::ossl {

template<auto Free>
struct Deleter {
    template<typename T>
    void operator()(T *p) const { Free(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;

inline const unsigned char *bytes(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

inline Bn bnFromBytes(QByteArrayView bigEndian)
{
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char *>(bigEndian.data()),
                        int(bigEndian.size()), nullptr));
}

inline QByteArray bnBytes(const BIGNUM *bn)
{
    QByteArray out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

// A key of the type ("RSA", "EC") from the parameters, with what selection
// says (EVP_PKEY_PUBLIC_KEY, EVP_PKEY_KEYPAIR); null when libcrypto refuses them.
inline PKey pkeyFromParams(const char *type, int selection, OSSL_PARAM *params)
{
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1)
        return nullptr;
    return PKey(key);
}

} // namespace ssh::ossl
