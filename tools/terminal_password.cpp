#include "terminal_password.h"

#include "console_text.h"

#include <cstdio>
#include <string>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Echo is off while this lives, and back as it was afterwards.
class EchoOff {
public:
    EchoOff()
    {
#ifdef Q_OS_WIN
        _console = GetStdHandle(STD_INPUT_HANDLE);
        if (GetConsoleMode(_console, &_saved))
            _changed = SetConsoleMode(_console, _saved & ~DWORD(ENABLE_ECHO_INPUT));
#else
        if (tcgetattr(STDIN_FILENO, &_saved) == 0) {
            termios quiet = _saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            _changed = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
#endif
    }
    ~EchoOff()
    {
        if (!_changed)
            return;
#ifdef Q_OS_WIN
        SetConsoleMode(_console, _saved);
#else
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
#endif
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    bool _changed = false;
#ifdef Q_OS_WIN
    HANDLE _console;
    DWORD _saved = 0;
#else
    termios _saved{};
#endif
};

bool stdinIsTerminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stdin));
#else
    return isatty(STDIN_FILENO);
#endif
}

} // namespace

std::optional<QString> askPassword(const QString &prompt)
{
    if (!stdinIsTerminal())
        return std::nullopt;
    writeText(stderr, prompt);
    std::fflush(stderr);
#ifdef Q_OS_WIN
    // A console gives the typed text itself; its bytes would be in its code page.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD inputMode = 0;
    if (GetConsoleMode(input, &inputMode)) {
        std::wstring typed;
        bool over = false;
        {
            EchoOff quiet;
            wchar_t c = 0;
            DWORD got = 0;
            while (true) {
                if (!ReadConsoleW(input, &c, 1, &got, nullptr) || got == 0) {
                    over = true;
                    break;
                }
                if (c == L'\n')
                    break;
                typed.push_back(c);
            }
        }
        writeText(stderr, QStringLiteral("\n"));
        if (!typed.empty() && typed.back() == L'\r')
            typed.pop_back();
        if (over && typed.empty())
            return std::nullopt;
        QString password = QString::fromWCharArray(typed.data(), qsizetype(typed.size()));
        std::fill(typed.begin(), typed.end(), L'\0');
        return password;
    }
#endif
    std::string line;
    bool ended = false;
    {
        EchoOff quiet;
        for (int c; (c = std::fgetc(stdin)) != '\n';) {
            if (c == EOF) {
                ended = true;
                break;
            }
            line.push_back(char(c));
        }
    }
    // The typed newline was not echoed.
    std::fputc('\n', stderr);
    if (ended && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QString password = QString::fromUtf8(line.data(), qsizetype(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return password;
}
