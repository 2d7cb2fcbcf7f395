#pragma once

#include "drop/drop_service.h"
#include "messages/user_message.h"
#include "ui/file_picker.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QObject>
#include <QTest>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// The session refused because the server showed `presented` where
// `remembered` was kept, as the service reports it.
inline SftpConnectionException hostKeyRefusal(const RememberedHostKey &remembered, const RememberedHostKey &presented,
                                              const QString &host = QStringLiteral("vps.example.org"), qint64 port = 2222)
{
    const auto refused = std::make_exception_ptr(
        HostKeyRefused(remembered.algorithm, remembered.fingerprint, presented.algorithm, presented.fingerprint));
    return SftpConnectionException(refused, OpeningStep::LoggingIn, host, port);
}

// The session could not open on the profile's server, for `cause`.
template <class E>
SftpConnectionException openingFailure(const E &cause, const QString &host = QStringLiteral("vps.example.org"),
                                       qint64 port = 2222)
{
    return SftpConnectionException(std::make_exception_ptr(cause), OpeningStep::LoggingIn, host, port);
}

// A login refused with nothing but the password tried: "Usuario o contraseña incorrectos".
inline SftpConnectionException passwordRefusal()
{
    return openingFailure(AuthenticationRejected(QStringLiteral("Permission denied")));
}

// "No se pudo conectar a vps.example.org:2222 (Connection refused)" and why.
inline SftpConnectionException connectionRefusal()
{
    return openingFailure(SocketError(QStringLiteral("Connection refused"), SocketError::Refused));
}

// Lets the event loop deliver what is pending (queued resumptions, zero timers).
inline void settle()
{
    QTest::qWait(5);
}

// Opens once, when the test decides; waiters resume on the event loop.
class Latch : public QObject {
    Q_OBJECT
public:
    void open()
    {
        _open = true;
        Q_EMIT opened();
    }
    bool isOpen() const { return _open; }
    QCoro::Task<void> wait()
    {
        if (!_open)
            co_await qCoro(this, &Latch::opened);
    }

Q_SIGNALS:
    void opened();

private:
    bool _open = false;
};

// One call to a fake, suspended until the test ends it with a result or a failure.
template<typename T>
class PendingCall {
public:
    void succeed(T value)
    {
        _value = std::move(value);
        _latch.open();
        settle();
    }
    void fail(std::exception_ptr error)
    {
        _error = std::move(error);
        _latch.open();
        settle();
    }
    template<typename E>
    void fail(E error)
    {
        fail(std::make_exception_ptr(std::move(error)));
    }
    bool ended() const { return _latch.isOpen(); }

    QCoro::Task<T> result()
    {
        co_await _latch.wait();
        if (_error)
            std::rethrow_exception(_error);
        co_return *_value;
    }

private:
    Latch _latch;
    std::optional<T> _value;
    std::exception_ptr _error;
};

struct UploadCall {
    QStringList files;
    QString note;
    UploadProgress progress;
    UploadLanded landed;
    UploadReconnecting reconnecting;
    PendingCall<QList<UploadedFile>> outcome;
};

// Fails every call still waiting, so no suspended coroutine outlives the test.
template<typename Calls>
void endWaiting(Calls &calls, const char *why)
{
    for (auto &call : calls) {
        if (!call->ended())
            call->fail(std::runtime_error(why));
    }
}

// A drop service whose every listing and batch waits for the test.
class FakeDropService : public DropService {
public:
    // Called by the owner of the fakes: a screen's waiting coroutine keeps its service alive.
    void endAll()
    {
        endWaiting(listings, "test over");
        for (auto &upload : uploads) {
            if (!upload->outcome.ended())
                upload->outcome.fail(std::runtime_error("test over"));
        }
        if (!closeGate.isOpen()) {
            closeGate.open();
            settle();
        }
    }

    QCoro::Task<QList<RemoteFile>> listRecent() override
    {
        auto call = std::make_shared<PendingCall<QList<RemoteFile>>>();
        listings.append(call);
        log.append(QStringLiteral("listRecent"));
        co_return co_await call->result();
    }

