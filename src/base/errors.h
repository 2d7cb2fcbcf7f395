#pragma once

#include <QString>
#include <exception>
#include <string>

// Every failure of the program is one of these. The kinds follow how a caller
// reacts: the connection (try again later), authentication (check the
// profile), the peer's protocol, an SFTP status, a local file, the secure
// store. drop/user_message.h turns any of them into the sentence the user reads.
class Error : public std::exception {
public:
    explicit Error(const QString &message) : _message(message), _what(message.toStdString()) {}
    QString message() const { return _message; }
    const char *what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

// The connection could not be opened, or it ended under an operation.
class ConnectionError : public Error {
public:
    using Error::Error;
};

// The TCP connect failed; the text is the short socket message.
class SocketError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The connection ended (or was closed) under an operation that was waiting on it.
class ConnectionClosed : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The server refused to open a channel.
class ChannelOpenError : public ConnectionError {
public:
    ChannelOpenError(quint32 reasonCode, const QString &description)
        : ConnectionError(QStringLiteral("Channel open failed (reason %1): %2").arg(reasonCode).arg(description))
        , reasonCode(reasonCode)
    {
    }
    quint32 reasonCode;
};

// The login did not succeed.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// Every authentication method tried was refused.
class AuthenticationRejected : public AuthenticationError {
public:
    using AuthenticationError::AuthenticationError;
};

// The connection ended before authentication completed, for whatever reason.
class AuthenticationAborted : public AuthenticationError {
public:
    using AuthenticationError::AuthenticationError;
};

// The peer broke the protocol: malformed or unexpected data, a bad MAC or signature.
class ProtocolError : public Error {
public:
    explicit ProtocolError(const QString &message) : Error(QStringLiteral("Protocol error: ") + message) {}

protected:
    struct Prefixed {};
    ProtocolError(Prefixed, const QString &message) : Error(message) {}
};

// The SFTP server sent a reply of the wrong kind, a wrong protocol version, a
// malformed packet.
class SftpProtocolError : public ProtocolError {
public:
    explicit SftpProtocolError(const QString &message)
        : ProtocolError(Prefixed{}, QStringLiteral("SFTP protocol error: ") + message) {}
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

// A folder the batch needs is not there and could not be made; path is that folder.
class RemoteFolderError : public SftpStatusError {
public:
    using SftpStatusError::SftpStatusError;
};

// The server's disk had no room for a file (it said so through
// statvfs@openssh.com); path is that file.
class RemoteDiskFull : public SftpStatusError {
public:
    using SftpStatusError::SftpStatusError;
};

// A local file could not be read, or changed while it was read; the text is
// the system's description or says what changed.
class LocalFileError : public Error {
public:
    explicit LocalFileError(const QString &message, const QString &file = {}) : Error(message), file(file) {}
    QString file; // the local file's name, when the text does not say it
};

// A failure of the secure store, carrying the store's own message.
class SecureStoreError : public Error {
public:
    using Error::Error;
};
