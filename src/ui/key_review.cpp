#include "ui/key_review.h"

#include <QPointer>

namespace {

// The key change behind a refused connection, if that is why it was refused.
std::optional<HostKeyMismatch> keyMismatchOf(const std::exception_ptr &failure)
{
    if (const std::optional<SftpConnectionException> e = failureAs<SftpConnectionException>(failure))
        return e->hostKeyMismatch;
    return std::nullopt;
}

// Entries kept before algorithms were have none to show.
QString algorithmShown(const RememberedHostKey &key)
{
    return key.algorithm.isEmpty() ? QStringLiteral("desconocido") : key.algorithm;
}

} // namespace

KeyReview::KeyReview(std::shared_ptr<DropService> service, FailureContext context, std::function<void()> onTrusted,
                     std::function<void(const QString &)> onFailed, QObject *parent)
    : QObject(parent)
    , _service(std::move(service))
    , _context(std::move(context))
    , _onTrusted(std::move(onTrusted))
    , _onFailed(std::move(onFailed))
{
}

QString KeyReview::rememberedFingerprint() const
{
    return _reviewed ? _reviewed->remembered.fingerprint : QString();
}

QString KeyReview::rememberedAlgorithm() const
{
    return _reviewed ? algorithmShown(_reviewed->remembered) : QString();
}

QString KeyReview::presentedFingerprint() const
{
    return _reviewed ? _reviewed->presented.fingerprint : QString();
}

QString KeyReview::presentedAlgorithm() const
{
    return _reviewed ? algorithmShown(_reviewed->presented) : QString();
}

void KeyReview::open()
{
    if (!_mismatch || _reviewed || _trusting || !_shown)
        return;
    _reviewed = _mismatch;
    Q_EMIT changed();
}

void KeyReview::cancel()
{
    if (!_reviewed)
        return;
    _reviewed.reset();
    Q_EMIT changed();
}

void KeyReview::trust()
{
    _trust();
}

QCoro::Task<void> KeyReview::_trust()
{
    if (!_reviewed || _trusting || !_shown)
        co_return;
    const RememberedHostKey presented = _reviewed->presented;
    _reviewed.reset();
    _trusting = true;
    Q_EMIT changed();

    QPointer<KeyReview> self(this);
    const std::shared_ptr<DropService> service = _service;
    std::exception_ptr failure;
    try {
        co_await service->trustHostKey(presented);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !_shown)
        co_return;
    _trusting = false;
    if (failure) {
        // The offer stays: the key was not remembered.
        _onFailed(userMessage(failure, _context));
        Q_EMIT changed();
        co_return;
    }
    // A newer refusal, for yet another key, is still to be reviewed.
    if (_mismatch && _mismatch->presented == presented)
        _mismatch.reset();
    Q_EMIT changed();
    _onTrusted();
}

void KeyReview::noteOutcome(const std::exception_ptr &failure)
{
    if (!failure) {
        if (!_mismatch)
            return;
        _mismatch.reset();
    } else {
        std::optional<HostKeyMismatch> mismatch = keyMismatchOf(failure);
        // Other failures say nothing of the key: what was met before stays.
        if (!mismatch)
            return;
        _mismatch = std::move(mismatch);
    }
    Q_EMIT changed();
}
