#pragma once

#include <QString>
#include <optional>

// Text rules shared by the profile, the note and the settings fields.
namespace text {

// True for the characters that trimming removes (QString::trimmed uses another set).
bool isTrimmable(QChar c);

// Removes every trimmable character at both ends.
QString trimmed(const QString &s);

// Empty after trimming.
bool isBlank(const QString &s);

// Optional sign, then decimal digits or "0x"/"0X" and hex digits, white space
// around ignored. Nothing when the text does not read or leaves the 64-bit range.
std::optional<qint64> readInteger(const QString &s);

} // namespace text
