#include "drop/naming.h"

#include <QRegularExpression>

namespace naming {

namespace {

struct Fold {
    char16_t letter;
    char16_t plain;
};

constexpr Fold diacritics[] = {
    {0x00E1, 'a'}, {0x00E9, 'e'}, {0x00ED, 'i'}, {0x00F3, 'o'}, {0x00FA, 'u'},
    {0x00FC, 'u'}, {0x00F1, 'n'}, {0x00C1, 'A'}, {0x00C9, 'E'}, {0x00CD, 'I'},
    {0x00D3, 'O'}, {0x00DA, 'U'}, {0x00DC, 'U'}, {0x00D1, 'N'}, {0x00E0, 'a'},
    {0x00E8, 'e'}, {0x00EC, 'i'}, {0x00F2, 'o'}, {0x00F9, 'u'}, {0x00E2, 'a'},
    {0x00EA, 'e'}, {0x00EE, 'i'}, {0x00F4, 'o'}, {0x00FB, 'u'}, {0x00E7, 'c'},
    {0x00C7, 'C'},
};

char16_t fold(char16_t c)
{
    for (const Fold &f : diacritics) {
        if (f.letter == c)
            return f.plain;
    }
    return c;
}

bool isAllowed(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
        || u == '.' || u == '_' || u == '-';
}

bool isSeparator(QChar c)
{
    return c == u'.' || c == u'_' || c == u'-';
}

} // namespace

QString _stripDiacritics(const QString &name)
{
    // Every table entry is in the BMP, so a surrogate pair (one code point
    // beyond it) never matches and passes through whole, as does a lone surrogate.
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            out.append(c);
            out.append(name[++i]);
            continue;
        }
        out.append(QChar(fold(c.unicode())));
    }
    return out;
}

QString sanitizeName(const QString &name)
{
    const QString folded = _stripDiacritics(name);

    // One "_" per run of disallowed characters; a surrogate pair is always
    // inside such a run, so counting it as one character or two gives the same text.
    QString safe;
    safe.reserve(folded.size());
    bool inRun = false;
    for (QChar c : folded) {
        if (isAllowed(c)) {
            safe.append(c);
            inRun = false;
        } else if (!inRun) {
            safe.append(u'_');
            inRun = true;
        }
    }

    qsizetype begin = 0;
    qsizetype end = safe.size();
    while (begin < end && isSeparator(safe[begin]))
        ++begin;
    while (end > begin && isSeparator(safe[end - 1]))
        --end;

    QString result = safe.mid(begin, std::min(end - begin, maxNameLength));
    if (result.isEmpty())
        return QStringLiteral("archivo");
    return result;
}

namespace {

// The first free "stem_N.ext" from suffix n on; n is left at the one returned.
QString firstFreeFrom(const QString &name, const QSet<QString> &taken, quint64 &n)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    QString stem = name;
    QString extension;
    if (dot >= 1 && dot < name.size() - 1) {
        stem = name.left(dot);
        extension = name.mid(dot);
    }
    for (;; ++n) {
        QString candidate = stem + u'_' + QString::number(n) + extension;
        if (!taken.contains(candidate))
            return candidate;
    }
}

} // namespace

QString uniqueName(const QString &name, const QSet<QString> &taken)
{
    if (!taken.contains(name))
        return name;
    quint64 n = 1;
    return firstFreeFrom(name, taken, n);
}

QString UniqueNames::take(const QString &name)
{
    QString chosen = name;
    if (_taken.contains(name)) {
        // Names only ever join the taken set, so a suffix found taken stays taken.
        quint64 &n = _nextSuffix[name];
        n = std::max<quint64>(n, 1);
        chosen = firstFreeFrom(name, _taken, n);
        ++n;
    }
    _taken.insert(chosen);
    return chosen;
}

QString temporaryName(const QString &finalName, const QString &tag)
{
    return u'.' + finalName + u'.' + tag + QStringLiteral(".part");
}

bool isTemporaryName(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^\\..+\\.[0-9a-f]{6}\\.part$"));
    return form.match(name).hasMatch();
}

} // namespace naming
