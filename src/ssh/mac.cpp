#include "ssh/mac.h"

#include "base/errors.h"
#include "ssh/ossl.h"

#include <QtEndian>

#include <openssl/core_names.h>
#include <openssl/crypto.h>

namespace ssh {
namespace {

using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX_free>>;
using EvpMac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC_free>>;

constexpr int maxDigest = EVP_MAX_MD_SIZE;

EVP_MAC *hmacAlgorithm()
{
    // Fetched once for the process; the lookup is not free.
    static const EvpMac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

class Hmac final : public Mac {
public:
    Hmac(const char *digest, QByteArrayView key, int tagSize) : _tagSize(tagSize)
    {
        EVP_MAC *mac = hmacAlgorithm();
        if (mac)
            _ctx.reset(EVP_MAC_CTX_new(mac));
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
            OSSL_PARAM_construct_end(),
        };
        if (!_ctx
            || EVP_MAC_init(_ctx.get(), reinterpret_cast<const unsigned char *>(key.data()), size_t(key.size()),
                            params) != 1
            || EVP_MAC_CTX_get_mac_size(_ctx.get()) > size_t(maxDigest))
            throw Error(QStringLiteral("cannot set up the MAC"));
        _fresh = true;
    }

    void compute(quint32 sequence, QByteArrayView data, quint8 *tag) override
    {
        // A NULL key restarts HMAC with the key already set.
        if (!_fresh && EVP_MAC_init(_ctx.get(), nullptr, 0, nullptr) != 1)
            throw Error(QStringLiteral("MAC failure"));
        _fresh = false;
        unsigned char seq[4];
        qToBigEndian(sequence, seq);
        unsigned char full[maxDigest];
        size_t len = 0;
        if (EVP_MAC_update(_ctx.get(), seq, 4) != 1
            || EVP_MAC_update(_ctx.get(), reinterpret_cast<const unsigned char *>(data.data()), size_t(data.size())) != 1
            || EVP_MAC_final(_ctx.get(), full, &len, sizeof full) != 1 || len < size_t(_tagSize))
            throw Error(QStringLiteral("MAC failure"));
        memcpy(tag, full, size_t(_tagSize));
    }

    int tagSize() const override { return _tagSize; }

private:
    MacCtx _ctx;
    int _tagSize;
    bool _fresh = false;
};

template<const char *Digest, int TagSize>
std::unique_ptr<Mac> create(QByteArrayView key)
{
    return std::make_unique<Hmac>(Digest, key, TagSize);
}

constexpr char sha1[] = "SHA1";
constexpr char sha256[] = "SHA2-256";
constexpr char sha512[] = "SHA2-512";
constexpr char md5[] = "MD5";

const MacMethod sha256_96{"hmac-sha2-256-96", 32, 12, false, create<sha256, 12>};
const MacMethod sha512_96{"hmac-sha2-512-96", 64, 12, false, create<sha512, 12>};
const MacMethod sha256Etm{"hmac-sha2-256-etm@openssh.com", 32, 32, true, create<sha256, 32>};
const MacMethod sha512Etm{"hmac-sha2-512-etm@openssh.com", 64, 64, true, create<sha512, 64>};
const MacMethod sha1Mac{"hmac-sha1", 20, 20, false, create<sha1, 20>};
const MacMethod sha256Mac{"hmac-sha2-256", 32, 32, false, create<sha256, 32>};
const MacMethod sha512Mac{"hmac-sha2-512", 64, 64, false, create<sha512, 64>};
const MacMethod md5Mac{"hmac-md5", 16, 16, false, create<md5, 16>};

} // namespace

bool Mac::verify(quint32 sequence, QByteArrayView data, QByteArrayView tag)
{
    const int size = tagSize();
    if (tag.size() != size)
        return false;
    unsigned char expected[maxDigest];
    compute(sequence, data, expected);
    return CRYPTO_memcmp(expected, tag.data(), size_t(size)) == 0;
}

const QList<const MacMethod *> &macMethods()
{
    static const QList<const MacMethod *> methods{&sha256_96, &sha512_96, &sha256Etm, &sha512Etm,
                                                  &sha1Mac,   &sha256Mac, &sha512Mac, &md5Mac};
    return methods;
}

const MacMethod *findMac(QByteArrayView name)
{
    for (const MacMethod *m : macMethods()) {
        if (name == m->name)
            return m;
    }
    return nullptr;
}

} // namespace ssh
