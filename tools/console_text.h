#pragma once

#include <QString>
#include <cstdio>

// Text for standard output or error: UTF-8 bytes, except on a Windows
// console, which is given the text itself (its code page is seldom UTF-8)
// and draws the progress line's escapes instead of showing them.
void writeText(FILE *to, const QString &text);
