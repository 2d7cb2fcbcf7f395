#pragma once

#include <QString>
#include <optional>

// Asks for a password on the terminal, without echo. Nothing when standard
// input is not a terminal or the input ends.
std::optional<QString> askPassword(const QString &prompt);
