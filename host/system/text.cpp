// Conversions between UTF-8 and the system's UTF-16.
#include "system/text.h"

#include <windows.h>

#include <cctype>

// Each conversion asks the system twice, first for the length and then for the text, passing
// explicit sizes so that no terminator is counted and embedded nulls are kept.
std::wstring widen(const std::string& utf8) {
    // The system call fails on a length of 0, so empty text never reaches it.
    if (utf8.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string lowerAscii(std::string s) {
    // tolower takes no negative value but EOF; the cast keeps bytes above 0x7F in range.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
