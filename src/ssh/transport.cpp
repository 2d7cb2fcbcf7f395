#include "transport.h"

#include "base/errors.h"
#include "host_key.h"
#include "messages.h"
#include "random.h"
#include "wire.h"

#include <QPointer>
#include <openssl/crypto.h>
#include <QIODevice>

namespace ssh {

namespace {

constexpr qsizetype maxIdentificationLine = 10240;
// Output leaves in writes of at most this size, at once when that much is waiting.
constexpr qsizetype writeBlock = 128 * 1024;
constexpr qsizetype minRead = 16 * 1024;
// Output the server has not taken yet, held here (packets encoded or held
// over a key exchange). A batch keeps at most its write window (up to
// 4 MiB) of data unanswered, and what the server answers it has read, so
// with framing, keep-alives and answers to its requests this stays well
// under a few MiB; four times the window is a server that stopped reading.
constexpr qsizetype maxUnsentOutput = 16 * 1024 * 1024;
const QString closedByServer = QStringLiteral("Connection closed by the server");
} // namespace

QByteArray Transport::clientIdentification()
{
    return QByteArrayLiteral("SSH-2.0-Corvane_") + CORVANE_VERSION;
}

Transport::Transport(QIODevice *device, HostKeyCheck hostKeyCheck, quint64 rekeyLimit,
                     QObject *parent, DeviceControl control)
    : QObject(parent)
    , _device(device)
    , _control(std::move(control))
    , _hostKeyCheck(std::move(hostKeyCheck))
    , _rekeyLimit(rekeyLimit)
{
    _device->setParent(this);
    connect(_device, &QIODevice::readyRead, this, &Transport::onReadyRead);
    connect(_device, &QIODevice::bytesWritten, this, &Transport::flushOutput);
}

Transport::~Transport()
{
    if (!_closed) {
        _closed = true;
        abortDevice();
    }
}

void Transport::deviceEnded()
{
    fail(ConnectionEnd::ClosedByServer, closedByServer);
}

void Transport::deviceFailed()
{
    close(deviceFailure());
}

ConnectionEnd Transport::deviceFailure() const
{
    const QString reason = _control.failure ? _control.failure() : QString();
    if (reason.isEmpty())
        return {ConnectionEnd::ClosedByServer, closedByServer};
    return {ConnectionEnd::NetworkFailed, reason};
}

void Transport::abortDevice()
{
    if (_control.abort)
        _control.abort();
    else
        _device->close();
}

void Transport::start()
{
    writeRaw(clientIdentification() + "\r\n");
    startKex();
    // Bytes may already be waiting (a fast server, or a test peer).
    if (_device->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &Transport::onReadyRead, Qt::QueuedConnection);
}

void Transport::writeRaw(const QByteArray &bytes)
{
    if (_closed || _outputFull)
        return;
    _out.append(bytes);
    _bytesSinceKex += bytes.size();
    queueOutput();
}

void Transport::sendNow(std::span<const QByteArrayView> payload)
{
    if (_closed || _outputFull)
        return;
    const qsizetype before = _out.size();
    _encoder.encode(payload, _out);
    _bytesSinceKex += _out.size() - before;
    queueOutput();
}

// A server that stops reading while it keeps us answering (its requests,
// its channel requests) would otherwise grow our output without end. It is
// taken as a server that stopped answering; the connection ends from the
// event loop, as send() never calls back into the layers above.
bool Transport::checkOutputRoom()
{
    if (_outputFull)
        return false;
    if (_out.size() - _outStart + _heldBytes <= maxUnsentOutput)
        return true;
    _outputFull = true;
    _out.clear();
    _outStart = 0;
    _held.clear();
    _heldBytes = 0;
    QMetaObject::invokeMethod(this, [this] {
        close({ConnectionEnd::StoppedAnswering, QStringLiteral("The server stopped reading what we send")});
    }, Qt::QueuedConnection);
    return false;
}

// What one event-loop turn produces leaves in one large write; a full block
// goes at once.
void Transport::queueOutput()
{
    if (!checkOutputRoom())
        return;
    if (_out.size() - _outStart >= writeBlock) {
        flushOutput();
        return;
    }
    if (!_flushQueued) {
        _flushQueued = true;
        QMetaObject::invokeMethod(this, [this] {
            _flushQueued = false;
            flushOutput();
        }, Qt::QueuedConnection);
    }
}

void Transport::flushOutput()
{
    if (_closed || _deviceGone || writePending())
        return;
    // The connection ends from the event loop: send() never calls back into
    // the layers above.
    _deviceGone = true;
    QMetaObject::invokeMethod(this, [this] { close(deviceFailure()); }, Qt::QueuedConnection);
}

// The socket is unbuffered: a write goes straight to the system, and only
// what the system does not take yet is copied into the socket's own buffer.
// So it gets one block at a time (with the few packets queued behind it,
// rather than a second write of a few hundred bytes), and only once that
// buffer is empty; its bytesWritten signal brings us back.
bool Transport::writePending()
{
    while (_outStart < _out.size() && _device->bytesToWrite() == 0) {
        const qint64 left = _out.size() - _outStart;
        const qint64 n = left < 2 * writeBlock ? left : writeBlock;
        if (_device->write(_out.constData() + _outStart, n) != n)
            return false;
        _outStart += n;
    }
    if (_outStart == _out.size()) {
        _out.resize(0);
        _outStart = 0;
    } else if (_outStart > writeBlock && _outStart > _out.size() / 2) {
        _out.remove(0, _outStart);
        _outStart = 0;
    }
    return true;
}

void Transport::send(QByteArray payload)
{
    const QByteArrayView view(payload);
    send(std::span(&view, 1));
}

void Transport::send(std::span<const QByteArrayView> payload)
{
    if (_closed)
        return;
    if (_outputFull)
        return;
    if (_kexInProgress || !_firstKexDone) {
        QByteArray joined;
        for (QByteArrayView part : payload)
            joined.append(part);
        _heldBytes += joined.size();
        _held.append(std::move(joined));
        checkOutputRoom();
        return;
    }
    sendNow(payload);
    maybeRekey();
}

void Transport::maybeRekey()
{
    if (!_closed && _firstKexDone && !_kexInProgress && _bytesSinceKex >= _rekeyLimit)
        startKex();
}

void Transport::close(const ConnectionEnd &end)
{
    if (_closed)
        return;
    _closed = true;
    _end = end;
    // What is already queued (a last word to the server) goes if it can.
    if (!_deviceGone)
        writePending();
    abortDevice();
    Q_EMIT closed();
}

void Transport::fail(ConnectionEnd::Kind kind, const QString &detail)
{
    close({kind, detail});
}

void Transport::onReadyRead()
{
    if (_closed)
        return;
    QPointer<Transport> self(this);
    // Unbuffered: read what the system holds, straight into the packet
    // decoder once the identification is in. The end of the stream shows
    // here as a failed read, not as a signal.
    const qint64 want = std::max<qint64>(_device->bytesAvailable(), minRead);
    qint64 n;
    if (_haveServerId) {
        n = _device->read(_decoder.reserve(want), want);
        _decoder.commit(n);
    } else {
        const qsizetype used = _lineBuffer.size();
        _lineBuffer.resize(used + want);
        n = _device->read(_lineBuffer.data() + used, want);
        _lineBuffer.resize(used + std::max<qint64>(n, 0));
    }
    if (n < 0) {
        _deviceGone = true;
        close(deviceFailure());
        return;
    }
    if (n == 0)
        return;
    _bytesSinceKex += quint64(n);
    try {
        if (!_haveServerId) {
            if (!readIdentification())
                return;
            _decoder.feed(_lineBuffer);
            _lineBuffer.clear();
        }
        while (self && !_closed) {
            std::optional<QByteArray> payload = _decoder.next();
            if (!payload)
                break;
            handlePacket(*payload);
        }
        if (self)
            maybeRekey();
    } catch (const Error &e) {
        if (self)
            fail(ConnectionEnd::ProtocolBroken, e.message());
    }
}

// The server's first line is its identification (RFC 4253 section 4.2).
bool Transport::readIdentification()
{
    const qsizetype newline = _lineBuffer.indexOf('\n');
    if (newline < 0) {
        if (_lineBuffer.size() > maxIdentificationLine)
            fail(ConnectionEnd::NotSsh, QStringLiteral("Server identification line too long"));
        return false;
    }
    if (newline > maxIdentificationLine) {
        fail(ConnectionEnd::NotSsh, QStringLiteral("Server identification line too long"));
        return false;
    }
    QByteArray line = _lineBuffer.left(newline);
    if (line.endsWith('\r'))
        line.chop(1);
    _lineBuffer.remove(0, newline + 1);
    if (!line.startsWith("SSH-2.0-") && !line.startsWith("SSH-1.99-")) {
        writeRaw("Protocol mismatch\r\n");
        fail(ConnectionEnd::NotSsh, QStringLiteral("Protocol mismatch"));
        return false;
    }
    _serverId = line;
    _haveServerId = true;
    return true;
}

void Transport::startKex()
{
    _ourKexInit = buildKexInit(randomBytes(16), !_firstKexDone, _preferredHostKey, _askForExtensions);
    _kexInProgress = true;
    _newKeysSent = false;
    _newKeysReceived = false;
    _haveNextIn = false;
    _peerKexInit.clear();
    sendNow(_ourKexInit);
}

void Transport::handlePacket(const QByteArray &payload)
{
    if (payload.isEmpty())
        throw ProtocolError(QStringLiteral("empty packet"));
    const quint8 type = quint8(payload[0]);
    const bool initialStrict = _strict && !_firstKexDone;

    switch (type) {
    case msg::Disconnect: {
        Reader r(payload);
        r.byte();
        const quint32 code = r.uint32();
        const QString text = QString::fromUtf8(r.string());
        _disconnectReason = code;
        fail(ConnectionEnd::DisconnectedByServer, QStringLiteral("Disconnected by the server (%1): %2").arg(code).arg(text));
        return;
    }
    case msg::KexInit:
        onPeerKexInit(payload);
        return;
    case msg::NewKeys:
        onNewKeys();
        return;
    default:
        break;
    }

    if (type >= msg::KexFirst && type <= msg::KexLast) {
        onKexMessage(payload);
        return;
    }
    // Strict KEX: nothing else may arrive during the initial exchange.
    if (initialStrict)
        throw ProtocolError(QStringLiteral("unexpected message during key exchange"));
    if (type == msg::Ignore || type == msg::Debug || type == msg::Unimplemented)
        return;
    if (!_firstKexDone)
        throw ProtocolError(QStringLiteral("unexpected message before key exchange"));
    if (type == msg::ExtInfo) {
        onExtInfo(payload);
        return;
    }
    Q_EMIT messageReceived(payload);
}

// Only server-sig-algs matters to us; the others are read past.
void Transport::onExtInfo(const QByteArray &payload)
{
    Reader r(payload);
    r.byte();
    const quint32 count = r.uint32();
    for (quint32 i = 0; i < count; ++i) {
        const QByteArray name = r.string().toByteArray();
        const QByteArrayView value = r.string();
        if (name == "server-sig-algs")
            _serverSigAlgs = value.toByteArray().split(',');
    }
}

void Transport::onPeerKexInit(const QByteArray &payload)
{
    if (!_peerKexInit.isEmpty())
        throw ProtocolError(QStringLiteral("unexpected KEXINIT"));
    const bool first = !_firstKexDone;
    // The server may start a re-exchange; answer with ours.
    if (!_kexInProgress)
        startKex();
    _peerKexInit = payload;
    const KexInitLists theirs = parseKexInit(payload);

    if (first) {
        _strict = offersStrictKex(theirs);
        // Strict KEX requires the server's KEXINIT to be its very first packet.
        if (_strict && _decoder.sequence() != 1)
            throw ProtocolError(QStringLiteral("KEXINIT was not the first packet"));
    }
    _algorithms = negotiate(parseKexInit(_ourKexInit), theirs);
    _ignoreNextKexPacket = wrongGuessFollows(theirs, _algorithms);

    _kexMethod = findKex(_algorithms.kex);
    KexInputs inputs{clientIdentification(), _serverId, _ourKexInit, _peerKexInit};
    _kex = _kexMethod->create(inputs);
    sendNow(_kex->start());
}

void Transport::onKexMessage(const QByteArray &payload)
{
    if (!_kex)
        throw ProtocolError(QStringLiteral("unexpected key exchange message"));
    if (_ignoreNextKexPacket) {
        _ignoreNextKexPacket = false;
        return;
    }
    auto step = _kex->handle(payload);
    if (auto *next = std::get_if<QByteArray>(&step)) {
        sendNow(*next);
        return;
    }
    onKexResult(std::get<KexResult>(step));
}

void Transport::onKexResult(const KexResult &result)
{
    _kex.reset();
    verifyHostKeySignature(_algorithms.hostKey, result.hostKeyBlob, result.signature,
                           result.exchangeHash);
    if (!_firstKexDone) {
        const QString keyType = QString::fromLatin1(_algorithms.hostKey);
        const QString shown = fingerprint(result.hostKeyBlob);
        _hostKeyRefusal = _hostKeyCheck ? _hostKeyCheck(keyType, shown)
                                        : HostKeyRefused(QString(), QString(), keyType, shown);
        if (_hostKeyRefusal) {
            close(_hostKeyRefusal->end);
            return;
        }
        _hostKeyFingerprint = shown;
        _sessionId = result.exchangeHash;
    }
    _sharedSecret = result.sharedSecret;
    _exchangeHash = result.exchangeHash;

    _nextIn = makeKeys(_algorithms.cipherIn, _algorithms.macIn, 'B', 'D', 'F', false);
    _haveNextIn = true;
    DirectionKeys out = makeKeys(_algorithms.cipherOut, _algorithms.macOut, 'A', 'C', 'E', true);

    sendNow(QByteArray(1, char(msg::NewKeys)));
    _encoder.setKeys(std::move(out));
    if (_strict)
        _encoder.resetSequence();
    _newKeysSent = true;
    _kexInProgress = false;
    _bytesSinceKex = 0;

    // What the layers above sent meanwhile goes out now, in order, under the new keys.
    if (_firstKexDone) {
        const QList<QByteArray> held = std::exchange(_held, {});
        _heldBytes = 0;
        for (const QByteArray &p : held)
            sendNow(p);
    }
    if (_newKeysReceived)
        onNewKeys();
}

void Transport::onNewKeys()
{
    if (!_newKeysReceived) {
        if (!_haveNextIn)
            throw ProtocolError(QStringLiteral("unexpected NEWKEYS"));
        _decoder.setKeys(std::move(_nextIn));
        _haveNextIn = false;
        if (_strict)
            _decoder.resetSequence();
        _newKeysReceived = true;
    }
    if (!_newKeysSent)
        return;

    // Both directions switched: the exchange is over.
    ++_keyExchanges;
    _newKeysSent = false;
    _newKeysReceived = false;
    _peerKexInit.clear();
    OPENSSL_cleanse(_sharedSecret.data(), size_t(_sharedSecret.size()));
    _sharedSecret.clear();
    if (!_firstKexDone) {
        _firstKexDone = true;
        const QList<QByteArray> held = std::exchange(_held, {});
        _heldBytes = 0;
        for (const QByteArray &p : held)
            sendNow(p);
        Q_EMIT ready();
    }
}

DirectionKeys Transport::makeKeys(const QByteArray &cipherName, const QByteArray &macName,
                                  char ivLetter, char keyLetter, char macLetter, bool encrypt) const
{
    const CipherMethod *cipher = findCipher(cipherName);
    const MacMethod *mac = findMac(macName);
    const EVP_MD *hash = _kexMethod->hash();
    DirectionKeys keys;
    QByteArray iv = deriveKey(hash, _sharedSecret, _exchangeHash, ivLetter, _sessionId, cipher->ivSize);
    QByteArray key = deriveKey(hash, _sharedSecret, _exchangeHash, keyLetter, _sessionId, cipher->keySize);
    QByteArray macKey = deriveKey(hash, _sharedSecret, _exchangeHash, macLetter, _sessionId, mac->keySize);
    keys.cipher = cipher->create(key, iv, encrypt);
    keys.blockSize = cipher->blockSize;
    keys.mac = mac->create(macKey);
    keys.encryptThenMac = mac->encryptThenMac;
    // The contexts hold their own copies; ours go now.
    for (QByteArray *secret : {&iv, &key, &macKey})
        OPENSSL_cleanse(secret->data(), size_t(secret->size()));
    return keys;
}

} // namespace ssh
