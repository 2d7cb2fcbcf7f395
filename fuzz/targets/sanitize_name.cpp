// naming::sanitizeName on arbitrary UTF-16 or UTF-8, checked against its promises.
#include "fuzz_input.h"
#include "targets.h"

#include "drop/naming.h"

#include <QString>
#include <cstdlib>

namespace fuzz {

namespace {

bool allowed(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.'
        || u == '_' || u == '-';
}

} // namespace

Outcome sanitizeName(QByteArrayView data)
{
    FuzzInput in(data);
    const bool utf16 = in.byte() & 1;
    const QByteArray bytes = in.rest();
    const QString name = utf16
        ? QString(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2)
        : QString::fromUtf8(bytes);
    const QString out = naming::sanitizeName(name);
    // A broken promise aborts, so the fuzzer keeps the input.
    if (out.isEmpty() || out.size() > naming::maxNameLength)
        std::abort();
    for (QChar c : out) {
        if (!allowed(c))
            std::abort();
    }
    if (out.front() == u'.' || out.front() == u'_' || out.front() == u'-')
        std::abort();
    return Outcome::Accepted;
}

} // namespace fuzz
