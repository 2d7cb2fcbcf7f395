#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <memory>

// A user's private key, read from the file ssh-keygen writes: OpenSSH's own
// format (openssh_key_file.h), or PEM, traditional or PKCS#8
// (pem_key_file.h); or from PuTTY's ".ppk" file (ppk_key_file.h). The key
// types of key_algorithm.h; RSA signs with SHA-2 only (RFC 8332).
namespace ssh {

// Why a key file could not be read, as data for the caller to put in words.
class KeyFileError : public Error {
public:
    enum Kind {
        NotAKeyFile,       // nothing that looks like a private key
        PublicKeyOnly,     // a public key (".pub", PEM PUBLIC KEY) instead of the private one
        UnsupportedKey,    // a key type we do not sign with (DSA, security keys, ...)
        UnsupportedCipher, // protected with a cipher we do not have
        UnsupportedKdf,    // a key derivation we do not have, or absurd rounds
        PassphraseNeeded,  // protected, and no passphrase was given
        WrongPassphrase,   // the passphrase does not open it
        // The passphrase does not open it, or the file was altered: a file
        // whose only check is a MAC over both (PuTTY's) cannot tell which.
        WrongPassphraseOrDamaged,
        TooOpen,           // group or others may read the file (see keyFileTooOpen)
        Corrupt,           // recognised, but damaged or inconsistent
    };
    KeyFileError(Kind kind, const QString &detail)
        : Error(QStringLiteral("Key file: ") + detail), kind(kind), detail(detail) {}
    Kind kind;
    QString detail; // short technical words, never the key or the passphrase
};

class PrivateKey {
public:
    // OpenSSH's own key files take 16 rounds by default; far more is refused
    // (UnsupportedKdf) rather than keeping the program busy for minutes.
    static constexpr quint32 defaultMaxKdfRounds = 10000;

    // Reads the file's bytes. The passphrase is used only for the moment of
    // decryption; empty means none was given. Throws KeyFileError.
    static PrivateKey fromFile(QByteArrayView fileBytes, QByteArrayView passphrase = {},
                               quint32 maxKdfRounds = defaultMaxKdfRounds);

    PrivateKey(PrivateKey &&) noexcept;
    PrivateKey &operator=(PrivateKey &&) noexcept;
    ~PrivateKey();

    // The key type inside the public blob: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    QByteArray keyType() const;
    // The public key blob in SSH wire form (RFC 4253 6.6, RFC 5656, RFC 8709).
    QByteArray publicBlob() const;
    // The signature algorithms this key signs with, preferred first
    // (for RSA "rsa-sha2-512", "rsa-sha2-256"; otherwise the key type).
    QList<QByteArray> signatureAlgorithms() const;
    // "SHA256:" and unpadded Base64, as host keys are shown.
    QString fingerprint() const;
    // The comment stored with an OpenSSH or PuTTY key file (empty for PEM).
    QString comment() const;

    // The SSH signature blob (string algorithm, string signature) over data,
    // as PublicKey::verify checks it. Throws Error for an algorithm not in
    // signatureAlgorithms().
    QByteArray sign(QByteArrayView algorithm, QByteArrayView data) const;

    struct Impl; // the key as libcrypto holds it, and its public half
    explicit PrivateKey(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> _impl;
};

// Whether group or others have any access to the file at path (OpenSSH
// refuses such a key); false where the file system has no Unix modes or the
// file cannot be examined.
bool keyFileTooOpen(const QString &path);

} // namespace ssh
