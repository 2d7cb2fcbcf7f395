#pragma once

#include "base/pending.h"
#include "drop/drop_service.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <deque>
#include <optional>

// The question for a key file's passphrase, asked by the service and shown
// by the window's dialog. One question at a time: a request made while one is
// open waits for it. The passphrase passes straight from the dialog to the
// service; nothing here keeps it.
class PassphrasePrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program, handed to the window.")
    // The question shown: a number that changes with each one, 0 while none is.
    Q_PROPERTY(int question READ question NOTIFY questionChanged)
    // "La clave NAME está protegida…", or that the last passphrase was wrong.
    Q_PROPERTY(QString message READ message NOTIFY questionChanged)
    // The key file's full path.
    Q_PROPERTY(QString keyPath READ keyPath NOTIFY questionChanged)
    // The passphrase may be kept for the next sessions: false while the
    // profile is in the file, which keeps no secret past the process.
    Q_PROPERTY(bool canRemember READ canRemember NOTIFY canRememberChanged)

public:
    explicit PassphrasePrompt(QObject *parent = nullptr);
    // Whatever is still asked gets nothing.
    ~PassphrasePrompt() override;

    // What the service calls; safe to keep beyond the prompt (then it asks nobody).
    AskPassphrase asker();
    // Shows the request once those before it are answered; nothing when the user gives up.
    QCoro::Task<std::optional<PassphraseAnswer>> ask(PassphraseRequest request);

    int question() const;
    QString message() const;
    QString keyPath() const;
    bool canRemember() const { return _canRemember; }
    void setCanRemember(bool can);
    // Questions waiting behind the one shown.
    qsizetype waiting() const { return _questions.empty() ? 0 : qsizetype(_questions.size()) - 1; }

    // The dialog's Aceptar and Cancelar for the question it shows; a question
    // already answered is left alone. Nothing is remembered where it cannot be.
    Q_INVOKABLE void answer(int question, const QString &passphrase, bool remember);
    Q_INVOKABLE void cancel(int question);
    // Every question, shown or waiting, gets nothing: no one is left to answer.
    Q_INVOKABLE void giveUp();

Q_SIGNALS:
    void questionChanged();
    void canRememberChanged();

private:
    struct Question {
        int number;
        PassphraseRequest request;
        Pending<std::optional<PassphraseAnswer>> reply;
    };
    // Ends the question shown with this reply; the next one comes up.
    void _end(int question, std::optional<PassphraseAnswer> reply);

    std::deque<Question> _questions; // the front is shown
    int _numbered = 0;
    bool _canRemember = true;
};
