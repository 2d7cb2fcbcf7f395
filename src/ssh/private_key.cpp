#include "ssh/private_key.h"

#include "ssh/key_file_internal.h"
#include "ssh/openssh_key_file.h"
#include "ssh/pem_key_file.h"
#include "ssh/ppk_key_file.h"
#include "ssh/public_key.h"
#include "ssh/wire.h"

#include <QFile>

#include <climits>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace ssh {

struct PrivateKey::Impl {
    PublicKey publicKey;
    ossl::PKey key;
    QString comment;
};

namespace keyfile {

Secret decodeBase64(QByteArrayView text)
{
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), text.size()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        fail(Kind::Corrupt, "key file is not valid Base64");
    return Secret(std::move(decoded.decoded));
}

const KeyAlgorithm &supportedAlgorithm(QByteArrayView type)
{
    const KeyAlgorithm *algorithm = keyAlgorithm(type);
    if (!algorithm)
        fail(Kind::UnsupportedKey, "unsupported key type");
    return *algorithm;
}

void checkRsaSize(EVP_PKEY *key)
{
    const int bits = EVP_PKEY_get_bits(key);
    if (bits < minRsaBits || bits > maxRsaBits)
        fail(Kind::UnsupportedKey, "RSA key size out of range");
}

PrivateKey makeKey(const KeyAlgorithm &algorithm, ossl::PKey key, const QString &comment)
{
    std::optional<PublicKey> publicKey = PublicKey::of(algorithm, key.get());
    if (!publicKey)
        fail(Kind::Corrupt, "key has no public part");
    return PrivateKey(std::make_unique<PrivateKey::Impl>(
        PrivateKey::Impl{std::move(*publicKey), std::move(key), comment}));
}

} // namespace keyfile

namespace {

bool startsWithPublicKeyLine(QByteArrayView file)
{
    const QByteArrayView t = file.trimmed();
    const qsizetype space = t.indexOf(' ');
    if (space <= 0)
        return false;
    const QByteArrayView type = t.first(space);
    return keyAlgorithm(type) || type.startsWith("ssh-") || type.startsWith("sk-") || type.startsWith("ecdsa-");
}

} // namespace

PrivateKey PrivateKey::fromFile(QByteArrayView fileBytes, QByteArrayView passphrase, quint32 maxKdfRounds)
{
    if (isPpkFile(fileBytes))
        return readPpkFile(fileBytes, passphrase);
    if (isOpensshKeyFile(fileBytes))
        return readOpensshKeyFile(fileBytes, passphrase, maxKdfRounds);
    if (fileBytes.contains("---- BEGIN SSH2 PUBLIC KEY ----") || startsWithPublicKeyLine(fileBytes))
        keyfile::fail(keyfile::Kind::PublicKeyOnly, "a public key, not a private one");
    if (fileBytes.contains("-----BEGIN ") && fileBytes.size() <= INT_MAX)
        return readPemKeyFile(fileBytes, passphrase);
    keyfile::fail(keyfile::Kind::NotAKeyFile, "not a private key");
}

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey &&) noexcept = default;
PrivateKey &PrivateKey::operator=(PrivateKey &&) noexcept = default;
PrivateKey::~PrivateKey() = default;

QByteArray PrivateKey::keyType() const { return _impl->publicKey.type(); }
QByteArray PrivateKey::publicBlob() const { return _impl->publicKey.blob(); }
QString PrivateKey::comment() const { return _impl->comment; }
QString PrivateKey::fingerprint() const { return _impl->publicKey.fingerprint(); }

QList<QByteArray> PrivateKey::signatureAlgorithms() const
{
    return _impl->publicKey.algorithm().signingAlgorithms();
}

QByteArray PrivateKey::sign(QByteArrayView algorithm, QByteArrayView data) const
{
    const KeyAlgorithm &key = _impl->publicKey.algorithm();
    const SignatureAlgorithm *signature = key.signature(algorithm);
    if (!signature || !signature->weSign)
        throw Error(QStringLiteral("the key does not sign with ") + QString::fromLatin1(algorithm));
    const EVP_MD *md = signature->digest ? signature->digest() : nullptr;
    const auto failed = [] {
        ERR_clear_error();
        return Error(QStringLiteral("cannot sign with the key"));
    };
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, _impl->key.get()) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &len, ossl::bytes(data), size_t(data.size())) != 1)
        throw failed();
    QByteArray sig(qsizetype(len), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(sig.data()), &len, ossl::bytes(data),
                       size_t(data.size()))
        != 1)
        throw failed();
    sig.truncate(qsizetype(len));
    if (key.kind == KeyKind::Ecdsa) {
        sig = ecdsaSignatureFromDer(sig);
        if (sig.isEmpty())
            throw failed();
    }
    return Writer().string(algorithm).string(sig).take();
}

bool keyFileTooOpen(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return (st.st_mode & 077) != 0;
#else
    Q_UNUSED(path);
    return false;
#endif
}

} // namespace ssh
