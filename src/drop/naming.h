#pragma once

#include <QSet>
#include <QString>

// Remote file names: made safe, then made unique within a day folder.
namespace naming {

inline constexpr qsizetype maxNameLength = 120;

// Folds the accented letters of a fixed table, replaces every run of other
// characters outside [A-Za-z0-9._-] by "_", trims separators at both ends,
// caps the length and never returns an empty name.
QString sanitizeName(const QString &name);

// The name itself when not taken, else the first free "stem_N.ext".
QString uniqueName(const QString &name, const QSet<QString> &taken);

// Exposed for tests: folds precomposed letters of the table, one code point at a time.
QString _stripDiacritics(const QString &name);

} // namespace naming
