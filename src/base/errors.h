#pragma once

#include <QList>
#include <QString>
#include <exception>
#include <optional>
#include <string>

// Every failure of the program is one of these. The kinds follow how a caller
// reacts: the connection (try again later), authentication (check the
// profile), the peer's protocol, an SFTP status, a local file
// (drop/local_file.h), the secure store. Each carries what happened as data;
// message() is a short technical description, never shown as it stands:
// messages/user_message.h turns any of them into the sentences the user reads.
class Error : public std::exception {
public:
    explicit Error(const QString &message) : _message(message), _what(message.toStdString()) {}
    QString message() const { return _message; }
    const char *what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// Why a connection ended, from either side.
struct ConnectionEnd {
    enum Kind {
        ClosedHere,          // this program closed it
        ClosedByServer,      // the server closed the TCP connection
        NetworkFailed,       // the system reported a failure (a reset, a lost route)
        StoppedAnswering,    // the server went silent beyond the time allowed
        HandshakeTimedOut,   // no complete SSH handshake within the time allowed
        NotSsh,              // what came first was not an SSH identification
        ProtocolBroken,      // malformed or unexpected data, a bad MAC or signature
        DisconnectedByServer,// the server said why in a DISCONNECT
        HostKeyRefused,      // the server's key is not the one remembered
        PasswordChangeAsked, // the server wants a new password first
    };
    Kind kind = ClosedHere;
    QString detail; // the system's, the server's or our own technical words
};

// The connection could not be opened, or it ended under an operation.
class ConnectionError : public Error {
public:
    using Error::Error;
};

// The TCP connect failed; the text is the short socket message.
class SocketError : public ConnectionError {
public:
    enum Kind { Refused, HostNotFound, TimedOut, Unreachable, InvalidPort, Other };
    explicit SocketError(const QString &socketMessage, Kind kind = Other)
        : ConnectionError(socketMessage), kind(kind) {}
    Kind kind;
};

// The connection ended (or was closed) under an operation that was waiting on it.
class ConnectionClosed : public ConnectionError {
public:
    explicit ConnectionClosed(ConnectionEnd end) : ConnectionError(end.detail), end(std::move(end)) {}
    ConnectionEnd end;
};

// The connection ended while a channel was being opened.
class ClosedBeforeChannel : public ConnectionClosed {
public:
    explicit ClosedBeforeChannel(ConnectionEnd end)
        : ConnectionClosed({end.kind, QStringLiteral("Connection closed while waiting for the channel")}) {}
};

// The server refused to open a channel.
class ChannelOpenError : public ConnectionError {
public:
    ChannelOpenError(quint32 reasonCode, const QString &description)
        : ConnectionError(QStringLiteral("Channel open failed (reason %1): %2").arg(reasonCode).arg(description))
        , reasonCode(reasonCode)
        , description(description)
    {
    }
    quint32 reasonCode;
    QString description;
};

// The login did not succeed.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// A key the server refused at login.
struct RefusedLoginKey {
    QString type;        // "ssh-ed25519", "ssh-rsa", ...
    QString fingerprint; // "SHA256:…"
    bool fromAgent = false;
};

// Every authentication method tried was refused.
class AuthenticationRejected : public AuthenticationError {
public:
    using AuthenticationError::AuthenticationError;
    QList<RefusedLoginKey> refusedKeys; // in the order offered
    bool passwordRefused = false;
    // Nothing more was tried here so as not to reach the server's limit of
    // attempts (OpenSSH's MaxAuthTries): the keys not yet offered, and
    // whether the password is still to be tried. A new connection may go on.
    qsizetype keysLeft = 0;
    bool passwordLeft = false;
};

// The connection ended before authentication completed, for whatever reason.
class AuthenticationAborted : public AuthenticationError {
public:
    explicit AuthenticationAborted(ConnectionEnd end)
        : AuthenticationError(QStringLiteral("Authentication aborted: ") + end.detail), end(std::move(end)) {}
    ConnectionEnd end;
};

// The server presented another host key than the one it was to show; the
// connection ended before anything was sent after the key exchange.
// Keys are "SHA256:…" fingerprints with their algorithm names.
class HostKeyRefused : public AuthenticationAborted {
public:
    HostKeyRefused(QString expectedAlgorithm, QString expectedFingerprint, QString presentedAlgorithm,
                   QString presentedFingerprint)
        : AuthenticationAborted({ConnectionEnd::HostKeyRefused, QStringLiteral("Host key refused")})
        , expectedAlgorithm(std::move(expectedAlgorithm))
        , expectedFingerprint(std::move(expectedFingerprint))
        , presentedAlgorithm(std::move(presentedAlgorithm))
        , presentedFingerprint(std::move(presentedFingerprint))
    {
    }
    QString expectedAlgorithm; // empty for a key remembered before algorithms were
    QString expectedFingerprint;
    QString presentedAlgorithm;
    QString presentedFingerprint;
};

// The peer broke the protocol: malformed or unexpected data, a bad MAC or signature.
class ProtocolError : public Error {
public:
    explicit ProtocolError(const QString &message) : Error(QStringLiteral("Protocol error: ") + message), detail(message) {}
    QString detail;

protected:
    struct Prefixed {};
    ProtocolError(Prefixed, const QString &message, const QString &detail) : Error(message), detail(detail) {}
};

// The SFTP server sent a reply of the wrong kind, a wrong protocol version, a
// malformed packet.
class SftpProtocolError : public ProtocolError {
public:
    explicit SftpProtocolError(const QString &message)
        : ProtocolError(Prefixed{}, QStringLiteral("SFTP protocol error: ") + message, message) {}
};

// The SFTP subsystem never started: the server refused it, or did not answer
// with its VERSION in time.
class SftpNotStarted : public SftpProtocolError {
public:
    SftpNotStarted(bool refused, const QString &message) : SftpProtocolError(message), refused(refused) {}
    bool refused;
};

// The SFTP server answered with a status other than OK or EOF, or with a
// status where a handle was due.
class SftpStatusError : public Error {
public:
    SftpStatusError(quint32 code, const QString &serverMessage, const QString &path = {})
        : Error(QStringLiteral("SFTP error: %1(code %2)").arg(serverMessage).arg(code))
        , code(code)
        , serverMessage(serverMessage)
        , path(path)
    {
    }
    quint32 code;
    QString serverMessage;
    QString path; // the remote file or folder concerned, when known
};

// A folder the batch needs is not there and could not be made; path is that
// folder. reason: why, where the name is there already.
class RemoteFolderError : public SftpStatusError {
public:
    enum Reason {
        NotMade,          // nothing holds the name: the server's code says why
        NotAFolder,       // a file (or anything but a folder or a link) holds the name
        LinkNotToAFolder, // a symbolic link that leads to something else, or nowhere
    };
    RemoteFolderError(quint32 code, const QString &serverMessage, const QString &path, Reason reason = NotMade)
        : SftpStatusError(code, serverMessage, path), reason(reason) {}
    Reason reason;
};

// The server's disk had no room for a file (it said so through
// statvfs@openssh.com); path is that file.
class RemoteDiskFull : public SftpStatusError {
public:
    using SftpStatusError::SftpStatusError;
};

// The server answered a publish (and the WRITEs before it) with OK, but the
// final name, looked at right after, does not show the file: nothing there,
// or not the bytes sent. Nothing is removed. path: the final name;
// temporaryPath: the temporary file, still there when temporaryLeft.
class RemoteFileNotStored : public Error {
public:
    RemoteFileNotStored(const QString &path, const QString &temporaryPath, qint64 sentSize,
                        std::optional<qint64> foundSize, bool temporaryLeft)
        : Error(QStringLiteral("The server said it stored %1, but it is not there as sent").arg(path))
        , path(path)
        , temporaryPath(temporaryPath)
        , sentSize(sentSize)
        , foundSize(foundSize)
        , temporaryLeft(temporaryLeft)
    {
    }
    QString path;
    QString temporaryPath;
    qint64 sentSize;
    std::optional<qint64> foundSize; // nothing when the name is not there
    bool temporaryLeft;
};

// A failure of the secure store. backendText: the store's own words, when it gave any.
// Locked, Refused and NoService say the store never answered: what it holds
// is unknown, not gone.
class SecureStoreError : public Error {
public:
    enum Kind {
        Unavailable,   // the store failed otherwise
        EncryptFailed,
        DecryptFailed,
        Damaged,
        FileFailed,
        Locked,        // the keyring is locked and could not be asked to unlock
        Refused,       // the unlock prompt was dismissed
        NoService,     // no keyring service on the desktop's session bus
    };
    explicit SecureStoreError(const QString &backendText) : SecureStoreError(Unavailable, backendText) {}
    explicit SecureStoreError(Kind kind, const QString &backendText = {})
        : Error(backendText.isEmpty() ? QStringLiteral("Secure store failure") : backendText)
        , kind(kind)
        , backendText(backendText)
    {
    }
    Kind kind;
    QString backendText;
};

// A profile could not be saved whole. What the store holds now: what it held
// (nothing was written), the profile it had (put back), no profile (there was
// none, or the old one could not be put back), or a mix to be saved again.
class ProfileNotSaved : public Error {
public:
    enum Left { Untouched, Previous, Nothing, NotPutBack, Mixed };
    ProfileNotSaved(SecureStoreError cause, Left left)
        : Error(cause.message()), cause(std::move(cause)), left(left) {}
    SecureStoreError cause;
    Left left;
};

// The failure inside an exception pointer, as the kind asked for, or nothing.
template <class E>
std::optional<E> failureAs(const std::exception_ptr &failure)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}
