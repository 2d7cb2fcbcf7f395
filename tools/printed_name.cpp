#include "printed_name.h"

#include <algorithm>
#include <iterator>

namespace {

// The escapes C names, which `ls` writes too.
struct NamedEscape {
    char16_t c;
    const char *escape;
};

constexpr NamedEscape namedEscapes[] = {
    {u'\\', "\\\\"}, {u'\a', "\\a"}, {u'\b', "\\b"}, {u'\t', "\\t"},
    {u'\n', "\\n"},  {u'\v', "\\v"}, {u'\f', "\\f"}, {u'\r', "\\r"},
};

// Characters that turn the text around them (bidirectional controls) or end
// a line for some readers.
bool isLayoutControl(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
        || c == 0x2028 || c == 0x2029;
}

QString hex(char16_t c, int digits)
{
    return QStringLiteral("%1").arg(uint(c), digits, 16, QLatin1Char('0'));
}

} // namespace

QString printedName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar ch = name[i];
        const char16_t c = ch.unicode();
        const auto named = std::find_if(std::begin(namedEscapes), std::end(namedEscapes),
                                        [c](const NamedEscape &e) { return e.c == c; });
        if (named != std::end(namedEscapes)) {
            out += QLatin1String(named->escape);
        } else if (c < 0x20 || c == 0x7F) {
            out += QStringLiteral("\\x") + hex(c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || isLayoutControl(c)) {
            out += QStringLiteral("\\u") + hex(c, 4);
        } else if (ch.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            out += ch;
            out += name[++i];
        } else if (ch.isSurrogate()) {
            // Half a character, which UTF-8 cannot write.
            out += QStringLiteral("\\u") + hex(c, 4);
        } else {
            out += ch;
        }
    }
    return out;
}
