#pragma once

#include "store/vps_config.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// What corvane-drop was asked to do.
struct DropCommand {
    // Without a host, the server saved by the desktop program is used.
    std::optional<QString> host;
    QString user, dir;
    qint64 port = 0;
    // Corvane's own JSON file of remembered host keys (--host-keys); empty
    // keeps them for this run only.
    QString hostKeys;
    // Accept the server only with this key, and remember it once connected.
    std::optional<QString> acceptHostKey;
    // With --host: a key file (--key) or the agent (--agent).
    LoginKeyChoice key;
    std::optional<QString> note;
    bool list = false;
    QStringList files;
};

// The end of a run before anything is sent: --help, --version or a usage error.
struct CommandExit {
    int status;
    QString text; // for stdout when status is 0, stderr otherwise
};

// Exit status of corvane-drop; a run ended by a signal exits with 128 and
// the signal's number, as a shell reports it.
enum ExitStatus { ExitDone = 0, ExitFailed = 1, ExitUsage = 2 };

std::variant<DropCommand, CommandExit> parseCommandLine(const QStringList &arguments);
