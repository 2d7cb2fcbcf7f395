#include "ssh/openssh_key_file.h"

#include "ssh/bcrypt_pbkdf.h"
#include "ssh/key_file_internal.h"
#include "ssh/wire.h"

#include <openssl/core_names.h>

#include <climits>

namespace ssh {

using namespace keyfile;

namespace {

const char opensshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
const char opensshEnd[] = "-----END OPENSSH PRIVATE KEY-----";
const QByteArrayView opensshMagic("openssh-key-v1\0", 15);

// The key pair from what was pushed to bld; pushed is false when a push
// failed, and then invalid says so.
ossl::PKey keyPair(const char *type, const ossl::ParamBld &bld, bool pushed, const char *invalid)
{
    ossl::Params params(pushed ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
    if (!params)
        fail(Kind::Corrupt, invalid);
    ossl::PKey key = ossl::pkeyFromParams(type, EVP_PKEY_KEYPAIR, params.get());
    if (!key)
        fail(Kind::Corrupt, "invalid private key");
    return key;
}

void checkPair(EVP_PKEY *key)
{
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1)
        fail(Kind::Corrupt, "private and public key do not match");
}

// The private fields of OpenSSH's format for each key type (PROTOCOL.key and
// the key's own draft: ssh-keygen writes them in this order).
ossl::PKey readEd25519(Reader &in)
{
    const QByteArrayView pub = in.string();
    const QByteArrayView priv = in.string(); // seed, then the public key again
    if (pub.size() != 32 || priv.size() != 64 || priv.sliced(32) != pub)
        fail(Kind::Corrupt, "invalid Ed25519 private key");
    ossl::PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(priv), 32));
    if (!key)
        fail(Kind::Corrupt, "invalid Ed25519 private key");
    return key;
}

ossl::PKey readRsa(Reader &in)
{
    ossl::Bn n = ossl::bnFromBytes(in.mpint());
    ossl::Bn e = ossl::bnFromBytes(in.mpint());
    ossl::Bn d = ossl::bnFromBytes(in.mpint());
    ossl::Bn iqmp = ossl::bnFromBytes(in.mpint());
    ossl::Bn p = ossl::bnFromBytes(in.mpint());
    ossl::Bn q = ossl::bnFromBytes(in.mpint());
    std::unique_ptr<BN_CTX, ossl::Deleter<BN_CTX_free>> bnCtx(BN_CTX_secure_new());
    ossl::Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), pq(BN_new()), p1(BN_new()), q1(BN_new());
    if (!n || !e || !d || !iqmp || !p || !q || !bnCtx || !dmp1 || !dmq1 || !pq || !p1 || !q1)
        fail(Kind::Corrupt, "invalid RSA private key");
    // The file has no CRT exponents; libcrypto wants them with the factors.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_mul(pq.get(), p.get(), q.get(), bnCtx.get()) != 1
        || BN_cmp(pq.get(), n.get()) != 0)
        fail(Kind::Corrupt, "RSA factors do not match the modulus");
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one())
        || !BN_mod(dmp1.get(), d.get(), p1.get(), bnCtx.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), bnCtx.get()))
        fail(Kind::Corrupt, "invalid RSA private key");
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    const bool pushed = bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get())
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
    ossl::PKey key = keyPair("RSA", bld, pushed, "invalid RSA private key");
    checkRsaSize(key.get());
    return key;
}

ossl::PKey readEcdsa(Reader &in, const KeyAlgorithm &algorithm)
{
    if (in.string() != algorithm.curve)
        fail(Kind::Corrupt, "ECDSA curve does not match the key type");
    const QByteArrayView point = in.string();
    ossl::Bn d = ossl::bnFromBytes(in.mpint());
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    const bool pushed = d && bld
        && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, algorithm.group, 0)
        && OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), size_t(point.size()))
        && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    ossl::PKey key = keyPair("EC", bld, pushed, "invalid ECDSA private key");
    checkPair(key.get());
    return key;
}

ossl::PKey readFields(const KeyAlgorithm &algorithm, Reader &in)
{
    switch (algorithm.kind) {
    case KeyKind::Ed25519:
        return readEd25519(in);
    case KeyKind::Rsa:
        return readRsa(in);
    case KeyKind::Ecdsa:
        return readEcdsa(in, algorithm);
    }
    return nullptr;
}

PrivateKey matchingKey(const KeyAlgorithm &algorithm, ossl::PKey key, QByteArrayView publicBlob,
                       const QString &comment)
{
    PrivateKey made = makeKey(algorithm, std::move(key), comment);
    if (made.publicBlob() != publicBlob)
        fail(Kind::Corrupt, "private key does not match its public key");
    return made;
}