    bool lastListingPartial() const override { return partial; }

    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                 UploadProgress progress, UploadLanded landed,
                                                 UploadReconnecting reconnecting) override
    {
        auto call = std::make_shared<UploadCall>();
        call->reconnecting = reconnecting;
        call->files = localPaths;
        call->note = note;
        call->progress = progress;
        call->landed = landed;
        uploads.append(call);
        log.append(QStringLiteral("uploadFiles"));
        co_return co_await call->outcome.result();
    }

    QCoro::Task<void> trustHostKey(RememberedHostKey presented) override
    {
        log.append(QStringLiteral("trustHostKey"));
        if (trustFailure)
            std::rethrow_exception(trustFailure);
        trusted.append(presented);
        co_return;
    }

    void cancelUpload() override
    {
        log.append(QStringLiteral("cancelUpload"));
        ++cancels;
    }

    QCoro::Task<void> close() override
    {
        log.append(QStringLiteral("close"));
        ++closes;
        if (holdClose)
            co_await closeGate.wait();
    }

    QList<std::shared_ptr<PendingCall<QList<RemoteFile>>>> listings;
    QList<std::shared_ptr<UploadCall>> uploads;
    QStringList log;
    int closes = 0;
    int cancels = 0;
    QList<RememberedHostKey> trusted;
    // What trustHostKey fails with, if set.
    std::exception_ptr trustFailure;
    bool holdClose = false;
    Latch closeGate;
    // What lastListingPartial says.
    bool partial = false;
};

// What a screen owns: a handle on a fake the test keeps, so the test can
// still end calls after the screen (and its handle) are gone.
class SharedFakeService : public DropService {
public:
    explicit SharedFakeService(std::shared_ptr<FakeDropService> fake) : _fake(std::move(fake)) {}
    QCoro::Task<QList<RemoteFile>> listRecent() override { return _fake->listRecent(); }
    bool lastListingPartial() const override { return _fake->lastListingPartial(); }
    QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                 UploadProgress progress, UploadLanded landed,
                                                 UploadReconnecting reconnecting) override
    {
        return _fake->uploadFiles(std::move(localPaths), std::move(note), std::move(progress), std::move(landed),
                                  std::move(reconnecting));
    }
    void cancelUpload() override { _fake->cancelUpload(); }
    QCoro::Task<void> trustHostKey(RememberedHostKey presented) override { return _fake->trustHostKey(presented); }
    QCoro::Task<void> close() override { return _fake->close(); }

private:
    std::shared_ptr<FakeDropService> _fake;
};

// Makes fakes and remembers each one with the profile it was made for.
class FakeServices {
public:
    ~FakeServices()
    {
        for (auto &fake : made)
            fake->endAll();
    }
    DropServiceFactory factory()
    {
        return [this](const VpsConfig &config) -> std::unique_ptr<DropService> {
            auto fake = std::make_shared<FakeDropService>();
            made.append(fake);
            configs.append(config);
            return std::make_unique<SharedFakeService>(fake);
        };
    }
    FakeDropService &last() { return *made.last(); }

    QList<std::shared_ptr<FakeDropService>> made;
    QList<VpsConfig> configs;
};

// An open-file dialog whose every request waits for the test's choice or cancel.
class FakePicker : public FilePicker {
public:
    using Choice = std::optional<QList<QUrl>>;
    ~FakePicker() override { endWaiting(requests, "test over"); }
    QCoro::Task<Choice> pickFiles() override
    {
        auto call = std::make_shared<PendingCall<Choice>>();
        requests.append(call);
        co_return co_await call->result();
    }
    QList<std::shared_ptr<PendingCall<Choice>>> requests;
};

// The key file dialog: each request waits for the test, which sees where it opened.
class FakeKeyPicker : public KeyFilePicker {
public:
    using Choice = std::optional<QString>;
    ~FakeKeyPicker() override { endWaiting(requests, "test over"); }
    QCoro::Task<Choice> pickKeyFile(QString startDir) override
    {
        auto call = std::make_shared<PendingCall<Choice>>();
        requests.append(call);
        startDirs.append(startDir);
        co_return co_await call->result();
    }
    QList<std::shared_ptr<PendingCall<Choice>>> requests;
    QStringList startDirs;
};
