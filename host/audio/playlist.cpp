// Reading .m3u and .m3u8 playlists.
#include "audio/playlist.h"

#include "system/text.h"

#include <windows.h>

#include <algorithm>

namespace {

constexpr int kMaxDepth = 8;
constexpr size_t kMaxPlaylistBytes = 16u << 20;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isAbsolute(const std::string& p) {
    return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

// The full path, for telling whether two names are the same playlist.
std::string fullPath(const std::string& path) {
    wchar_t full[4096];
    const DWORD n = GetFullPathNameW(widen(path).c_str(), 4096, full, nullptr);
    return n > 0 && n < 4096 ? lowerAscii(narrow(full)) : lowerAscii(path);
}

bool readWhole(const std::string& path, std::string& out) {
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size = {};
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart >= 0 &&
              static_cast<unsigned long long>(size.QuadPart) <= kMaxPlaylistBytes;
    if (ok) {
        out.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = out.empty() ||
             (ReadFile(f, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) &&
              got == out.size());
    }
    CloseHandle(f);
    return ok;
}

bool validUtf8(const std::string& s) {
    return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                            static_cast<int>(s.size()), nullptr, 0) > 0;
}

void expand(const std::string& path, std::vector<std::string>& open, std::vector<Track>& out) {
    const std::string self = fullPath(path);
    if (std::find(open.begin(), open.end(), self) != open.end()) {
        out.push_back({path, "the playlist " + path + " names itself"});
        return;
    }
    if (static_cast<int>(open.size()) >= kMaxDepth) {
        out.push_back({path, "playlists nested too deeply at " + path});
        return;
    }
    std::string text;
    if (!readWhole(path, text)) {
        out.push_back({path, "cannot read the playlist " + path});
        return;
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    else if (!endsWith(lowerAscii(path), ".m3u8") && !validUtf8(text)) {
        std::wstring wide(static_cast<size_t>(text.size()), L'\0');
        wide.resize(static_cast<size_t>(
            MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                                static_cast<int>(wide.size()))));
        text = narrow(wide);
    }
    const size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    open.push_back(self);
    const size_t before = out.size();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty() || line[0] == '#')
            continue;
        const std::string entry = isAbsolute(line) ? line : folder + line;
        if (isPlaylist(entry))
            expand(entry, open, out);
        else
            out.push_back({entry, ""});
    }
    open.pop_back();
    if (out.size() == before)
        out.push_back({path, "the playlist " + path + " names no tracks"});
}

} // namespace

bool isPlaylist(const std::string& path) {
    const std::string l = lowerAscii(path);
    return endsWith(l, ".m3u") || endsWith(l, ".m3u8");
}

std::vector<Track> expandPlaylists(const std::vector<std::string>& args) {
    std::vector<Track> out;
    for (const std::string& a : args) {
        std::vector<std::string> open;
        if (isPlaylist(a))
            expand(a, open, out);
        else
            out.push_back({a, ""});
    }
    return out;
}