// Ciphers of OpenSSH's key format, from what ssh-keygen -Z offers.
struct KeyCipher {
    const char *name;
    const EVP_CIPHER *(*evp)(); // null for chacha20-poly1305@openssh.com
    int keySize;
    int ivSize;
    int blockSize;
    int tagSize;
};

const KeyCipher keyCiphers[] = {
    {"none", nullptr, 0, 0, 8, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, 16},
};

bool chachaStream(const quint8 *key, quint8 counter, const quint8 *in, quint8 *out, int size)
{
    // OpenSSH's ChaCha20 has a 64-bit counter and nonce (the nonce is the
    // sequence number, 0 here); libcrypto's IV is a 32-bit counter and a
    // 96-bit nonce, which lines up for small counters.
    const unsigned char iv[16] = {counter};
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    return ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_chacha20(), key, iv, nullptr) == 1
        && EVP_EncryptUpdate(ctx.get(), out, &len, in, size) == 1 && len == size;
}

// Decrypts the private section in place; false when the tag does not match
// (the passphrase is wrong, or the file was altered).
bool decrypt(const KeyCipher &c, const quint8 *keyIv, quint8 *data, int size, QByteArrayView tag)
{
    if (!c.evp) {
        quint8 polyKey[32] = {};
        if (!chachaStream(keyIv, 0, polyKey, polyKey, sizeof polyKey))
            fail(Kind::Corrupt, "cipher failure");
        unsigned char mac[16];
        size_t macLen = 0;
        std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC_free>> alg(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
        std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX_free>> ctx(alg ? EVP_MAC_CTX_new(alg.get()) : nullptr);
        const bool macOk = ctx && EVP_MAC_init(ctx.get(), polyKey, sizeof polyKey, nullptr) == 1
            && EVP_MAC_update(ctx.get(), data, size_t(size)) == 1
            && EVP_MAC_final(ctx.get(), mac, &macLen, sizeof mac) == 1 && macLen == sizeof mac;
        OPENSSL_cleanse(polyKey, sizeof polyKey);
        if (!macOk)
            fail(Kind::Corrupt, "cipher failure");
        if (CRYPTO_memcmp(mac, tag.data(), sizeof mac) != 0)
            return false;
        if (!chachaStream(keyIv, 1, data, data, size))
            fail(Kind::Corrupt, "cipher failure");
        return true;
    }
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), c.evp(), keyIv, keyIv + c.keySize, nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_DecryptUpdate(ctx.get(), data, &len, data, size) != 1
        || len != size)
        fail(Kind::Corrupt, "cipher failure");
    if (c.tagSize > 0) {
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, c.tagSize, const_cast<char *>(tag.data())) != 1)
            fail(Kind::Corrupt, "cipher failure");
        unsigned char rest[16];
        if (EVP_DecryptFinal_ex(ctx.get(), rest, &len) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

const KeyCipher &keyCipher(QByteArrayView name)
{
    for (const KeyCipher &c : keyCiphers) {
        if (name == c.name)
            return c;
    }
    fail(Kind::UnsupportedCipher, "unsupported key file cipher");
}

bool encrypts(const KeyCipher &c)
{
    return c.evp || c.keySize > 0;
}

Secret unarmor(QByteArrayView file)
{
    const qsizetype begin = file.indexOf(QByteArrayView(opensshBegin)) + qsizetype(sizeof opensshBegin - 1);
    const qsizetype end = file.indexOf(QByteArrayView(opensshEnd), begin);
    if (end < 0)
        fail(Kind::Corrupt, "key file has no end line");
    Secret text(end - begin);
    qsizetype n = 0;
    for (char ch : file.sliced(begin, end - begin)) {
        if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t')
            text.data()[n++] = quint8(ch);
    }
    return decodeBase64(text.view().first(n));
}

// The file's outer part (PROTOCOL.key): how the one key's private section is
// sealed, its public blob, and the sealed section with the cipher's tag.
struct Container {
    QByteArrayView cipherName, kdfName, kdfOptions;
    QByteArrayView publicBlob;
    QByteArrayView sealed;
    Reader afterSealed; // the tag, for a cipher that has one
};

Container readContainer(QByteArrayView raw)
{
    Reader in(raw);
    if (raw.size() < opensshMagic.size() || in.raw(opensshMagic.size()) != opensshMagic)
        fail(Kind::Corrupt, "not an openssh-key-v1 key");
    const QByteArrayView cipherName = in.string(), kdfName = in.string(), kdfOptions = in.string();
    if (in.uint32() != 1)
        fail(Kind::Corrupt, "key file must hold one key");
    const QByteArrayView publicBlob = in.string(), sealed = in.string();
    return {cipherName, kdfName, kdfOptions, publicBlob, sealed, in};
}

// The private section in the clear; WrongPassphrase when the cipher's tag
// tells the passphrase is wrong.
Secret unseal(Container &c, const KeyCipher &cipher, QByteArrayView passphrase, quint32 maxRounds)
{
    const bool encrypted = encrypts(cipher);
    if (!encrypted && (c.kdfName != "none" || !c.kdfOptions.isEmpty()))
        fail(Kind::Corrupt, "key derivation without a cipher");
    if (encrypted && c.kdfName != "bcrypt")
        fail(c.kdfName == "none" ? Kind::Corrupt : Kind::UnsupportedKdf, "unsupported key derivation");
    if (c.sealed.size() % cipher.blockSize != 0 || c.sealed.size() > INT_MAX)
        fail(Kind::Corrupt, "private section is not whole blocks");

    Secret plain(c.sealed.size());
    std::copy(c.sealed.begin(), c.sealed.end(), plain.data());
    if (!encrypted)
        return plain;
    Reader opts(c.kdfOptions);
    const QByteArrayView salt = opts.string();
    const quint32 rounds = opts.uint32();
    if (!opts.atEnd())
        fail(Kind::Corrupt, "trailing data in key derivation options");
    if (rounds > maxRounds)
        fail(Kind::UnsupportedKdf, "too many key derivation rounds");
    const QByteArrayView tag = c.afterSealed.raw(cipher.tagSize);
    if (passphrase.isEmpty())
        fail(Kind::PassphraseNeeded, "key file is protected by a passphrase");
    Secret keyIv(cipher.keySize + cipher.ivSize);
    if (!bcryptPbkdf(passphrase, salt, rounds, keyIv.data(), keyIv.size()))
        fail(Kind::Corrupt, "invalid key derivation options");
    if (!decrypt(cipher, keyIv.data(), plain.data(), int(plain.size()), tag))
        fail(Kind::WrongPassphrase, "passphrase does not open the key");
    return plain;
}

// Check words, key type, fields, comment and padding.
PrivateKey readPrivateSection(QByteArrayView plain, const KeyAlgorithm &algorithm, const KeyCipher &cipher,
                              QByteArrayView publicBlob)
{
    Reader priv(plain);
    // Two equal random words: after decryption, the sign of a right passphrase.
    const QByteArrayView check1 = priv.raw(4), check2 = priv.raw(4);
    if (CRYPTO_memcmp(check1.data(), check2.data(), 4) != 0)
        fail(encrypts(cipher) ? Kind::WrongPassphrase : Kind::Corrupt, "check values differ");
    if (priv.string() != algorithm.type)
        fail(Kind::Corrupt, "private key type differs from the public key");
    ossl::PKey key = readFields(algorithm, priv);
    const QString comment = QString::fromUtf8(priv.string());
    // Padding 1, 2, 3, ... up to the block size.
    const QByteArrayView padding = priv.rest();
    if (padding.size() >= cipher.blockSize)
        fail(Kind::Corrupt, "too much padding");
    for (qsizetype i = 0; i < padding.size(); ++i) {
        if (quint8(padding[i]) != quint8(i + 1))
            fail(Kind::Corrupt, "invalid padding");
    }
    return matchingKey(algorithm, std::move(key), publicBlob, comment);
}

} // namespace

