#include "ui/file_picker.h"

#include <QCoroSignal>
#include <QTimer>

QCoro::Task<std::optional<QList<QUrl>>> DialogFilePicker::pickFiles()
{
    _asked = true;
    // Ask on the next turn of the loop, so an answer can never come before we wait for it.
    QTimer::singleShot(0, this, &DialogFilePicker::openRequested);
    const auto [chosen, files] = co_await qCoro(this, &DialogFilePicker::answered);
    if (!chosen)
        co_return std::nullopt;
    co_return files;
}

void DialogFilePicker::accept(const QList<QUrl> &files)
{
    _answer(true, files);
}

void DialogFilePicker::cancel()
{
    _answer(false, {});
}

void DialogFilePicker::_answer(bool chosen, const QList<QUrl> &files)
{
    // A second answer would resume the waiter a second time.
    if (!_asked)
        return;
    _asked = false;
    Q_EMIT answered(chosen, files);
}
