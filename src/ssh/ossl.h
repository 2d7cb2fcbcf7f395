#pragma once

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

inline Bn bnFromBytes(QByteArrayView bigEndian)
{
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char *>(bigEndian.data()),
                        int(bigEndian.size()), nullptr));
}

} // namespace ssh::ossl
