#pragma once

#include <QString>

// A name from the server as corvane-drop prints it: always one line, and
// nothing in it that a terminal would act on. Control characters (C0, DEL,
// C1), tabs and backslashes are written as C escapes (\n, \t, \\, \x1b),
// and the characters that reorder text or break a line as \uXXXX (\u202e).
QString printedName(const QString &name);
