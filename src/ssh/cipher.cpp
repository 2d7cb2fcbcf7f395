/*
 * Wraps OpenSSL's EVP ciphers as packet ciphers that are looked up by name. A caller finds a
 * method record, reads its key, IV and block sizes, and has its create function build one stateful
 * cipher for one direction. The records live for the whole run, so pointers to them can be kept.
 */
#include "ssh/cipher.h"

#include "base/errors.h"
#include "ssh/ossl.h"

#include <climits>

namespace ssh {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ossl::Deleter<EVP_CIPHER_CTX_free>>;

// One context per direction and key: the CTR counter and the CBC chaining
// value live in it from packet to packet.
class EvpCipher final : public Cipher {
public:
    EvpCipher(const EVP_CIPHER *type, QByteArrayView key, QByteArrayView iv, bool encrypt)
        : _ctx(EVP_CIPHER_CTX_new())
    {
        // Checked first because EVP gets bare pointers below and would read as many bytes as the
        // cipher needs, whatever the views hold.
        if (key.size() != EVP_CIPHER_get_key_length(type) || iv.size() != EVP_CIPHER_get_iv_length(type))
            throw Error(QStringLiteral("wrong cipher key or IV size"));
        if (!_ctx
            || EVP_CipherInit_ex2(_ctx.get(), type, reinterpret_cast<const unsigned char *>(key.data()),
                                  reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0, nullptr) != 1
            || EVP_CIPHER_CTX_set_padding(_ctx.get(), 0) != 1)
            throw Error(QStringLiteral("cannot set up the cipher"));
    }

    void apply(quint8 *data, qsizetype size) override
    {
        while (size > 0) {
            // EVP takes an int length; stay on a block boundary when splitting.
            const int chunk = int(qMin<qsizetype>(size, INT_MAX & ~0xff));
            int out = 0;
            // With padding off and whole blocks going in, EVP returns just as many bytes as it
            // took, so any other count is a failure.
            if (EVP_CipherUpdate(_ctx.get(), data, &out, data, chunk) != 1 || out != chunk)
                throw Error(QStringLiteral("cipher failure"));
            data += chunk;
            size -= chunk;
        }
    }

private:
    CipherCtx _ctx;
};

// Turns an EVP getter into a plain function with the signature CipherMethod::create needs.
template<const EVP_CIPHER *(*Type)()>
std::unique_ptr<Cipher> create(QByteArrayView key, QByteArrayView iv, bool encrypt)
{
    return std::make_unique<EvpCipher>(Type(), key, iv, encrypt);
}

// The sizes are in bytes: key, IV, block. CTR is listed with the AES block of 16, though EVP
// itself treats it as a stream cipher with block size 1.
const CipherMethod aes128Ctr{"aes128-ctr", 16, 16, 16, create<EVP_aes_128_ctr>};
const CipherMethod aes128Cbc{"aes128-cbc", 16, 16, 16, create<EVP_aes_128_cbc>};
const CipherMethod aes256Ctr{"aes256-ctr", 32, 16, 16, create<EVP_aes_256_ctr>};
const CipherMethod aes256Cbc{"aes256-cbc", 32, 16, 16, create<EVP_aes_256_cbc>};

} // namespace

const QList<const CipherMethod *> &cipherMethods()
{
    static const QList<const CipherMethod *> methods{&aes128Ctr, &aes128Cbc, &aes256Ctr, &aes256Cbc};
    return methods;
}

const CipherMethod *findCipher(QByteArrayView name)
{
    // The match is exact and case-sensitive; an unknown name gives null.
    for (const CipherMethod *m : cipherMethods()) {
        if (name == m->name)
            return m;
    }
    return nullptr;
}

} // namespace ssh
