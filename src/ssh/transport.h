#pragma once

#include "kex.h"
#include "kex_negotiation.h"
#include "packet_codec.h"
#include "packet_connection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;

namespace ssh {

// Decides about the server's host key, by algorithm name and "SHA256:..."
// fingerprint: nothing to accept it, or the refusal, naming the key expected.
using HostKeyCheck = std::function<std::optional<HostKeyRefused>(const QString &algorithm, const QString &fingerprint)>;

// What the transport cannot learn from a plain QIODevice; the owner of a
// socket fills it in.
struct DeviceControl {
    // Why a read or write was refused; unset or empty: the peer ended the stream.
    std::function<QString()> failure;
    // Ends the device at once, after handing over what it can. Unset: close().
    std::function<void()> abort;
};

// The transport layer (RFC 4253) on an open, unbuffered byte device:
// identification, key exchange and re-exchange, NEWKEYS, strict KEX. Hands
// every message of the layers above to messageReceived, holding outgoing
// ones during a key exchange.
class Transport : public QObject, public PacketConnection {
    Q_OBJECT
    friend struct TestAccess;
public:
    // Takes the device over. Its readyRead brings the bytes in; a failed
    // read is the end of the stream.
    Transport(QIODevice *device, HostKeyCheck hostKeyCheck, quint64 rekeyLimit,
              QObject *parent = nullptr, DeviceControl control = {});

    // The host-key algorithm to offer first; set before start().
    void setPreferredHostKeyAlgorithm(QByteArray name) { _preferredHostKey = std::move(name); }
    // Asks the server for its extensions (RFC 8308, "ext-info-c" in the first
    // KEXINIT); set before start(). Only logins with a key need them.
    void setAskForExtensions(bool ask) { _askForExtensions = ask; }
    ~Transport() override;

    // Sends our identification and KEXINIT at once.
    void start();
    // Sends a message of a layer above; held while a key exchange runs.
    void send(QByteArray payload) override;
    void send(std::span<const QByteArrayView> payload) override;
    // Ends the connection at once, without DISCONNECT. Idempotent.
    void close(const ConnectionEnd &end) override;
    void close() { close({ConnectionEnd::ClosedHere, QStringLiteral("Connection closed")}); }
    // The device's owner reports its end: the peer went, or the device failed.
    void deviceEnded();
    void deviceFailed();

    bool isOpen() const override { return !_closed; }
    const ConnectionEnd &end() const override { return _end; }
    // The fingerprint of the host key accepted in the first key exchange.
    const QString &hostKeyFingerprint() const { return _hostKeyFingerprint; }
    // The reason code of the server's DISCONNECT, when one ended the connection.
    const std::optional<quint32> &disconnectReason() const { return _disconnectReason; }
    // Set when the connection ended because the host key was refused.
    const std::optional<HostKeyRefused> &hostKeyRefusal() const { return _hostKeyRefusal; }
    // The exchange hash of the first key exchange (RFC 4253 section 7.2).
    const QByteArray &sessionId() const { return _sessionId; }
    // The signature algorithms the server accepts for user keys, where its
    // EXT_INFO named them ("server-sig-algs").
    const std::optional<QList<QByteArray>> &serverSignatureAlgorithms() const { return _serverSigAlgs; }
    const Algorithms &algorithms() const { return _algorithms; }

Q_SIGNALS:
    // The first key exchange has completed both ways.
    void ready();
    void messageReceived(const QByteArray &payload);
    // The connection has ended, from either side; end() says why.
    void closed();

private:
    static QByteArray clientIdentification();

    void onReadyRead();
    bool readIdentification();
    void handlePacket(const QByteArray &payload);
    void startKex();
    void onPeerKexInit(const QByteArray &payload);
    void onKexMessage(const QByteArray &payload);
    void onKexResult(const KexResult &result);
    void onNewKeys();
    void onExtInfo(const QByteArray &payload);
    void sendNow(std::span<const QByteArrayView> payload);
    void sendNow(QByteArrayView payload) { sendNow(std::span(&payload, 1)); }
    void writeRaw(const QByteArray &bytes);
    void queueOutput();
    // False once more is waiting than a server that reads lets pile up; the connection then ends.
    bool checkOutputRoom();
    void flushOutput();
    bool writePending();
    ConnectionEnd deviceFailure() const;
    void abortDevice();
    void fail(ConnectionEnd::Kind kind, const QString &detail);
    void maybeRekey();
    DirectionKeys makeKeys(const QByteArray &cipher, const QByteArray &mac, char ivLetter,
                           char keyLetter, char macLetter, bool encrypt) const;

    QIODevice *_device;
    DeviceControl _control;
    HostKeyCheck _hostKeyCheck;
    QByteArray _preferredHostKey;
    bool _askForExtensions = false;
    std::optional<QList<QByteArray>> _serverSigAlgs;
    quint64 _rekeyLimit;

    PacketEncoder _encoder;
    PacketDecoder _decoder;
    QByteArray _lineBuffer;
    bool _haveServerId = false;
    QByteArray _serverId;

    bool _closed = false;
    ConnectionEnd _end;
    std::optional<HostKeyRefused> _hostKeyRefusal;
    std::optional<quint32> _disconnectReason;
    QString _hostKeyFingerprint;

    // Key exchange in progress.
    bool _kexInProgress = false; // from our KEXINIT until our NEWKEYS
    bool _newKeysSent = false;
    bool _newKeysReceived = false;
    bool _ignoreNextKexPacket = false;
    QByteArray _ourKexInit;
    QByteArray _peerKexInit;
    std::unique_ptr<KeyExchange> _kex;
    const KexMethod *_kexMethod = nullptr;
    DirectionKeys _nextIn;
    bool _haveNextIn = false;
    QByteArray _sharedSecret;
    QByteArray _exchangeHash;

    Algorithms _algorithms;
    QByteArray _sessionId;
    bool _firstKexDone = false;
    bool _strict = false;
    QList<QByteArray> _held;
    qsizetype _heldBytes = 0;
    bool _outputFull = false; // too much was waiting: nothing more is sent
    // Encoded packets not yet handed to the socket, from _outStart on.
    QByteArray _out;
    qsizetype _outStart = 0;
    bool _flushQueued = false;
    bool _deviceGone = false; // a read or write failed: nothing more goes to it
    quint64 _bytesSinceKex = 0;
    int _keyExchanges = 0;
};

} // namespace ssh
