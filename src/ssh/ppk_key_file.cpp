#include "ssh/ppk_key_file.h"

#include "ssh/key_file_internal.h"
#include "ssh/openssh_key_file.h"
#include "ssh/wire.h"

#include <argon2.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <climits>
#include <initializer_list>
#include <optional>

namespace ssh {

using namespace keyfile;

namespace {

const QByteArrayView magic("PuTTY-User-Key-File-");

// The file's lines, each ended by LF, CR LF or CR (PuTTYgen writes LF, its
// versions before 0.75 CR LF).
class Lines {
public:
    explicit Lines(QByteArrayView text) : _text(text) {}

    // Only the last line may lack its end: any other without one was cut,
    // however complete it looks ("Encryption: aes" is not a cipher name).
    QByteArrayView next(bool mayBeLast = false)
    {
        if (_pos >= _text.size())
            fail(Kind::Corrupt, "key file is truncated");
        qsizetype end = _pos;
        while (end < _text.size() && _text[end] != '\n' && _text[end] != '\r')
            ++end;
        if (end == _text.size() && !mayBeLast)
            fail(Kind::Corrupt, "key file is truncated");
        const QByteArrayView line = _text.sliced(_pos, end - _pos);
        if (end < _text.size() && _text[end] == '\r' && end + 1 < _text.size() && _text[end + 1] == '\n')
            ++end;
        _pos = end + 1;
        return line;
    }

    // The value of the next line, which must be "name: value".
    QByteArrayView header(QByteArrayView name, bool mayBeLast = false)
    {
        const QByteArrayView line = next(mayBeLast);
        if (!line.startsWith(name) || !line.sliced(name.size()).startsWith(": "))
            fail(Kind::Corrupt, "unexpected line in the key file");
        return line.sliced(name.size() + 2);
    }

    // Whether only empty lines are left.
    bool atEnd() const
    {
        for (qsizetype i = _pos; i < _text.size(); ++i) {
            if (_text[i] != '\n' && _text[i] != '\r')
                return false;
        }
        return true;
    }

private:
    QByteArrayView _text;
    qsizetype _pos = 0;
};

// A decimal number of up to nine digits, nothing else.
quint32 number(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 9)
        fail(Kind::Corrupt, "invalid number in the key file");
    quint32 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            fail(Kind::Corrupt, "invalid number in the key file");
        n = n * 10 + quint32(c - '0');
    }
    return n;
}

QByteArray fromHex(QByteArrayView text)
{
    if (text.size() % 2 != 0)
        fail(Kind::Corrupt, "invalid hexadecimal in the key file");
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            fail(Kind::Corrupt, "invalid hexadecimal in the key file");
    }
    return QByteArray::fromHex(text.toByteArray());
}

// "Public-Lines: N" or "Private-Lines: N" and the N lines of Base64 after it.
Secret base64Block(Lines &lines, QByteArrayView name)
{
    const quint32 count = number(lines.header(name));
    QByteArray text; // the Base64 of a plain file's private part is the key itself
    for (quint32 i = 0; i < count; ++i) {
        const QByteArrayView line = lines.next();
        if (line.isEmpty())
            fail(Kind::Corrupt, "empty Base64 line in the key file");
        text.append(line);
    }
    const Secret textHeld(std::move(text));
    return decodeBase64(textHeld.view());
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, ossl::Deleter<EVP_MAC_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, ossl::Deleter<EVP_MAC_free>>;

// SHA-1 over the parts one after the other (version 2's derivations).
void sha1(std::initializer_list<QByteArrayView> parts, quint8 *out)
{
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
    for (QByteArrayView p : parts)
        ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), size_t(p.size())) == 1;
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 20)
        fail(Kind::Corrupt, "digest failure");
}

