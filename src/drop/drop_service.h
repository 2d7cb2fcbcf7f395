#pragma once

#include "base/errors.h"
#include "store/remembered_host_key.h"
#include "store/vps_config.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

// One file written by an upload batch: its final name in the day folder.
struct UploadedFile {
    QString name;
    bool operator==(const UploadedFile &) const = default;
};

// One file found in a day folder on the server.
struct RemoteFile {
    QString name;
    QDateTime modified; // local time, whole seconds
    bool operator==(const RemoteFile &) const = default;
};

// No session: it was closed while the operation ran.
class NoSessionError : public ConnectionClosed {
public:
    NoSessionError() : ConnectionClosed({ConnectionEnd::ClosedHere, QStringLiteral("The session was closed")}) {}
};

// The server showed another host key than the one remembered for it.
struct HostKeyMismatch {
    RememberedHostKey remembered;
    RememberedHostKey presented;
};

// The part of opening the session that failed.
enum class OpeningStep {
    ReadingHostKey,   // the key remembered for the server, from the store
    ReadingLoginKeys, // the profile's key file, the agent's keys
    LoggingIn,        // the connection, the handshake and the login
    StartingSftp,     // the session channel and SFTP on it
};

// The session could not be opened: the failure met (any of base/errors.h,
// KeyFileUnusable, AgentUnusable, NoSessionError for a close meanwhile), the
// step it was met in and the server tried. messages/user_message.h says it;
// drop/failure_class.h judges whether another try may help.
class SftpConnectionException : public Error {
public:
    SftpConnectionException(std::exception_ptr cause, OpeningStep step, QString host, qint64 port)
        : Error(QStringLiteral("Opening the session failed: ") + failureText(cause))
        , cause(std::move(cause))
        , step(step)
        , host(std::move(host))
        , port(port)
        , hostKeyMismatch(mismatchOf(this->cause))
    {
    }

    const std::exception_ptr cause;
    const OpeningStep step;
    // The profile's server, as typed.
    const QString host;
    const qint64 port;
    // Set when the server was refused for its key: what the user may review.
    const std::optional<HostKeyMismatch> hostKeyMismatch;

private:
    static QString failureText(const std::exception_ptr &cause)
    {
        if (cause) {
            try {
                std::rethrow_exception(cause);
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            } catch (...) {
            }
        }
        return {};
    }
    static std::optional<HostKeyMismatch> mismatchOf(const std::exception_ptr &cause)
    {
        if (const std::optional<HostKeyRefused> refused = failureAs<HostKeyRefused>(cause))
            return HostKeyMismatch{{refused->expectedAlgorithm, refused->expectedFingerprint},
                                   {refused->presentedAlgorithm, refused->presentedFingerprint}};
        return std::nullopt;
    }
};

// A key file that needs its passphrase: which file, and whether the last
// passphrase given for it was wrong (then the question is asked again).
struct PassphraseRequest {
    QString keyPath;
    bool wrongBefore = false;
};
struct PassphraseAnswer {
    QString passphrase;
    // Kept in the keyring for the next sessions; otherwise only in memory
    // for as long as the service lives.
    bool remember = false;
};
// Asks the user; completes with nothing when the user gives up.
using AskPassphrase = std::function<QCoro::Task<std::optional<PassphraseAnswer>>(PassphraseRequest)>;

// Bytes of a batch the server has acknowledged so far, the batch's total, the
// file being written and how much of it is acknowledged. After a new
// connection both may be less than before: what the server could not be
// shown to hold is sent again.
using UploadProgress = std::function<void(qint64 sent, qint64 total, const QString &fileName, qint64 fileSent)>;
// One file of a batch is complete under its final name: its index in the
// paths given (the note's is the number of paths).
using UploadLanded = std::function<void(qsizetype index, const UploadedFile &file)>;
// The batch lost its connection and tries a new one: try `attempt` of
// `tries`, counted from 1; attempt 0 once a new connection is up and the
// batch goes on.
using UploadReconnecting = std::function<void(int attempt, int tries)>;

// The server's key was accepted but could not be kept in the store: the
// failure, said to the user; the session goes on.
using HostKeyNotRemembered = std::function<void(std::exception_ptr failure)>;

// A batch with no file and a blank note: nothing is sent.
class NothingToUpload : public Error {
public:
    NothingToUpload() : Error(QStringLiteral("Nothing to upload")) {}
};

// A batch stopped by cancelUpload; what had landed stays.
class UploadCancelled : public Error {
public:
    UploadCancelled() : Error(QStringLiteral("The upload was cancelled")) {}
};

// The remote operations the drop screen needs of its server session.
class DropService {
public:
    virtual ~DropService() = default;

    // At most 50 files, newest first.
    virtual QCoro::Task<QList<RemoteFile>> listRecent() = 0;
    // The last listRecent that succeeded read only part of a folder too
    // large to read whole: its files are the newest of what it read.
    virtual bool lastListingPartial() const { return false; }
    // The final names in pick order, the note's last; fails with the first
    // error met. A file appears under its final name only complete, each
    // after every earlier one, and landed is told of it then; what fails or
    // is cancelled leaves nothing of itself while the server still answers.
    // A lost connection is tried again a few times, told through
    // reconnecting; the files go on where the server's bytes are known good.
    virtual QCoro::Task<QList<UploadedFile>> uploadFiles(QStringList localPaths, QString note,
                                                         UploadProgress progress = {},
                                                         UploadLanded landed = {},
                                                         UploadReconnecting reconnecting = {}) = 0;
    // Stops the running batch, which then fails with UploadCancelled within
    // a second, at once where it is still opening the session; the removal
    // of what it left may go on behind it. Nothing happens when no batch runs.
    virtual void cancelUpload() = 0;
    // Remembers this key for the profile's server in place of the one it had,
    // after the user confirmed it: the next connection accepts this key only.
    virtual QCoro::Task<void> trustHostKey(RememberedHostKey presented) = 0;
    // Never fails; safe to call at any time and twice.
    virtual QCoro::Task<void> close() = 0;
    // Who is told when an accepted host key could not be remembered.
    virtual void onHostKeyNotRemembered(HostKeyNotRemembered) {}
};

// Makes the service for a profile; the real one opens SSH sessions, tests inject fakes.
using DropServiceFactory = std::function<std::unique_ptr<DropService>(const VpsConfig &)>;
