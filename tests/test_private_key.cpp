// Private key files: bcrypt_pbkdf against OpenBSD's published vectors, and
// keys that ssh-keygen and PuTTYgen write here, in each format they offer,
// read back and checked against their own public key, fingerprint and our
// signature check; damaged and hostile files of each format.
#include "base/errors.h"
#include "ssh/bcrypt_pbkdf.h"
#include "ssh/host_key.h"
#include "ssh/ppk_key_file.h"
#include "ssh/private_key.h"
#include "ssh/wire.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using ssh::KeyFileError;
using ssh::PrivateKey;
using ssh::Reader;
using ssh::Writer;

Q_DECLARE_METATYPE(KeyFileError::Kind)

namespace QTest {
template<>
char *toString(const std::optional<KeyFileError::Kind> &kind)
{
    return kind ? QTest::toString(int(*kind)) : qstrdup("(read without error)");
}
} // namespace QTest

namespace {

const QByteArray passphrase = "correct horse";

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// ssh-keygen's output, or nothing when it failed.
std::optional<QByteArray> keygen(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("ssh-keygen"), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// The kind of KeyFileError reading the bytes throws, or nothing when it reads.
std::optional<KeyFileError::Kind> failureOf(const QByteArray &file, const QByteArray &pass = {},
                                            quint32 maxRounds = PrivateKey::defaultMaxKdfRounds)
{
    try {
        PrivateKey::fromFile(file, pass, maxRounds);
    } catch (const KeyFileError &e) {
        return e.kind;
    }
    return std::nullopt;
}

std::optional<KeyFileError::Kind> ppkFailureOf(const QByteArray &file, const QByteArray &pass,
                                               const ssh::Argon2Limits &limits)
{
    try {
        ssh::readPpkFile(file, pass, limits);
    } catch (const KeyFileError &e) {
        return e.kind;
    }
    return std::nullopt;
}

// puttygen with the arguments, the passphrase (empty for none) in a file
// beside its output; false when it failed.
bool puttygen(const QStringList &args, const QString &passFile)
{
    QProcess p;
    p.setStandardInputFile(QProcess::nullDevice());
    QStringList all = args;
    all << QStringLiteral("--new-passphrase") << passFile << QStringLiteral("--old-passphrase") << passFile;
    p.start(QStringLiteral("puttygen"), all);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A .ppk file's "Name: value" line set to another value (or removed when
// null), other lines kept.
QByteArray withHeader(const QByteArray &file, const QByteArray &name, const QByteArray &value)
{
    QList<QByteArray> lines = file.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(name + ": ")) {
            if (value.isNull())
                lines.removeAt(i);
            else
                lines[i] = name + ": " + value;
            break;
        }
    }
    return lines.join('\n');
}

QByteArray headerOf(const QByteArray &file, const QByteArray &name)
{
    for (const QByteArray &line : file.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2);
    }
    return {};
}

// The Base64 lines after "Name-Lines: N", decoded.
QByteArray blockOf(const QByteArray &file, const QByteArray &name)
{
    const QList<QByteArray> lines = file.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(name + "-Lines: ")) {
            QByteArray b64;
            for (int n = lines[i].mid(name.size() + 8).toInt(); n > 0; --n)
                b64 += lines[++i];
            return QByteArray::fromBase64(b64);
        }
    }
    return {};
}

// A plain version 3 file with its fields replaced, and a MAC that matches
// them (keyed with nothing, as the format says for a plain file): damage
// that only the checks after the MAC can find.
QByteArray plainV3(const QByteArray &type, const QByteArray &comment, const QByteArray &publicBlob,
                   const QByteArray &privateBlob)
{
    const auto lines = [](const QByteArray &blob) {
        const QByteArray b64 = blob.toBase64();
        QByteArray out;
        int n = 0;
        for (qsizetype i = 0; i < b64.size(); i += 64, ++n)
            out += b64.mid(i, 64) + '\n';
        return QByteArray::number(n) + '\n' + out;
    };
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, QByteArray());
    mac.addData(Writer().string(type).string("none").string(comment).string(publicBlob).string(privateBlob).take());
    return "PuTTY-User-Key-File-3: " + type + "\nEncryption: none\nComment: " + comment + "\nPublic-Lines: "
        + lines(publicBlob) + "Private-Lines: " + lines(privateBlob) + "Private-MAC: " + mac.result().toHex() + '\n';
}