// Whether the file's MAC matches: an HMAC over each of the strings with its
// length before it, compared in constant time.
bool macMatches(const char *digest, QByteArrayView key, std::initializer_list<QByteArrayView> strings,
                QByteArrayView expected)
{
    Mac alg(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    MacCtx ctx(alg ? EVP_MAC_CTX_new(alg.get()) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // A plain version 3 file's MAC key is empty; a null key would mean "keep the last one".
    static const unsigned char emptyKey = 0;
    bool ok = ctx
        && EVP_MAC_init(ctx.get(), key.isEmpty() ? &emptyKey : ossl::bytes(key), size_t(key.size()), params) == 1;
    for (QByteArrayView s : strings) {
        const QByteArray length = Writer().uint32(quint32(s.size())).take();
        ok = ok && EVP_MAC_update(ctx.get(), ossl::bytes(length), size_t(length.size())) == 1
            && EVP_MAC_update(ctx.get(), ossl::bytes(s), size_t(s.size())) == 1;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!ok || EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1)
        fail(Kind::Corrupt, "MAC failure");
    const bool match = qsizetype(len) == expected.size() && CRYPTO_memcmp(out, expected.data(), len) == 0;
    OPENSSL_cleanse(out, sizeof out);
    return match;
}

struct Argon2Params {
    argon2_type type = Argon2_id;
    quint32 memoryKiB = 0;
    quint32 passes = 0;
    quint32 parallelism = 0;
    QByteArray salt;
};

Argon2Params readArgon2Params(Lines &lines, const Argon2Limits &limits)
{
    Argon2Params p;
    const QByteArrayView kdf = lines.header("Key-Derivation");
    if (kdf == "Argon2id")
        p.type = Argon2_id;
    else if (kdf == "Argon2i")
        p.type = Argon2_i;
    else if (kdf == "Argon2d")
        p.type = Argon2_d;
    else
        fail(Kind::UnsupportedKdf, "unsupported key derivation");
    p.memoryKiB = number(lines.header("Argon2-Memory"));
    p.passes = number(lines.header("Argon2-Passes"));
    p.parallelism = number(lines.header("Argon2-Parallelism"));
    p.salt = fromHex(lines.header("Argon2-Salt"));
    // What Argon2 itself requires: a pass, a lane, two blocks per lane and
    // slice, a salt of at least 8 bytes.
    if (p.passes < 1 || p.parallelism < 1 || p.memoryKiB < 8 * quint64(p.parallelism)
        || p.salt.size() < qsizetype(ARGON2_MIN_SALT_LENGTH) || p.salt.size() > 1024)
        fail(Kind::Corrupt, "invalid Argon2 parameters");
    if (p.memoryKiB > limits.maxMemoryKiB || quint64(p.memoryKiB) * p.passes > limits.maxWorkKiB
        || p.parallelism > limits.maxParallelism)
        fail(Kind::UnsupportedKdf, "Argon2 asks for too much memory or time");
    return p;
}

// Cipher key, IV and MAC key, one after the other.
void argon2(const Argon2Params &p, QByteArrayView passphrase, quint8 *out, quint32 size)
{
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = size;
    // Argon2 only reads the passphrase (no ARGON2_FLAG_CLEAR_PASSWORD).
    ctx.pwd = const_cast<quint8 *>(ossl::bytes(passphrase));
    ctx.pwdlen = quint32(passphrase.size());
    ctx.salt = const_cast<quint8 *>(ossl::bytes(p.salt));
    ctx.saltlen = quint32(p.salt.size());
    ctx.t_cost = p.passes;
    ctx.m_cost = p.memoryKiB;
    ctx.lanes = p.parallelism;
    // One thread: the lanes are filled one after the other, with the same
    // result, and nothing runs beside the event loop.
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    const int rc = argon2_ctx(&ctx, p.type);
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR)
        fail(Kind::UnsupportedKdf, "not enough memory for Argon2");
    if (rc != ARGON2_OK)
        fail(Kind::Corrupt, "invalid Argon2 parameters");
}

void decryptAes256Cbc(const quint8 *key, const quint8 *iv, quint8 *data, qsizetype size)
{
    ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_cbc(), key, iv, nullptr) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_DecryptUpdate(ctx.get(), data, &len, data, int(size)) != 1
        || len != int(size))
        fail(Kind::Corrupt, "cipher failure");
}

// The private part's fields (PuTTY's, after the public blob's) in the order
// OpenSSH's format keeps them, for keyFromOpensshFields.
Secret opensshFields(const KeyAlgorithm &algorithm, QByteArrayView publicBlob, Reader &priv)
{
    Reader pub(publicBlob);
    pub.string();
    Writer out;
    switch (algorithm.kind) {
    case KeyKind::Ed25519: {
        const QByteArrayView point = pub.string();
        const QByteArrayView seed = priv.string();
        out.string(point);
        Secret both(seed.size() + point.size());
        std::copy(seed.begin(), seed.end(), both.data());
        std::copy(point.begin(), point.end(), both.data() + seed.size());
        out.string(both.view());
        break;
    }
    case KeyKind::Rsa: {
        const QByteArrayView e = pub.mpint(), n = pub.mpint();
        const QByteArrayView d = priv.mpint(), p = priv.mpint(), q = priv.mpint(), iqmp = priv.mpint();
        out.mpint(n).mpint(e).mpint(d).mpint(iqmp).mpint(p).mpint(q);
        break;
    }
    case KeyKind::Ecdsa: {
        const QByteArrayView curve = pub.string(), point = pub.string();
        out.string(curve).string(point).mpint(priv.mpint());
        break;
    }
    }
    if (!pub.atEnd())
        fail(Kind::Corrupt, "trailing data in the public key");
    return Secret(out.take());
}

