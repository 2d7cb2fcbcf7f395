#include "ui/passphrase_prompt.h"

#include <QFileInfo>
#include <QPointer>
#include <limits>
#include <utility>

PassphrasePrompt::PassphrasePrompt(QObject *parent) : QObject(parent) {}

PassphrasePrompt::~PassphrasePrompt()
{
    // Nothing shows the questions any more: no signal, only the replies.
    for (Question &q : std::exchange(_questions, {}))
        q.reply.resolve(std::nullopt);
}

namespace {

// A coroutine of its own, so what it needs lives in its frame and not in a
// closure the caller may drop while the question is open.
QCoro::Task<std::optional<PassphraseAnswer>> askThrough(QPointer<PassphrasePrompt> prompt, PassphraseRequest request)
{
    if (!prompt)
        co_return std::nullopt;
    co_return co_await prompt->ask(std::move(request));
}

} // namespace

AskPassphrase PassphrasePrompt::asker()
{
    return [prompt = QPointer<PassphrasePrompt>(this)](PassphraseRequest request) {
        return askThrough(prompt, std::move(request));
    };
}

QCoro::Task<std::optional<PassphraseAnswer>> PassphrasePrompt::ask(PassphraseRequest request)
{
    // Numbers start at 1, so 0 can mean none; they stay apart for a long session.
    _numbered = _numbered == std::numeric_limits<int>::max() ? 1 : _numbered + 1;
    Question &asked = _questions.emplace_back(Question{_numbered, std::move(request), {}});
    // The awaited reply is a handle on shared state: it outlives the question and the prompt.
    const Pending<std::optional<PassphraseAnswer>> reply = asked.reply;
    if (_questions.size() == 1)
        Q_EMIT questionChanged();
    co_return co_await reply;
}

int PassphrasePrompt::question() const
{
    return _questions.empty() ? 0 : _questions.front().number;
}

QString PassphrasePrompt::message() const
{
    if (_questions.empty())
        return {};
    const PassphraseRequest &request = _questions.front().request;
    if (request.wrongBefore)
        return QStringLiteral("La frase de contraseña no es correcta. Probá de nuevo.");
    return QStringLiteral("La clave %1 está protegida con una frase de contraseña.")
        .arg(QFileInfo(request.keyPath).fileName());
}

QString PassphrasePrompt::keyPath() const
{
    return _questions.empty() ? QString() : _questions.front().request.keyPath;
}

void PassphrasePrompt::answer(int question, const QString &passphrase, bool remember)
{
    _end(question, PassphraseAnswer{passphrase, remember && _canRemember});
}

void PassphrasePrompt::setCanRemember(bool can)
{
    if (can == _canRemember)
        return;
    _canRemember = can;
    Q_EMIT canRememberChanged();
}

void PassphrasePrompt::cancel(int question)
{
    _end(question, std::nullopt);
}

void PassphrasePrompt::_end(int question, std::optional<PassphraseAnswer> reply)
{
    if (_questions.empty() || _questions.front().number != question)
        return;
    // The asker resumes from the event loop, so the next question is up first.
    Pending<std::optional<PassphraseAnswer>> pending = _questions.front().reply;
    _questions.pop_front();
    pending.resolve(std::move(reply));
    Q_EMIT questionChanged();
}

void PassphrasePrompt::giveUp()
{
    if (_questions.empty())
        return;
    for (Question &q : std::exchange(_questions, {}))
        q.reply.resolve(std::nullopt);
    Q_EMIT questionChanged();
}