QByteArray armor(const QByteArray &raw)
{
    QByteArray out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const QByteArray b64 = raw.toBase64();
    for (qsizetype i = 0; i < b64.size(); i += 70)
        out += b64.mid(i, 70) + '\n';
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

QByteArray unarmor(const QByteArray &file)
{
    QByteArray body;
    for (const QByteArray &line : file.split('\n')) {
        if (!line.startsWith("-----"))
            body += line.trimmed();
    }
    return QByteArray::fromBase64(body);
}

// An unencrypted openssh-key-v1 file's parts.
struct OpensshParts {
    QByteArray cipher, kdf, kdfOptions, publicBlob, section;

    static OpensshParts of(const QByteArray &file)
    {
        const QByteArray raw = unarmor(file);
        Reader in(QByteArrayView(raw).sliced(15));
        OpensshParts p;
        p.cipher = in.string().toByteArray();
        p.kdf = in.string().toByteArray();
        p.kdfOptions = in.string().toByteArray();
        in.uint32();
        p.publicBlob = in.string().toByteArray();
        p.section = in.string().toByteArray();
        return p;
    }
    QByteArray file() const
    {
        return armor(Writer().raw(QByteArrayView("openssh-key-v1\0", 15)).string(cipher).string(kdf)
                         .string(kdfOptions).uint32(1).string(publicBlob).string(section).take());
    }
};

// Each key type and size we read, as ssh-keygen and PuTTYgen are both asked for it.
struct KeyType {
    const char *name;
    QStringList args;
};
const KeyType keyTypes[] = {
    {"ed25519", {"-t", "ed25519"}},
    {"ecdsa256", {"-t", "ecdsa", "-b", "256"}},
    {"ecdsa384", {"-t", "ecdsa", "-b", "384"}},
    {"ecdsa521", {"-t", "ecdsa", "-b", "521"}},
    {"rsa2048", {"-t", "rsa", "-b", "2048"}},
};

// Unencrypted private section: check words, then type, fields, comment, padding.
QByteArray padded(QByteArray section)
{
    for (quint8 i = 1; section.size() % 8 != 0; ++i)
        section += char(i);
    return section;
}

} // namespace

