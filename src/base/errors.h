#pragma once

#include <QString>
#include <stdexcept>

// Failure kinds of the SSH layer; callers catch by type.
namespace ssh {

class Error : public std::runtime_error {
public:
    explicit Error(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// The peer broke the protocol: malformed or unexpected data, a bad MAC or signature.
class ProtocolError : public Error {
public:
    explicit ProtocolError(const QString &message) : Error(QStringLiteral("Protocol error: ") + message) {}
};

// The TCP connect failed; the text is the short socket message.
class SocketError : public Error {
public:
    using Error::Error;
};

// Every authentication method tried was refused.
class AuthenticationRejected : public Error {
public:
    using Error::Error;
};

// The connection ended before authentication completed, for whatever reason.
class AuthenticationAborted : public Error {
public:
    using Error::Error;
};

// The server refused to open a channel.
class ChannelOpenError : public Error {
public:
    ChannelOpenError(quint32 reasonCode, const QString &description)
        : Error(QStringLiteral("Channel open failed (reason %1): %2").arg(reasonCode).arg(description))
        , reasonCode(reasonCode)
    {
    }
    quint32 reasonCode;
};

// The connection ended (or was closed) under an operation that was waiting on it.
class ConnectionClosed : public Error {
public:
    using Error::Error;
};

} // namespace ssh
