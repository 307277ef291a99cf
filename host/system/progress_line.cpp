// Drawing the progress line in place on a terminal, or as plain lines now and then elsewhere.
#include "system/progress_line.h"

#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex& lineMutex() {
    static std::mutex m;
    return m;
}

// The terminal's width in columns, or 0 when standard error is no terminal.
int terminalColumns() {
    char value[16];
    const DWORD n = GetEnvironmentVariableA("VISHOST_TERMINAL_COLUMNS", value, sizeof value);
    if (n > 0 && n < sizeof value) {
        char* end = nullptr;
        const long columns = std::strtol(value, &end, 10);
        return *end == '\0' && columns >= 10 && columns <= 10000 ? static_cast<int>(columns) : 0;
    }
    // Under Wine the terminal's width is the wrapper's to give; natively a console tells it.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// How many columns a character takes on a terminal: two for the wide scripts of East Asia.
int columnsOf(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// The longest start of text (UTF-8) that takes at most columns; width gets its columns.
std::string fitted(const std::string& text, int columns, int& width) {
    width = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
        for (size_t k = 1; k < n && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        const int w = columnsOf(c);
        if (width + w > columns)
            break;
        width += w;
        i += n;
    }
    return text.substr(0, i);
}

struct LineState {
    int columns = -1;  // -1: not yet known
    int drawn = 0;     // columns of the line on the terminal; 0: none open
    bool open = false; // a drawn line is unended
    ULONGLONG lastPlain = 0;
    bool plainShown = false;
};

LineState& state() {
    static LineState s;
    return s;
}

void endLocked() {
    LineState& s = state();
    if (s.open) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
    s.open = false;
    s.drawn = 0;
}

} // namespace

void showProgress(const std::string& name, const std::string& rest) {
    std::lock_guard<std::mutex> lock(lineMutex());
    LineState& s = state();
    if (s.columns < 0)
        s.columns = terminalColumns();
    if (s.columns == 0) {
        const ULONGLONG now = GetTickCount64();
        if (s.plainShown && now - s.lastPlain < static_cast<ULONGLONG>(kPlainSeconds * 1000))
            return;
        s.plainShown = true;
        s.lastPlain = now;
        std::fprintf(stderr, "%s%s%s\n", name.c_str(), name.empty() ? "" : "  ", rest.c_str());
        std::fflush(stderr);
        return;
    }
    // One column is left free: a line that reaches the last one wraps on some terminals.
    const int room = s.columns - 1;
    int restWidth = 0, nameWidth = 0;
    std::string text = fitted(rest, room, restWidth);
    // The name gives way first: cut, with "..." to say so, or left out when little would show.
    const std::string sep = name.empty() ? "" : "  ";
    const int spare = room - restWidth;
    const std::string whole = fitted(name + sep, spare, nameWidth);
    if (whole.size() == name.size() + sep.size()) {
        text = whole + text;
    } else if (spare >= 12) {
        text = fitted(name, spare - 5, nameWidth) + "...  " + text;
        nameWidth += 5;
    } else {
        nameWidth = 0;
    }
    const int width = restWidth + nameWidth;
    // Spaces over what is left of a longer line drawn before.
    const std::string pad(static_cast<size_t>(s.drawn > width ? s.drawn - width : 0), ' ');
    std::fprintf(stderr, "\r%s%s", text.c_str(), pad.c_str());
    std::fflush(stderr);
    s.drawn = width;
    s.open = true;
}

void endProgress() {
    std::lock_guard<std::mutex> lock(lineMutex());
    endLocked();
}

void printLine(FILE* stream, const char* format, ...) {
    std::lock_guard<std::mutex> lock(lineMutex());
    endLocked();
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}
