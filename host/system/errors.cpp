// Error lines, and the system's own words for its error codes.
#include "system/errors.h"

#include "system/progress_line.h"
#include "system/text.h"

#include <cstdio>

// Failures are turned into one line of text here: lastError passes the thread's last code to
// systemError, which looks up its words and leaves the final shape to errorWithCode.
void printError(const std::string& message) {
    // Names from files, playlists and the system reach the line safe to print.
    printLine(stderr, "vishost: error: %s\n", printable(message).c_str());
}

std::string systemError(const std::string& step, HRESULT code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence LocalFree below; if it has no message, text stays
    // null and the words become "unknown error".
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string words = text ? narrow(text) : "";
    LocalFree(text);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" is cut to
    // "Access is denied" before the code follows.
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.' ||
                              words.back() == ' '))
        words.pop_back();
    return errorWithCode(step, words.empty() ? "unknown error" : words, code);
}

std::string errorWithCode(const std::string& step, const std::string& words, HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
    return step + ": " + words + " (" + hex + ")";
}

std::string lastError(const std::string& step) {
    return systemError(step, static_cast<HRESULT>(GetLastError()));
}
