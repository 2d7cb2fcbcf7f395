#include "messages/listing_note.h"

namespace {

// Thousands grouped with dots, as Spanish writes them.
QString grouped(qint64 n)
{
    QString digits = QString::number(n);
    for (qsizetype at = digits.size() - 3; at > 0 && digits[at - 1].isDigit(); at -= 3)
        digits.insert(at, u'.');
    return digits;
}

} // namespace

QString partialListingNote(const RecentListingLimits &limits)
{
    return QStringLiteral("Se muestran los más recientes de lo leído: la carpeta tiene más de %1 archivos "
                          "o de %2 carpetas de días, y no se leyó entera.")
        .arg(grouped(limits.entries), grouped(limits.dayFolders));
}