PrivateKey readPpk(QByteArrayView file, QByteArrayView passphrase, const Argon2Limits &limits)
{
    Lines lines(file);
    const QByteArrayView first = lines.next();
    const qsizetype colon = first.indexOf(": ");
    if (colon < 0)
        fail(Kind::Corrupt, "invalid first line");
    const QByteArrayView version = first.sliced(magic.size(), colon - magic.size());
    if (version != "2" && version != "3")
        fail(Kind::UnsupportedKey, "unsupported PuTTY key file version");
    const bool v3 = version == "3";
    const QByteArrayView type = first.sliced(colon + 2);
    const KeyAlgorithm &algorithm = supportedAlgorithm(type);

    const QByteArrayView encryption = lines.header("Encryption");
    if (encryption != "none" && encryption != "aes256-cbc")
        fail(Kind::UnsupportedCipher, "unsupported key file cipher");
    const bool encrypted = encryption != "none";
    const QByteArrayView comment = lines.header("Comment");
    const Secret publicBlob = base64Block(lines, "Public-Lines");
    if (Reader(publicBlob.view()).string() != type)
        fail(Kind::Corrupt, "public key type differs from the file's");
    std::optional<Argon2Params> argon;
    if (v3 && encrypted)
        argon = readArgon2Params(lines, limits);
    Secret priv = base64Block(lines, "Private-Lines");
    const QByteArray mac = fromHex(lines.header("Private-MAC", true));
    if (mac.size() != (v3 ? 32 : 20))
        fail(Kind::Corrupt, "MAC of the wrong length");
    if (!lines.atEnd())
        fail(Kind::Corrupt, "trailing data after the MAC");
    const qsizetype blockSize = encrypted ? 16 : 1;
    if (priv.size() == 0 || priv.size() % blockSize != 0 || priv.size() > INT_MAX)
        fail(Kind::Corrupt, "private part is not whole blocks");
    if (encrypted && passphrase.isEmpty())
        fail(Kind::PassphraseNeeded, "key file is protected by a passphrase");

    // Cipher key (32), IV (16), MAC key (version 2: 20, version 3: 32).
    Secret keys(32 + 16 + 32);
    QByteArrayView macKey;
    if (v3) {
        if (encrypted)
            argon2(*argon, passphrase, keys.data(), quint32(keys.size()));
        macKey = encrypted ? keys.view().sliced(48, 32) : QByteArrayView();
    } else {
        if (encrypted) {
            quint8 digest[2][20];
            sha1({QByteArrayView("\0\0\0\0", 4), passphrase}, digest[0]);
            sha1({QByteArrayView("\0\0\0\1", 4), passphrase}, digest[1]);
            std::copy(digest[0], digest[0] + 20, keys.data());
            std::copy(digest[1], digest[1] + 12, keys.data() + 20);
            OPENSSL_cleanse(digest, sizeof digest);
        }
        // The IV stays zero; a plain file's MAC is keyed with an empty passphrase.
        sha1({"putty-private-key-file-mac-key", encrypted ? passphrase : QByteArrayView()}, keys.data() + 48);
        macKey = keys.view().sliced(48, 20);
    }
    if (encrypted)
        decryptAes256Cbc(keys.data(), keys.data() + 32, priv.data(), priv.size());

    // Nothing of the private part is read before the MAC over the whole key
    // matches. With a passphrase, a wrong one and an altered file fail alike.
    if (!macMatches(v3 ? "SHA256" : "SHA1", macKey, {type, encryption, comment, publicBlob.view(), priv.view()}, mac))
        fail(encrypted ? Kind::WrongPassphraseOrDamaged : Kind::Corrupt,
             encrypted ? "passphrase does not open the key, or the file is damaged" : "MAC does not match");

    Reader in(priv.view());
    const Secret fields = opensshFields(algorithm, publicBlob.view(), in);
    // Encryption pads the private part to whole blocks.
    if (in.rest().size() >= blockSize)
        fail(Kind::Corrupt, "trailing data after the private key");
    return keyFromOpensshFields(publicBlob.view(), fields.view(), QString::fromUtf8(comment));
}

} // namespace

bool isPpkFile(QByteArrayView fileBytes)
{
    return fileBytes.startsWith(magic);
}

PrivateKey readPpkFile(QByteArrayView fileBytes, QByteArrayView passphrase, const Argon2Limits &limits)
{
    try {
        return readPpk(fileBytes, passphrase, limits);
    } catch (const ProtocolError &) {
        fail(Kind::Corrupt, "key file is truncated or malformed");
    }
}

} // namespace ssh
