// Reaching files by the names the user gave: under Wine, a Linux name reaches exactly its own
// file (its case, its bytes, names Windows forbids or keeps for devices), through the Unix name.
#include "system/path.h"

#include "system/text.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Wine's own call for the Unix name of a Windows path (null when the path cannot have one);
// there is none on Windows, where names are the system's own.
using UnixNameCall = char*(CDECL*)(const WCHAR*);

UnixNameCall unixNameCall() {
    static const UnixNameCall call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return call;
}

// The Unix name Wine gives the Windows path w, or "" when it gives none.
std::string unixNameOf(const std::wstring& w) {
    char* unix = unixNameCall()(w.c_str());
    if (!unix)
        return "";
    std::string name = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return name;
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
    std::wstring route = widen(unixNameOf(full.substr(0, cut + 1)));
    if (route.empty())
        return L"";
    route = L"\\??\\unix" + route;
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

// --- Linux's own calls, for what no Windows name can say ---

// NOTE: Wine turns a Unix name into UTF-16 and back on the way to the file, so a name's byte
// that is no UTF-8 arrives as U+FFFD and a backslash in it as a separator: neither can be said
// to Wine. Such a file is reached through a symbolic link that Linux itself makes (through the
// i386 system call gate, which a 32-bit Wine process has) in a folder of this process's own
// under /tmp, named by a number and the file's extension, by which Media Foundation chooses
// its reader. The folder goes when the process ends.
long linuxCall(long number, long a = 0, long b = 0, long c = 0) {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c) : "memory");
    return result;
}

constexpr long kLinuxRead = 3, kLinuxOpen = 5, kLinuxClose = 6, kLinuxUnlink = 10,
               kLinuxGetPid = 20, kLinuxMkdir = 39, kLinuxRmdir = 40, kLinuxSymlink = 83;
constexpr long kOpenPath = 010000000, kOpenCloseOnExec = 02000000; // O_PATH, O_CLOEXEC

// The links made for names Wine cannot say, and their folder.
struct Links {
    std::mutex lock;
    std::string folder;                      // "" until the first link
    std::map<std::string, std::string> made; // Unix name -> the link's
    ~Links() {
        for (const auto& [name, link] : made)
            linuxCall(kLinuxUnlink, reinterpret_cast<long>(link.c_str()));
        if (!folder.empty())
            linuxCall(kLinuxRmdir, reinterpret_cast<long>(folder.c_str()));
    }
};

// The extension of the last part of unix ("" when it has none, or one Wine cannot say).
std::string extension(const std::string& unix) {
    const size_t dot = unix.find_last_of("./");
    if (dot == std::string::npos || unix[dot] != '.')
        return "";
    const std::string ext = unix.substr(dot);
    for (const char c : ext)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\\' || c < 0x20)
            return "";
    return ext;
}

// The Unix name of a link to the Unix name unix, made for it once; "" when none can be made.
std::string linkTo(const std::string& unix) {
    static Links links;
    const std::lock_guard<std::mutex> guard(links.lock);
    if (const auto it = links.made.find(unix); it != links.made.end())
        return it->second;
    if (links.folder.empty()) {
        const std::string base = "/tmp/vishost-" + std::to_string(linuxCall(kLinuxGetPid)) + "-";
        for (int attempt = 0; attempt < 100 && links.folder.empty(); ++attempt) {
            const std::string folder = base + std::to_string(GetTickCount() + attempt);
            if (linuxCall(kLinuxMkdir, reinterpret_cast<long>(folder.c_str()), 0700) == 0)
                links.folder = folder;
        }
        if (links.folder.empty())
            return "";
    }
    const std::string link =
        links.folder + "/" + std::to_string(links.made.size() + 1) + extension(unix);
    if (linuxCall(kLinuxSymlink, reinterpret_cast<long>(unix.c_str()),
                  reinterpret_cast<long>(link.c_str())) != 0)
        return "";
    links.made.emplace(unix, link);
    return link;
}

// Whether Linux finds something at the Unix name unix.
bool linuxStands(const std::string& unix) {
    const long fd =
        linuxCall(kLinuxOpen, reinterpret_cast<long>(unix.c_str()), kOpenPath | kOpenCloseOnExec);
    if (fd < 0)
        return false;
    linuxCall(kLinuxClose, fd);
    return true;
}

// Whether s is well-formed UTF-8 (what survives Wine's way to the file).
bool wellFormed(const std::string& s) {
    return narrow(widen(s)) == s;
}

// The Unix folder the Windows folder w stands for, with no slash at its end ("" for the root),
// or false when Wine gives it none or it lies in a drive of Wine's own (C: and the like, where
// Windows's rules hold): only the drive that is Linux's own file system holds Linux names.
bool linuxFolder(const std::wstring& w, std::string& out) {
    std::wstring root = w.substr(0, 3);
    if (!drivePrefix(root))
        return false;
    root.resize(2);
    if (unixNameOf(root + L"\\") != "/")
        return false;
    out = unixNameOf(w);
    if (out.empty() || out[0] != '/')
        return false;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return true;
}

// Joins the parts of name (split at '/', and at '\' too when backslashes part) onto folder,
// "." and ".." taken as Windows takes them, as text.
std::string joined(std::string folder, const std::string& name, bool backslashParts) {
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find_first_of(backslashParts ? "/\\" : "/", at);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(at, end - at);
        if (part == "..") {
            const size_t up = folder.find_last_of('/');
            folder.erase(up == std::string::npos ? 0 : up);
        } else if (!part.empty() && part != ".") {
            folder += "/" + part;
        }
        at = end + 1;
    }
    return folder.empty() ? "/" : folder;
}

