#pragma once

#include <QString>

// How the screens count files, in one voice: "1 archivo", "3 archivos".
namespace file_count {

QString files(qsizetype count);
// What a batch took or left: "2 archivos y la nota", "1 archivo", "la nota".
QString filesAndNote(qsizetype count, bool note);

} // namespace file_count