class TestPrivateKey : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    bool _haveKeygen = false;
    QString _ed25519; // a plain Ed25519 key made once, for the damaged variants
    bool _havePuttygen = false;
    QMap<QString, QString> _ppk; // .ppk files made once, for the damaged variants

    QString path(const QString &name) const { return _dir.filePath(name); }

    // The key is the one of the public key file: its type and blob, the
    // fingerprint ssh-keygen gives it, signatures with each algorithm it
    // offers that the public key verifies, and none with SHA-1.
    void matchesPublicFile(const PrivateKey &key, const QString &pubFile)
    {
        const QList<QByteArray> pub = readAll(pubFile).split(' ');
        QVERIFY(pub.size() >= 2);
        QCOMPARE(key.keyType(), pub[0]);
        QCOMPARE(key.publicBlob().toBase64(), pub[1]);
        if (_haveKeygen) {
            const std::optional<QByteArray> listed = keygen({"-l", "-E", "sha256", "-f", pubFile});
            QVERIFY(listed);
            QCOMPARE(key.fingerprint(), QString::fromLatin1(listed->split(' ').value(1)));
        }
        const QList<QByteArray> rsaAlgs = {"rsa-sha2-512", "rsa-sha2-256"};
        QCOMPARE(key.signatureAlgorithms(), pub[0] == "ssh-rsa" ? rsaAlgs : QList<QByteArray>{pub[0]});
        const QByteArray blob = QByteArray::fromBase64(pub[1]);
        const QByteArray data = "session id and userauth request";
        for (const QByteArray &alg : key.signatureAlgorithms()) {
            const QByteArray sig = key.sign(alg, data);
            ssh::verifyHostKeySignature(alg, blob, sig, data);
            QVERIFY_THROWS_EXCEPTION(ProtocolError, ssh::verifyHostKeySignature(alg, blob, sig, data + "x"));
        }
        QVERIFY_THROWS_EXCEPTION(Error, key.sign("ssh-rsa", data));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _haveKeygen = !QStandardPaths::findExecutable(QStringLiteral("ssh-keygen")).isEmpty();
        if (_haveKeygen) {
            _ed25519 = path(QStringLiteral("base_ed25519"));
            QVERIFY(keygen({"-q", "-t", "ed25519", "-N", "", "-C", "base", "-f", _ed25519}));
        }
        writeAll(path(QStringLiteral("passphrase")), passphrase);
        writeAll(path(QStringLiteral("no_passphrase")), QByteArray());
        _havePuttygen = !QStandardPaths::findExecutable(QStringLiteral("puttygen")).isEmpty();
        if (_havePuttygen) {
            const struct {
                const char *name, *version, *type;
                bool encrypted;
            } bases[] = {
                {"v3", "3", "ed25519", true},           {"v3 plain", "3", "ed25519", false},
                {"v2", "2", "ed25519", true},           {"v2 plain", "2", "ed25519", false},
                {"v3 plain other", "3", "ed25519", false}, {"v3 plain rsa", "3", "rsa", false},
                {"v3 plain rsa other", "3", "rsa", false},
            };
            for (const auto &b : bases) {
                const QString file = path(QStringLiteral("base %1.ppk").arg(QLatin1String(b.name)));
                QVERIFY(puttygen({"-q", "-t", b.type, "-C", "base", "--ppk-param", QStringLiteral("version=") + b.version,
                                  "-O", "private", "-o", file},
                                 path(b.encrypted ? QStringLiteral("passphrase") : QStringLiteral("no_passphrase"))));
                _ppk.insert(QLatin1String(b.name), file);
            }
        }
    }

    // OpenBSD's regress vectors for bcrypt_pbkdf.
    void bcryptVectors_data()
    {
        QTest::addColumn<QByteArray>("pass");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<quint32>("rounds");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit, "
                                 "sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. "
                                 "Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris "
                                 "nisi ut aliquip ex ea commodo consequat. "
                                 "Duis aute irure dolor in reprehenderit in voluptate velit esse cillum "
                                 "dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non "
                                 "proident, sunt in culpa qui officia deserunt mollit anim id est laborum.";
        auto z = [](const char *s, int n) { return QByteArray(s, n); };
        QTest::newRow("password/salt/4") << QByteArray("password") << QByteArray("salt") << 4u
                                         << QByteArray("5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9");
        QTest::newRow("nul salt") << QByteArray("password") << z("\0", 1) << 4u
                                  << QByteArray("c12b566235eee04c212598970a579a67");
        QTest::newRow("nul pass") << z("\0", 1) << QByteArray("salt") << 4u
                                  << QByteArray("6051be18c2f4f82cbf0efee5471b4bb9");
        QTest::newRow("trailing nuls") << z("password\0", 9) << z("salt\0", 5) << 4u
                                       << QByteArray("7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050");
        QTest::newRow("inner nuls short") << z("pass\0wor", 8) << z("sa\0l", 4) << 4u
                                          << QByteArray("c2bffd9db38f6569efef4372f4de83c0");
        QTest::newRow("inner nuls") << z("pass\0word", 9) << z("sa\0lt", 5) << 4u
                                    << QByteArray("4ba4ac3925c0e8d7f0cdb6bb1684a56f");
        QTest::newRow("three blocks") << QByteArray("password") << QByteArray("salt") << 8u
                                      << QByteArray("e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d"
                                                    "3b27bec76227ea66088b849b20ab7aa478010246e74bba51723fefa9"
                                                    "f9474d6508845e8d");
        QTest::newRow("42 rounds") << QByteArray("password") << QByteArray("salt") << 42u
                                   << QByteArray("833cf0dcf56db65608e8f0dc0ce882bd");
        QTest::newRow("long pass") << lorem << z("salis\0", 6) << 8u << QByteArray("10978b07253df57f71a162eb0e8ad30a");
    }
    void bcryptVectors()
    {
        QFETCH(QByteArray, pass);
        QFETCH(QByteArray, salt);
        QFETCH(quint32, rounds);
        QFETCH(QByteArray, expected);
        const QByteArray want = QByteArray::fromHex(expected);
        QByteArray out(want.size(), '\0');
        QVERIFY(ssh::bcryptPbkdf(pass, salt, rounds, reinterpret_cast<quint8 *>(out.data()), out.size()));
        QCOMPARE(out.toHex(), want.toHex());
    }

    void bcryptRefuses_data()
    {
        QTest::addColumn<QByteArray>("pass");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<quint32>("rounds");
        QTest::addColumn<int>("size");
        QTest::newRow("no rounds") << QByteArray("p") << QByteArray("s") << 0u << 16;
        QTest::newRow("empty passphrase") << QByteArray() << QByteArray("s") << 1u << 16;
        QTest::newRow("empty salt") << QByteArray("p") << QByteArray() << 1u << 16;
        QTest::newRow("no output") << QByteArray("p") << QByteArray("s") << 1u << 0;
        QTest::newRow("output too long") << QByteArray("p") << QByteArray("s") << 1u << 1025;
    }
    void bcryptRefuses()
    {
        QFETCH(QByteArray, pass);
        QFETCH(QByteArray, salt);
        QFETCH(quint32, rounds);
        QFETCH(int, size);
        QByteArray out(qMax(size, 1), 'x');
        QVERIFY(!ssh::bcryptPbkdf(pass, salt, rounds, reinterpret_cast<quint8 *>(out.data()), size));
        QCOMPARE(out, QByteArray(qMax(size, 1), 'x'));
    }

    // Each key type in each format ssh-keygen writes, plain and protected.
    void readsKeygenKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QByteArray>("firstLine");
        for (const KeyType &t : keyTypes) {
            for (bool enc : {false, true}) {
                const QStringList pass = {"-N", enc ? QString::fromLatin1(passphrase) : QString()};
                const char *e = enc ? "encrypted" : "plain";
                QTest::addRow("%s/openssh/%s", t.name, e) << (t.args + pass) << enc
                                                          << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----");
                // ssh-keygen writes Ed25519 in its own format whatever -m says.
                if (QByteArray(t.name) == "ed25519")
                    continue;
                const QByteArray pemLine = QByteArray(t.name).startsWith("rsa") ? "-----BEGIN RSA PRIVATE KEY-----"
                                                                                : "-----BEGIN EC PRIVATE KEY-----";
                QTest::addRow("%s/pem/%s", t.name, e) << (t.args + pass + QStringList{"-m", "PEM"}) << enc << pemLine;
                QTest::addRow("%s/pkcs8/%s", t.name, e)
                    << (t.args + pass + QStringList{"-m", "PKCS8"}) << enc
                    << (enc ? QByteArray("-----BEGIN ENCRYPTED PRIVATE KEY-----") : QByteArray("-----BEGIN PRIVATE KEY-----"));
            }
        }
        // The ciphers and round counts of OpenSSH's own format.
        for (const char *cipher : {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc",
                                   "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
            QTest::addRow("ed25519/%s", cipher) << QStringList{"-t", "ed25519", "-N", passphrase, "-Z", cipher} << true
                                                << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----");
            QTest::addRow("ecdsa256/%s", cipher)
                << QStringList{"-t", "ecdsa", "-N", passphrase, "-Z", cipher} << true
                << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----");
        }
        for (const char *rounds : {"1", "3", "16", "33"}) {
            QTest::addRow("ed25519/rounds %s", rounds) << QStringList{"-t", "ed25519", "-N", passphrase, "-a", rounds}
                                                       << true << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----");
        }
    }
    void readsKeygenKeys()
    {
        if (!_haveKeygen)
            QSKIP("ssh-keygen is not installed");
        QFETCH(QStringList, args);
        QFETCH(bool, encrypted);
        QFETCH(QByteArray, firstLine);
        const QString file = path(QString::fromLatin1(QTest::currentDataTag()).replace(u'/', u'_'));
        QVERIFY(keygen(QStringList{"-q", "-C", "key comment"} + args + QStringList{"-f", file}));
        const QByteArray bytes = readAll(file);
        QVERIFY2(bytes.startsWith(firstLine), bytes.left(40).constData());

        const PrivateKey key = PrivateKey::fromFile(bytes, encrypted ? passphrase : QByteArray());

        // The blob and type are those of the .pub file ssh-keygen wrote beside it.
        matchesPublicFile(key, file + QStringLiteral(".pub"));
        if (QTest::currentTestFailed())
            return;
        if (firstLine.contains("OPENSSH"))
            QCOMPARE(key.comment(), QStringLiteral("key comment"));

        if (encrypted) {
            QCOMPARE(failureOf(bytes), KeyFileError::PassphraseNeeded);
            QCOMPARE(failureOf(bytes, "wrong horse"), KeyFileError::WrongPassphrase);
        } else {
            // A passphrase given for a plain key is simply not needed.
            QCOMPARE(PrivateKey::fromFile(bytes, "unused").publicBlob(), key.publicBlob());
        }
    }

    // What is not a private key file, or one we do not read.
    void refuses_data()
    {
        QTest::addColumn<QStringList>("keygenArgs"); // a key to make first, or none
        QTest::addColumn<QString>("read");           // which file: "key", "pub" or an ssh-keygen -e format
        QTest::addColumn<QByteArray>("literal");     // or these bytes
        QTest::addColumn<KeyFileError::Kind>("kind");
        const QStringList none;
        QTest::newRow("empty") << none << QString() << QByteArray() << KeyFileError::NotAKeyFile;
        QTest::newRow("garbage") << none << QString() << QByteArray("\x01\x02 not a key \xff", 14)
                                 << KeyFileError::NotAKeyFile;
        QTest::newRow("certificate PEM") << none << QString()
                                         << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
                                         << KeyFileError::NotAKeyFile;
        QTest::newRow("PEM without end") << none << QString() << QByteArray("-----BEGIN PRIVATE KEY-----\nMIIB\n")
                                         << KeyFileError::Corrupt;
        QTest::newRow("OpenSSH without end") << none << QString()
                                             << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n")
                                             << KeyFileError::Corrupt;
        QTest::newRow("OpenSSH bad base64") << none << QString()
                                            << QByteArray("-----BEGIN OPENSSH PRIVATE KEY-----\n*\n"
                                                          "-----END OPENSSH PRIVATE KEY-----\n")
                                            << KeyFileError::Corrupt;
        QTest::newRow("OpenSSH wrong magic") << none << QString() << armor("openssh-key-v2")
                                             << KeyFileError::Corrupt;
        const QStringList ed = {"-t", "ed25519", "-N", ""};
        QTest::newRow(".pub line") << ed << QStringLiteral("pub") << QByteArray() << KeyFileError::PublicKeyOnly;
        QTest::newRow("PEM public key") << QStringList{"-t", "ecdsa", "-N", ""} << QStringLiteral("PKCS8") << QByteArray() << KeyFileError::PublicKeyOnly;
        QTest::newRow("RFC 4716 public key") << ed << QStringLiteral("RFC4716") << QByteArray()
                                             << KeyFileError::PublicKeyOnly;
        QTest::newRow("RSA PEM public key") << QStringList{"-t", "rsa", "-N", ""} << QStringLiteral("PEM")
                                            << QByteArray() << KeyFileError::PublicKeyOnly;
        QTest::newRow("DSA OpenSSH") << QStringList{"-t", "dsa", "-N", ""} << QStringLiteral("key") << QByteArray()
                                     << KeyFileError::UnsupportedKey;
        QTest::newRow("DSA PEM") << QStringList{"-t", "dsa", "-N", "", "-m", "PEM"} << QStringLiteral("key")
                                 << QByteArray() << KeyFileError::UnsupportedKey;
        QTest::newRow("3des-cbc") << QStringList{"-t", "ed25519", "-N", passphrase, "-Z", "3des-cbc"}
                                  << QStringLiteral("key") << QByteArray() << KeyFileError::UnsupportedCipher;
    }
    void refuses()
    {
        QFETCH(QStringList, keygenArgs);
        QFETCH(QString, read);
        QFETCH(QByteArray, literal);
        QFETCH(KeyFileError::Kind, kind);
        QByteArray bytes = literal;
        if (!keygenArgs.isEmpty()) {
            if (!_haveKeygen)
                QSKIP("ssh-keygen is not installed");
            const QString file = path(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
            if (!keygen(QStringList{"-q"} + keygenArgs + QStringList{"-f", file}))
                QSKIP("this ssh-keygen does not write such a key");
            if (read == QLatin1String("key"))
                bytes = readAll(file);
            else if (read == QLatin1String("pub"))
                bytes = readAll(file + QStringLiteral(".pub"));
            else
                bytes = keygen({"-e", "-m", read, "-f", file + QStringLiteral(".pub")}).value_or(QByteArray());
            QVERIFY(!bytes.isEmpty());
        }
        QCOMPARE(failureOf(bytes, passphrase), kind);
        QCOMPARE(failureOf(bytes), kind);
    }

    // Damaged or inconsistent OpenSSH files, made from a real one.
    void refusesDamagedOpenssh_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<KeyFileError::Kind>("kind");
        QTest::newRow("check words differ") << QStringLiteral("check") << KeyFileError::Corrupt;
        QTest::newRow("bad padding") << QStringLiteral("padding") << KeyFileError::Corrupt;
        QTest::newRow("other public key") << QStringLiteral("pub") << KeyFileError::Corrupt;
        QTest::newRow("two keys") << QStringLiteral("count") << KeyFileError::Corrupt;
        QTest::newRow("kdf without cipher") << QStringLiteral("kdf") << KeyFileError::Corrupt;
        QTest::newRow("unknown kdf") << QStringLiteral("scrypt") << KeyFileError::UnsupportedKdf;
        QTest::newRow("unknown cipher") << QStringLiteral("cipher") << KeyFileError::UnsupportedCipher;
        QTest::newRow("not whole blocks") << QStringLiteral("blocks") << KeyFileError::Corrupt;
        QTest::newRow("unknown key type") << QStringLiteral("type") << KeyFileError::UnsupportedKey;
        QTest::newRow("seed's public half differs") << QStringLiteral("seed") << KeyFileError::Corrupt;
    }
    void refusesDamagedOpenssh()
    {
        if (!_haveKeygen)
            QSKIP("ssh-keygen is not installed");
        QFETCH(QString, damage);
        QFETCH(KeyFileError::Kind, kind);
        const QByteArray original = readAll(_ed25519);
        QVERIFY(!failureOf(original));
        OpensshParts p = OpensshParts::of(original);
        Reader s(p.section);
        s.raw(8);
        s.string();
        const QByteArray edPub = s.string().toByteArray();
        QByteArray edPriv = s.string().toByteArray();
        const QByteArray comment = s.string().toByteArray();
        auto section = [&](quint32 c1, quint32 c2, QByteArrayView type, QByteArrayView pub, QByteArrayView priv) {
            return padded(Writer().uint32(c1).uint32(c2).string(type).string(pub).string(priv).string(comment).take());
        };
        QByteArray file;
        if (damage == QLatin1String("check")) {
            p.section = section(1, 2, "ssh-ed25519", edPub, edPriv);
        } else if (damage == QLatin1String("padding")) {
            // Padding that counts 2, 3, ... instead of 1, 2, ...
            QByteArray body = Writer().uint32(7).uint32(7).string("ssh-ed25519").string(edPub).string(edPriv)
                                  .string(comment).take();
            do
                body += char(body.size() % 8 + 2);
            while (body.size() % 8 != 0);
            p.section = body;
        } else if (damage == QLatin1String("pub")) {
            QByteArray other = p.publicBlob;
            other[other.size() - 1] = char(other.back() ^ 1);
            p.publicBlob = other;
        } else if (damage == QLatin1String("kdf")) {
            p.kdf = "bcrypt";
        } else if (damage == QLatin1String("scrypt")) {
            p.cipher = "aes256-ctr";
            p.kdf = "scrypt";
        } else if (damage == QLatin1String("cipher")) {
            p.cipher = "twofish-cbc";
            p.kdf = "bcrypt";
            p.kdfOptions = Writer().string("salt").uint32(16).take();
        } else if (damage == QLatin1String("blocks")) {
            p.section.chop(1);
        } else if (damage == QLatin1String("type")) {
            p.publicBlob = Writer().string("ssh-ed448").string(QByteArray(57, 'k')).take();
        } else if (damage == QLatin1String("seed")) {
            edPriv[63] = char(edPriv[63] ^ 1);
            p.section = section(7, 7, "ssh-ed25519", edPub, edPriv);
        }
        file = p.file();
        if (damage == QLatin1String("count")) {
            QByteArray raw = unarmor(file);
            const qsizetype at = raw.indexOf(QByteArray("\0\0\0\x01", 4), 15);
            raw[at + 3] = '\x02';
            file = armor(raw);
        }
        QCOMPARE(failureOf(file), kind);
    }

    // Every cut of a file is refused as damaged, plain or protected.
    void refusesTruncated_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("openssh plain") << QStringList{"-t", "ed25519", "-N", ""};
        QTest::newRow("openssh encrypted") << QStringList{"-t", "ecdsa", "-N", passphrase};
        QTest::newRow("openssh gcm") << QStringList{"-t", "ed25519", "-N", passphrase, "-Z", "aes256-gcm@openssh.com"};
        QTest::newRow("pem encrypted") << QStringList{"-t", "ecdsa", "-N", passphrase, "-m", "PEM"};
        QTest::newRow("pkcs8 plain") << QStringList{"-t", "ecdsa", "-N", "", "-m", "PKCS8"};
    }
    void refusesTruncated()
    {
        if (!_haveKeygen)
            QSKIP("ssh-keygen is not installed");
        QFETCH(QStringList, args);
        const QString file = path(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
        QVERIFY(keygen(QStringList{"-q"} + args + QStringList{"-f", file}));
        const QByteArray bytes = readAll(file);
        QVERIFY(!failureOf(bytes, passphrase));
        if (bytes.startsWith("-----BEGIN OPENSSH")) {
            // Inside the armour: each length of the decoded key, re-armoured.
            const QByteArray raw = unarmor(bytes);
            for (qsizetype n = 0; n < raw.size(); n += 7)
                QCOMPARE(failureOf(armor(raw.left(n)), passphrase), KeyFileError::Corrupt);
        } else {
            // PEM: the end line cut off, or half the body with it.
            const qsizetype end = bytes.indexOf("-----END");
            for (qsizetype n : {end, end / 2, end + 5})
                QCOMPARE(failureOf(bytes.left(n), passphrase), KeyFileError::Corrupt);
        }
    }

    void refusesTooManyRounds()
    {
        if (!_haveKeygen)
            QSKIP("ssh-keygen is not installed");
        const QString file = path(QStringLiteral("rounds_limit"));
        QVERIFY(keygen({"-q", "-t", "ed25519", "-N", passphrase, "-a", "20", "-f", file}));
        const QByteArray bytes = readAll(file);
        QCOMPARE(failureOf(bytes, passphrase, 19), KeyFileError::UnsupportedKdf);
        QVERIFY(!failureOf(bytes, passphrase, 20));
    }

    // Each key type PuTTYgen writes, in both file versions, plain and protected.
    void readsPuttygenKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("encrypted");
        for (const char *version : {"2", "3"}) {
            for (const KeyType &t : keyTypes) {
                for (bool enc : {false, true}) {
                    QTest::addRow("v%s/%s/%s", version, t.name, enc ? "encrypted" : "plain")
                        << (t.args + QStringList{"--ppk-param", QStringLiteral("version=%1").arg(version)}) << enc;
                }
            }
        }
        // Argon2's other modes and settings PuTTYgen offers.
        for (const char *param : {"kdf=argon2i", "kdf=argon2d", "parallelism=3", "passes=1,memory=64"}) {
            QTest::addRow("v3/ed25519/%s", param)
                << QStringList{"-t", "ed25519", "--ppk-param", QStringLiteral("version=3,") + QLatin1String(param)} << true;
        }
    }
    void readsPuttygenKeys()
    {
        if (!_havePuttygen)
            QSKIP("puttygen is not installed (Debian: putty-tools)");
        QFETCH(QStringList, args);
        QFETCH(bool, encrypted);
        const QString file = path(QString::fromLatin1(QTest::currentDataTag()).replace(u'/', u'_') + ".ppk");
        const QString passFile = path(encrypted ? QStringLiteral("passphrase") : QStringLiteral("no_passphrase"));
        QVERIFY(puttygen(args + QStringList{"-q", "-C", "key comment ñ", "-O", "private", "-o", file}, passFile));
        QVERIFY(puttygen({file, "-O", "public-openssh", "-o", file + ".pub"}, passFile));
        const QByteArray bytes = readAll(file);
        QVERIFY2(bytes.startsWith(args.last().contains("version=2") ? "PuTTY-User-Key-File-2: "
                                                                     : "PuTTY-User-Key-File-3: "),
                 bytes.left(40).constData());
        QCOMPARE(headerOf(bytes, "Encryption"), encrypted ? QByteArray("aes256-cbc") : QByteArray("none"));

        const PrivateKey key = PrivateKey::fromFile(bytes, encrypted ? passphrase : QByteArray());
        // The key of PuTTYgen's own OpenSSH export.
        matchesPublicFile(key, file + ".pub");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(key.comment(), QStringLiteral("key comment ñ"));

        if (encrypted) {
            QCOMPARE(failureOf(bytes), KeyFileError::PassphraseNeeded);
            QCOMPARE(failureOf(bytes, "wrong horse"), KeyFileError::WrongPassphraseOrDamaged);
            QCOMPARE(failureOf(bytes, passphrase + "\n"), KeyFileError::WrongPassphraseOrDamaged);
        } else {
            QCOMPARE(PrivateKey::fromFile(bytes, "unused").publicBlob(), key.publicBlob());
        }
        // PuTTYgen before 0.75 ended its lines with CR LF, old Macs with CR.
        QByteArray crlf = bytes, cr = bytes;
        crlf.replace("\n", "\r\n");
        cr.replace('\n', '\r');
        QCOMPARE(PrivateKey::fromFile(crlf, passphrase).publicBlob(), key.publicBlob());
        QCOMPARE(PrivateKey::fromFile(cr, passphrase).publicBlob(), key.publicBlob());
    }

    // Damaged .ppk files, made from real ones; for a protected file a wrong
    // passphrase and an altered file look alike, for a plain one the MAC
    // tells damage.
    void refusesDamagedPpk_data()
    {
        QTest::addColumn<QString>("base"); // "v3", "v3 plain", "v2", "v2 plain"
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value"); // null: the line removed
        QTest::addColumn<KeyFileError::Kind>("kind");
        const QByteArray removed;
        const auto row = [](const char *name, const char *base, const char *header, QByteArray value,
                            KeyFileError::Kind kind) {
            QTest::newRow(name) << QString::fromLatin1(base) << QByteArray(header) << value << kind;
        };
        row("v3 comment changed", "v3", "Comment", "otro", KeyFileError::WrongPassphraseOrDamaged);
        row("v2 comment changed", "v2", "Comment", "otro", KeyFileError::WrongPassphraseOrDamaged);
        row("v3 plain comment changed", "v3 plain", "Comment", "otro", KeyFileError::Corrupt);
        row("v2 plain comment changed", "v2 plain", "Comment", "otro", KeyFileError::Corrupt);
        row("v3 MAC changed", "v3", "Private-MAC", QByteArray(64, '0'), KeyFileError::WrongPassphraseOrDamaged);
        row("v2 plain MAC changed", "v2 plain", "Private-MAC", QByteArray(40, '0'), KeyFileError::Corrupt);
        row("v3 MAC of version 2's length", "v3", "Private-MAC", QByteArray(40, '0'), KeyFileError::Corrupt);
        row("v2 MAC not hexadecimal", "v2 plain", "Private-MAC", QByteArray(40, 'g'), KeyFileError::Corrupt);
        row("no MAC", "v3", "Private-MAC", removed, KeyFileError::Corrupt);
        row("v3 plain as encrypted", "v3 plain", "Encryption", "aes256-cbc", KeyFileError::Corrupt);
        row("other cipher", "v2", "Encryption", "aes128-ctr", KeyFileError::UnsupportedCipher);
        row("version 1", "v2", "PuTTY-User-Key-File-2", removed, KeyFileError::UnsupportedKey);
        row("other key type", "v3 plain", "PuTTY-User-Key-File-3", "ssh-dss", KeyFileError::UnsupportedKey);
        row("header's key type differs", "v3 plain", "PuTTY-User-Key-File-3", "ssh-rsa", KeyFileError::Corrupt);
        row("more public lines than there are", "v3 plain", "Public-Lines", "3", KeyFileError::Corrupt);
        row("line count not a number", "v3 plain", "Private-Lines", "+1", KeyFileError::Corrupt);
        row("huge line count", "v3 plain", "Private-Lines", "999999999", KeyFileError::Corrupt);
        row("unknown key derivation", "v3", "Key-Derivation", "scrypt", KeyFileError::UnsupportedKdf);
        row("no key derivation", "v3", "Key-Derivation", removed, KeyFileError::Corrupt);
        row("no passes", "v3", "Argon2-Passes", "0", KeyFileError::Corrupt);
        row("no lanes", "v3", "Argon2-Parallelism", "0", KeyFileError::Corrupt);
        row("memory below two blocks per lane", "v3", "Argon2-Memory", "7", KeyFileError::Corrupt);
        row("short salt", "v3", "Argon2-Salt", "00112233", KeyFileError::Corrupt);
        row("salt not hexadecimal", "v3", "Argon2-Salt", "zz0f1ccbcb4e1b357c7e44c170801306", KeyFileError::Corrupt);
        // A hostile file: refused before anything is allocated or run.
        row("4 GiB of memory", "v3", "Argon2-Memory", "4194304", KeyFileError::UnsupportedKdf);
        row("a million passes", "v3", "Argon2-Passes", "1000000", KeyFileError::UnsupportedKdf);
        row("a thousand lanes", "v3", "Argon2-Parallelism", "1000", KeyFileError::UnsupportedKdf);
        row("memory past 32 bits", "v3", "Argon2-Memory", "4294967296", KeyFileError::Corrupt);
    }
    void refusesDamagedPpk()
    {
        if (!_havePuttygen)
            QSKIP("puttygen is not installed (Debian: putty-tools)");
        QFETCH(QString, base);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(KeyFileError::Kind, kind);
        const QByteArray original = readAll(_ppk.value(base));
        QVERIFY(!original.isEmpty());
        QVERIFY(!failureOf(original, passphrase));
        QByteArray file;
        if (header.startsWith("PuTTY-User-Key-File-") && value.isNull())
            file = QByteArray(original).replace(header, "PuTTY-User-Key-File-1");
        else if (header.startsWith("PuTTY-User-Key-File-"))
            file = header + ": " + value + original.mid(original.indexOf('\n'));
        else
            file = withHeader(original, header, value);
        QVERIFY(file != original);
        QCOMPARE(failureOf(file, passphrase), kind);
    }

    // Damage behind a MAC that matches (anyone can compute a plain file's):
    // the private part must still make the public key, and nothing may follow.
    void refusesInconsistentPpk_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("another key's private part") << QStringLiteral("other");
        QTest::newRow("seed's length") << QStringLiteral("seed");
        QTest::newRow("data after the private key") << QStringLiteral("trailing");
        QTest::newRow("data after the public key") << QStringLiteral("public trailing");
        QTest::newRow("no private part") << QStringLiteral("empty");
        QTest::newRow("RSA factors of another key") << QStringLiteral("rsa");
    }
    void refusesInconsistentPpk()
    {
        if (!_havePuttygen)
            QSKIP("puttygen is not installed (Debian: putty-tools)");
        QFETCH(QString, damage);
        const QByteArray original = readAll(_ppk.value(QStringLiteral("v3 plain")));
        const QByteArray type = "ssh-ed25519", comment = headerOf(original, "Comment");
        const QByteArray pub = blockOf(original, "Public"), priv = blockOf(original, "Private");
        // The file rebuilt unchanged reads: the helper makes what PuTTYgen makes.
        QVERIFY(!failureOf(plainV3(type, comment, pub, priv)));
        QByteArray file;
        if (damage == QLatin1String("other")) {
            file = plainV3(type, comment, pub, blockOf(readAll(_ppk.value(QStringLiteral("v3 plain other"))), "Private"));
        } else if (damage == QLatin1String("seed")) {
            file = plainV3(type, comment, pub, Writer().string(Reader(priv).string().first(31)).take());
        } else if (damage == QLatin1String("trailing")) {
            file = plainV3(type, comment, pub, priv + '\0');
        } else if (damage == QLatin1String("public trailing")) {
            file = plainV3(type, comment, pub + '\0', priv);
        } else if (damage == QLatin1String("empty")) {
            file = plainV3(type, comment, pub, QByteArray());
        } else if (damage == QLatin1String("rsa")) {
            const QByteArray rsa = readAll(_ppk.value(QStringLiteral("v3 plain rsa")));
            const QByteArray rsaOther = readAll(_ppk.value(QStringLiteral("v3 plain rsa other")));
            QVERIFY(!failureOf(rsa));
            file = plainV3("ssh-rsa", comment, blockOf(rsa, "Public"), blockOf(rsaOther, "Private"));
        }
        QCOMPARE(failureOf(file), KeyFileError::Corrupt);
    }

    // Every cut of a .ppk file is refused as damaged, before any derivation.
    void refusesTruncatedPpk_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("v3 encrypted") << QStringLiteral("v3");
        QTest::newRow("v2 plain") << QStringLiteral("v2 plain");
    }
    void refusesTruncatedPpk()
    {
        if (!_havePuttygen)
            QSKIP("puttygen is not installed (Debian: putty-tools)");
        QFETCH(QString, base);
        const QByteArray bytes = readAll(_ppk.value(base));
        QVERIFY(bytes.endsWith('\n'));
        for (qsizetype n = bytes.indexOf('\n'); n < bytes.size() - 1; n += 3)
            QCOMPARE(failureOf(bytes.left(n), passphrase), KeyFileError::Corrupt);
    }

    // The bounds on Argon2 hold at the file's own values, and just below them refuse.
    void ppkArgon2Limits()
    {
        if (!_havePuttygen)
            QSKIP("puttygen is not installed (Debian: putty-tools)");
        const QByteArray bytes = readAll(_ppk.value(QStringLiteral("v3")));
        const quint32 memory = headerOf(bytes, "Argon2-Memory").toUInt();
        const quint32 passes = headerOf(bytes, "Argon2-Passes").toUInt();
        const quint32 lanes = headerOf(bytes, "Argon2-Parallelism").toUInt();
        QVERIFY(memory >= 8 && passes >= 1 && lanes >= 1);
        const ssh::Argon2Limits exact{memory, quint64(memory) * passes, lanes};
        QVERIFY(!ppkFailureOf(bytes, passphrase, exact));
        ssh::Argon2Limits less = exact;
        less.maxMemoryKiB = memory - 1;
        QCOMPARE(ppkFailureOf(bytes, passphrase, less), KeyFileError::UnsupportedKdf);
        less = exact;
        less.maxWorkKiB = quint64(memory) * passes - 1;
        QCOMPARE(ppkFailureOf(bytes, passphrase, less), KeyFileError::UnsupportedKdf);
        less = exact;
        less.maxParallelism = lanes - 1;
        QCOMPARE(ppkFailureOf(bytes, passphrase, less), KeyFileError::UnsupportedKdf);
        // Refused before the passphrase is asked for.
        QCOMPARE(ppkFailureOf(bytes, QByteArray(), less), KeyFileError::UnsupportedKdf);
    }

    void tooOpen_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("tooOpen");
        QTest::newRow("0600") << 0600 << false;
        QTest::newRow("0400") << 0400 << false;
        QTest::newRow("0640") << 0640 << true;
        QTest::newRow("0604") << 0604 << true;
        QTest::newRow("0620") << 0620 << true;
        QTest::newRow("0644") << 0644 << true;
    }
    void tooOpen()
    {
#ifndef Q_OS_UNIX
        QSKIP("no Unix file modes here");
#endif
        QFETCH(int, mode);
        QFETCH(bool, tooOpen);
        const QString file = path(QStringLiteral("mode_%1").arg(mode, 0, 8));
        writeAll(file, "x");
        QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
        if (!(mode & 0200))
            perms = QFile::ReadOwner;
        if (mode & 040) perms |= QFile::ReadGroup;
        if (mode & 020) perms |= QFile::WriteGroup;
        if (mode & 004) perms |= QFile::ReadOther;
        QVERIFY(QFile::setPermissions(file, perms));
        QCOMPARE(ssh::keyFileTooOpen(file), tooOpen);
        QVERIFY(!ssh::keyFileTooOpen(path(QStringLiteral("no such file"))));
    }
};

QTEST_GUILESS_MAIN(TestPrivateKey)
#include "test_private_key.moc"
