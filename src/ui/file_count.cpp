/*
 * Words a file count in Spanish, singular for exactly 1; with a note and no files it says only "la
 * nota".
 */
#include "ui/file_count.h"

namespace file_count {

QString files(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 archivo") : QString::number(count) + QStringLiteral(" archivos");
}

QString filesAndNote(qsizetype count, bool note)
{
    if (!note)
        return files(count);
    return count == 0 ? QStringLiteral("la nota") : files(count) + QStringLiteral(" y la nota");
}

} // namespace file_count
