/*
 * Turns a PEM private key into a PrivateKey in two passes over the same bytes. The first looks
 * only at the block's label and headers, to turn away what is not a supported private key and to
 * learn whether a passphrase is needed. The second has libcrypto decrypt and decode the block, and
 * the resulting key's type or curve picks the algorithm for makeKey.
 */
#include "ssh/pem_key_file.h"

#include "ssh/key_file_internal.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

namespace ssh {

using namespace keyfile;

namespace {

using Bio = std::unique_ptr<BIO, ossl::Deleter<BIO_free>>;

// Whether the block is protected, from its name and headers, before anything
// is decrypted.
bool isEncrypted(QByteArrayView file)
{
    Bio bio(BIO_new_mem_buf(file.data(), int(file.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE) != 1)
        fail(Kind::Corrupt, "PEM block is damaged or truncated");
    const QByteArray label(name);
    const bool procEncrypted = QByteArrayView(header).contains("ENCRYPTED");
    // PEM_FLAG_SECURE makes libcrypto allocate these with its secure functions, so they need the
    // matching frees. label and procEncrypted are worked out before, while name and header still
    // exist.
    OPENSSL_secure_clear_free(data, size_t(len));
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    if (label.endsWith("PUBLIC KEY"))
        fail(Kind::PublicKeyOnly, "a public key, not a private one");
    if (label == "DSA PRIVATE KEY")
        fail(Kind::UnsupportedKey, "unsupported key type");
    if (label == "ENCRYPTED PRIVATE KEY")
        return true;
    // PKCS#8 shows encryption in its label, the traditional forms in a header such as "Proc-Type:
    // 4,ENCRYPTED".
    if (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY")
        return procEncrypted;
    fail(Kind::NotAKeyFile, "not a private key");
}

// Returns the length, as the copied bytes get no NUL. A passphrase longer than libcrypto's buffer
// gives -1, which fails the read instead of trying a shortened one.
int passphraseCallback(char *buf, int size, int, void *user)
{
    const QByteArrayView pass = *static_cast<const QByteArrayView *>(user);
    if (pass.size() > size)
        return -1;
    std::copy(pass.begin(), pass.end(), buf);
    return int(pass.size());
}

const KeyAlgorithm &algorithmOf(EVP_PKEY *key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
        return supportedAlgorithm("ssh-ed25519");
    case EVP_PKEY_RSA:
        checkRsaSize(key);
        return supportedAlgorithm("ssh-rsa");
    case EVP_PKEY_EC: {
        char group[32] = {};
        const KeyAlgorithm *algorithm = nullptr;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1)
            algorithm = ecdsaAlgorithmOnGroup(QByteArrayView(group, qstrlen(group)));
        if (!algorithm)
            fail(Kind::UnsupportedKey, "unsupported ECDSA curve");
        return *algorithm;
    }
    default:
        fail(Kind::UnsupportedKey, "unsupported key type");
    }
}

} // namespace

PrivateKey readPemKeyFile(QByteArrayView fileBytes, QByteArrayView passphrase)
{
    const bool encrypted = isEncrypted(fileBytes);
    if (encrypted && passphrase.isEmpty())
        fail(Kind::PassphraseNeeded, "key file is protected by a passphrase");

    // A new BIO, since isEncrypted read its own to the end of the block.
    Bio bio(BIO_new_mem_buf(fileBytes.data(), int(fileBytes.size())));
    ossl::PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &passphrase) : nullptr);
    if (!key)
        fail(encrypted ? Kind::WrongPassphrase : Kind::Corrupt,
             encrypted ? "passphrase does not open the key" : "invalid private key");
    // Picked while key still owns the object; makeKey takes it over next.
    const KeyAlgorithm &algorithm = algorithmOf(key.get());
    return makeKey(algorithm, std::move(key), {});
}

} // namespace ssh