bool isOpensshKeyFile(QByteArrayView fileBytes)
{
    return fileBytes.contains(QByteArrayView(opensshBegin));
}

PrivateKey readOpensshKeyFile(QByteArrayView fileBytes, QByteArrayView passphrase, quint32 maxKdfRounds)
{
    const Secret raw = unarmor(fileBytes);
    try {
        Container container = readContainer(raw.view());
        const KeyAlgorithm &algorithm = supportedAlgorithm(Reader(container.publicBlob).string());
        const KeyCipher &cipher = keyCipher(container.cipherName);
        const Secret plain = unseal(container, cipher, passphrase, maxKdfRounds);
        return readPrivateSection(plain.view(), algorithm, cipher, container.publicBlob);
    } catch (const ProtocolError &) {
        fail(Kind::Corrupt, "key file is truncated or malformed");
    }
}

PrivateKey keyFromOpensshFields(QByteArrayView publicBlob, QByteArrayView fields, const QString &comment)
{
    try {
        const KeyAlgorithm &algorithm = supportedAlgorithm(Reader(publicBlob).string());
        Reader in(fields);
        ossl::PKey key = readFields(algorithm, in);
        if (!in.atEnd())
            fail(Kind::Corrupt, "trailing data after the private key");
        return matchingKey(algorithm, std::move(key), publicBlob, comment);
    } catch (const ProtocolError &) {
        fail(Kind::Corrupt, "key file is truncated or malformed");
    }
}

} // namespace ssh
