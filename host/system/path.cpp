// Reaching files by names Windows forbids: under Wine, through the Unix name of the file.
#include "system/path.h"

#include "system/text.h"

#include <windows.h>

namespace {

// Wine's own call for the Unix name of a Windows path (null when the path cannot have one);
// there is none on Windows, where no file has a forbidden name.
using UnixNameCall = char*(CDECL*)(const WCHAR*);

UnixNameCall unixNameCall() {
    static const UnixNameCall call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return call;
}

bool slash(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A drive's name and a colon at the start: "C:".
bool drivePrefix(const std::wstring& w) {
    return w.size() >= 2 && w[1] == L':' &&
           ((w[0] >= L'a' && w[0] <= L'z') || (w[0] >= L'A' && w[0] <= L'Z'));
}

// Where the first character Windows forbids in a name stands in w, or npos. The colon of a
// drive prefix is the drive's.
size_t firstForbidden(const std::wstring& w) {
    const size_t from = drivePrefix(w) ? 2 : 0;
    // The controls (1 to 31) too: a Linux name may hold an escape sequence.
    static const std::wstring forbidden = [] {
        std::wstring all = L"?\"*<>|:";
        for (wchar_t c = 1; c < 0x20; ++c)
            all += c;
        return all;
    }();
    return w.find_first_of(forbidden, from);
}

std::wstring fullPath(const std::wstring& w) {
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(n + 1, L'\0');
    const DWORD got = n ? GetFullPathNameW(w.c_str(), n + 1, full.data(), nullptr) : 0;
    if (!got || got > n)
        return L"";
    full.resize(got);
    return full;
}

// "\??\unix\..." for the full path full whose first forbidden character is at bad: its folder
// up to there by Wine's Unix name for it, the rest as it is. Empty when Wine names no folder.
std::wstring unixRoute(const std::wstring& full, size_t bad) {
    const size_t cut = full.find_last_of(L"\\/", bad);
    if (cut == std::wstring::npos)
        return L"";
    char* unix = unixNameCall()(full.substr(0, cut + 1).c_str());
    if (!unix)
        return L"";
    std::wstring route = L"\\??\\unix" + widen(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    for (wchar_t& c : route)
        if (c == L'/')
            c = L'\\';
    while (!route.empty() && route.back() == L'\\')
        route.pop_back();
    std::wstring rest = full.substr(cut);
    for (wchar_t& c : rest)
        if (c == L'/')
            c = L'\\';
    return route + rest;
}

} // namespace

std::wstring systemPath(const std::string& path) {
    const std::wstring w = widen(path);
    // Names already in the system's own forms are meant as they are.
    if (!unixNameCall() || w.compare(0, 4, L"\\\\?\\") == 0 || w.compare(0, 4, L"\\??\\") == 0 ||
        w.compare(0, 4, L"\\\\.\\") == 0)
        return w;
    // NOTE: Windows forbids ? " * < > |, colons and controls in names, and Wine refuses them
    // (ERROR_INVALID_NAME), though a Linux folder may hold such files: the NT name
    // "\??\unix\" + the Unix path reaches any of them, backslashes for its slashes. A name
    // such as "a:b\x.mp3" is a drive's relative path to Windows; it is taken as the folder a:b
    // here when the current folder holds one.
    std::wstring full;
    if (drivePrefix(w) && (w.size() == 2 || !slash(w[2]))) {
        std::wstring here = fullPath(L".");
        if (here.empty())
            return w;
        if (!slash(here.back()))
            here += L'\\';
        const std::wstring first = w.substr(0, w.find_first_of(L"\\/"));
        const std::wstring firstRoute = unixRoute(here + first, here.size() + 1);
        if (firstRoute.empty() || GetFileAttributesW(firstRoute.c_str()) == INVALID_FILE_ATTRIBUTES)
            return w;
        full = fullPath(here + w);
    } else if (firstForbidden(w) != std::wstring::npos) {
        full = fullPath(w);
    } else {
        return w;
    }
    if (full.empty())
        return w;
    const size_t bad = firstForbidden(full);
    if (bad == std::wstring::npos)
        return full;
    const std::wstring route = unixRoute(full, bad);
    return route.empty() ? w : route;
}