// The Unix name of path when it is a Linux name under Wine: absolute from '/', relative to a
// current folder on Linux's drive, or on that drive by its letter. A backslash is a part of the
// name where the name so taken stands, else it parts folders as on Windows. False for a name
// of another drive, a network name, or a drive-relative one ("C:x") that is no Linux name.
bool linuxName(const std::string& path, std::string& unix) {
    const std::wstring w = widen(path);
    std::string base, rest;
    bool literalBackslash = path.find('\\') != std::string::npos;
    if (!path.empty() && path[0] == '/' && !(path.size() > 1 && slash(w[1]))) {
        rest = path;
    } else if (drivePrefix(w) && w.size() > 2 && slash(w[2])) {
        if (!linuxFolder(w.substr(0, 3), base))
            return false;
        rest = path.substr(3);
        literalBackslash = false; // a Windows name: its backslashes part folders
    } else if (!path.empty() && slash(w[0])) {
        return false; // the current drive's root or a network name: Windows's
    } else {
        std::wstring here(MAX_PATH, L'\0');
        DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data());
        if (n >= here.size()) {
            here.resize(n + 1);
            n = GetCurrentDirectoryW(static_cast<DWORD>(here.size()), here.data());
        }
        here.resize(n);
        if (n == 0 || !linuxFolder(here, base))
            return false;
        rest = path;
        // "C:x" is a drive's relative name to Windows: a Linux name here only where it stands.
        if (drivePrefix(w) &&
            !linuxStands(joined(base, rest.substr(0, rest.find_first_of("/\\")), false)))
            return false;
    }
    if (literalBackslash) {
        const std::string literal = joined(base, rest, false);
        if (linuxStands(literal)) {
            unix = literal;
            return true;
        }
    }
    unix = joined(base, rest, true);
    return true;
}

// Whether path may be a Linux name: under Wine, and not in one of the system's own forms.
bool unixNamesFile(const std::string& path) {
    return unixNameCall() && path.compare(0, 4, R"(\\?\)") != 0 &&
           path.compare(0, 4, R"(\??\)") != 0 && path.compare(0, 4, R"(\\.\)") != 0;
}

} // namespace

bool sayableName(const std::string& path) {
    std::string unix;
    if (!unixNamesFile(path) || !linuxName(path, unix))
        return true;
    return wellFormed(unix) && unix.find('\\') == std::string::npos;
}

std::wstring systemPath(const std::string& path) {
    const std::wstring w = widen(path);
    // Names already in the system's own forms are meant as they are.
    if (!unixNamesFile(path))
        return w;
    // NOTE: Wine takes a Windows name without regard to case (TAKE.WAV opens take.wav when no
    // TAKE.WAV stands, and a new TAKE.WAV replaces take.wav), gives names such as COM1.wav,
    // Aux.mp3 or nul.flac to its devices (COM1 is /dev/ttyS0, where a read blocks), and refuses
    // ? " * < > |, colons and controls (ERROR_INVALID_NAME). Its NT name "\??\unix\" + the Unix
    // name, backslashes for its slashes, reaches exactly the Linux file of that name, in its
    // case, whatever it holds; so a Linux name goes that way.
    std::string unix;
    if (linuxName(path, unix)) {
        if ((!wellFormed(unix) || unix.find('\\') != std::string::npos) && linuxStands(unix)) {
            const std::string link = linkTo(unix);
            if (!link.empty())
                unix = link;
        }
        std::wstring route = L"\\??\\unix" + widen(unix);
        for (wchar_t& c : route)
            if (c == L'/')
                c = L'\\';
        return route;
    }
    // A name of one of Wine's own drives, under Windows's rules but for the characters Windows
    // forbids, which reach the file through the Unix name of its folder. A name such as
    // "a:b\x.mp3" is a drive's relative path to Windows when no folder a:b stands here.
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

std::vector<std::string> rawArguments(const std::vector<std::wstring>& wide) {
    std::vector<std::string> args;
    for (const std::wstring& a : wide)
        args.push_back(narrow(a));
    if (!unixNameCall())
        return args;
    // NOTE: Wine builds the Windows command line from Linux's arguments through UTF-16, where a
    // byte that is no UTF-8 becomes U+FFFD; Linux keeps the bytes in /proc/PID/cmdline (Wine
    // puts the program's own name first, the arguments after it, NULs after them). Each
    // argument whose bytes give its Windows form is taken as those bytes.
    const std::string name = "/proc/" + std::to_string(linuxCall(kLinuxGetPid)) + "/cmdline";
    const long fd = linuxCall(kLinuxOpen, reinterpret_cast<long>(name.c_str()), kOpenCloseOnExec);
    if (fd < 0)
        return args;
    std::string text;
    char chunk[4096];
    for (long got;
         (got = linuxCall(kLinuxRead, fd, reinterpret_cast<long>(chunk), sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(got));
    linuxCall(kLinuxClose, fd);
    std::vector<std::string> linux;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\0', at), text.size());
        linux.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (size_t i = 0; i < args.size() && i + 1 < linux.size(); ++i)
        if (widen(linux[i + 1]) == wide[i])
            args[i] = linux[i + 1];
    return args;
}
