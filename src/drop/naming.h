#pragma once

#include <QHash>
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

// The names of one batch, each what uniqueName gives against the folder's
// names and the batch's earlier ones. A name asked for again resumes at the
// suffix it reached, so a batch costs time linear in its size.
class UniqueNames {
public:
    explicit UniqueNames(QSet<QString> taken) : _taken(std::move(taken)) {}

    // uniqueName(name, taken names), which is taken from now on.
    QString take(const QString &name);

private:
    QSet<QString> _taken;
    // Per name asked for: the suffixes below this one are taken.
    QHash<QString, quint64> _nextSuffix;
};

// Where a file is written before it gets its final name: "." + name + "." +
// tag + ".part", never a name sanitizeName gives (those never start with ".").
// The tag is six lowercase hex digits, fresh for each batch.
QString temporaryName(const QString &finalName, const QString &tag);
// Whether a name in a day folder is one of temporaryName's.
bool isTemporaryName(const QString &name);

// Exposed for tests: folds precomposed letters of the table, one code point at a time.
QString _stripDiacritics(const QString &name);

} // namespace naming
