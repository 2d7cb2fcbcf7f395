#pragma once

#include <QString>
#include <QStringList>
#include <exception>

// What was being done when a failure happened.
enum class FailedStep {
    Connecting,       // opening the session to the profile's server
    Uploading,        // a batch
    Listing,          // the newest files on the server
    TrustingHostKey,  // remembering a key the user accepted
    RememberingHostKey,// keeping the key of a server met and accepted
    Picking,          // taking the files the user chose
    LoadingProfile,   // reading the saved profile at start
    SavingProfile,    // saving the profile from the settings
    ForgettingProfile,// emptying the saved profile
};

// Where it happened, as far as the caller knows.
struct FailureContext {
    FailureContext(FailedStep step, QString host = {}, qint64 port = 0)
        : step(step), host(std::move(host)), port(port) {}

    FailedStep step;
    // The profile's server, as the user typed it; empty where there is none.
    QString host;
    qint64 port = 0;
    // A batch that stopped: the final names already on the server, and the
    // names of the picked files (and "la nota") that are not.
    QStringList landed;
    QStringList notSent;
    // Said to corvane-drop's user, who has no buttons to press.
    bool fromCommandLine = false;
};

// The one place a failure becomes what the user reads, in Spanish: the first
// line says what failed, in the form the screens have always shown ("Error
// al subir: " and the failure's short text, or the sentence of a session
// that did not open: "Usuario o contraseña incorrectos", "No se pudo usar la
// clave …", "No se pudo autenticar con el VPS", "No se pudo conectar a …");
// the next lines say where and why in plain words (the file, the folder, the
// server), then what of a batch is on the server and what is not.
QString userMessage(const std::exception_ptr &failure, const FailureContext &context);

// The one line that stands for a failure where only one fits (over the rows
// of an earlier list): userMessage's first, or, where that only says the
// login failed, what it met ("La clave del servidor HOST:PORT cambió",
// "HOST:PORT cerró la conexión antes de iniciar la sesión").
QString userHeadline(const std::exception_ptr &failure, const FailureContext &context);

// For FailureContext::notSent: the names of a batch's files that did not
// land, and "la nota" for a note that did not; landed holds the indexes the
// batch reported (the note's is the number of paths).
QStringList notLanded(const QStringList &paths, const QString &note, const QList<qsizetype> &landed);

// The batch was stopped by a cancel rather than by a failure.
bool isCancel(const std::exception_ptr &failure);
