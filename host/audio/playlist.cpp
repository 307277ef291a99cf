// Reading .m3u and .m3u8 playlists as they play: a stack of open lists and their read positions.
#include "audio/playlist.h"

#include "audio/playlist_entry.h"

#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace {

// Turns the arguments into a sequence of tracks, walking nested playlists depth first. While open_
// holds lists, next() reads from the innermost one; once it is empty, next() moves on to the next
// argument. A playlist met either way goes through open(), which reads and decodes the whole file
// and pushes it, and the loop then carries on inside it. nextEntry() advances a list's read
// position, and a list that has run out is popped, so reading resumes in its parent just after the
// line that named it.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A path ending in .m3u or .m3u8 (any case).
bool isPlaylist(const std::string& path) {
    const std::string l = lowerAscii(path);
    return endsWith(l, ".m3u") || endsWith(l, ".m3u8");
}

// "C:\..." or "\..." (or with slashes); "a:b\x.mp3" names the folder a:b beside the list.
bool isAbsolute(const std::string& p) {
    // "C:x.mp3" has no slash after the colon, so it counts as relative.
    return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) ||
           (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

bool validUtf8(const std::string& s) {
    // The conversion fails on a length of 0, so empty text is accepted before the call.
    return s.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                            static_cast<int>(s.size()), nullptr, 0) > 0;
}

// UTF-16 bytes after their byte-order mark, as UTF-8 (an odd last byte is dropped).
std::string fromUtf16(const std::string& bytes, bool bigEndian) {
    std::wstring wide(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        // The unsigned casts keep bytes from 0x80 up from sign-extending into the other half. The
        // bytes 41 00 in little-endian order, or 00 41 in big-endian, both give 0x0041.
        const auto lo = static_cast<unsigned char>(bytes[2 * i + (bigEndian ? 1 : 0)]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + (bigEndian ? 0 : 1)]);
        wide[i] = static_cast<wchar_t>(lo | (hi << 8));
    }
    return narrow(wide);
}

// The playlist's bytes as UTF-8 text, by its byte-order mark, else by its kind.
std::string decode(std::string bytes, const std::string& path) {
    if (bytes.compare(0, 2, "\xFF\xFE") == 0)
        return fromUtf16(bytes.substr(2), false);
    if (bytes.compare(0, 2, "\xFE\xFF") == 0)
        return fromUtf16(bytes.substr(2), true);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return bytes.substr(3);
    // A .m3u8 is taken as UTF-8 without a check; other names fall through to the code page only
    // when their bytes are not valid UTF-8.
    if (endsWith(lowerAscii(path), ".m3u8") || validUtf8(bytes))
        return bytes;
    std::wstring wide(bytes.size(), L'\0');
    // The buffer starts with one wide character per byte and is cut to the count written; a failed
    // conversion returns 0 and leaves the text empty.
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, bytes.data(),
                                                        static_cast<int>(bytes.size()), wide.data(),
                                                        static_cast<int>(wide.size()))));
    return narrow(wide);
}

} // namespace

TrackList::TrackList(std::vector<std::string> args, Refusal refuse)
    : args_(std::move(args)), refuse_(std::move(refuse)) {}

bool TrackList::open(const std::string& path, Track& out) {
    out = {path, ""};
    // Eight lists may be open at once; with those on the stack, a ninth is refused before its file
    // is touched.
    if (static_cast<int>(open_.size()) >= kMaxPlaylistDepth) {
        out.error = "playlists nested more than " + std::to_string(kMaxPlaylistDepth) +
                    " deep: " + path + " is not read";
        return false;
    }
    const std::wstring wide = systemPath(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would be
    // reported as a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        out.error = "the playlist " + path + " is a folder";
        return false;
    }
    HANDLE f = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        out.error = lastError("cannot read the playlist " + path);
        return false;
    }
    OpenList list;
    list.path = path;
    LARGE_INTEGER size = {};
    std::string bytes;
    // Failures in this chain only set out.error, so that all of them reach CloseHandle below. The
    // identity is compared with the lists still open, not with finished ones: a playlist may be
    // named twice in a row, but not from within itself.
    if (!fileIdOf(f, list.id) || !GetFileSizeEx(f, &size)) {
        out.error = lastError("cannot read the playlist " + path);
    } else if (std::any_of(open_.begin(), open_.end(),
                           [&](const OpenList& o) { return o.id == list.id; })) {
        out.error = "the playlist " + path + " names itself";
    } else if (size.QuadPart < 0 ||
               static_cast<unsigned long long>(size.QuadPart) > kMaxPlaylistBytes) {
        out.error = "the playlist " + path + " is larger than 16 MiB";
    } else {
        // The size limit checked above also keeps the length within the DWORD that ReadFile takes.
        // An empty file skips the read, and 0 bytes got matches its size.
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        if (!bytes.empty() &&
            !ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr))
            out.error = lastError("cannot read the playlist " + path);
        else if (got != bytes.size())
            out.error = "cannot read the playlist " + path + ": it shrank while being read";
    }
    CloseHandle(f);
    if (!out.error.empty())
        return false;
    list.text = decode(std::move(bytes), path);
    // UTF-16 text without a mark usually lands here: ASCII letters in it carry zero bytes, which
    // pass as valid UTF-8.
    if (list.text.find('\0') != std::string::npos) {
        out.error = "the playlist " + path +
                    " holds NUL characters: not text (UTF-16 needs its byte-order mark)";
        return false;
    }
    const size_t slash = path.find_last_of("\\/");
    // The slash is kept, so that folder + entry is a plain join: "lists/a.m3u" gives "lists/", and
    // "a.m3u" gives "".
    list.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    open_.push_back(std::move(list));
    return true;
}

bool TrackList::nextEntry(OpenList& list, std::string& line) {
    const std::string& text = list.text;
    while (list.at < text.size()) {
        size_t end = text.find('\n', list.at);
        if (end == std::string::npos)
            end = text.size();
        line.assign(text, list.at, end - list.at);
        // After a last line without a newline this is size + 1, which the loop's test still ends
        // on.
        list.at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.empty() && line[0] != '#')
            return true;
    }
    return false;
}

bool TrackList::next(Track& out) {
    // Entries handed out with an error count towards the limit too.
    if (last_ > 0 && taken_ >= last_)
        return false;
    for (;;) {
        if (open_.empty()) {
            if (arg_ >= args_.size())
                return false;
            // The argument is used up before it is opened, so one that fails is reported once and
            // the next call moves on.
            const std::string& arg = args_[arg_++];
            if (arg.empty())
                out = {arg, "an empty track name on the command line"};
            else if (!isPlaylist(arg))
                out = {arg, ""};
            else if (open(arg, out))
                continue;
            ++taken_;
            return true;
        }
        OpenList& list = open_.back();
        std::string line;
        if (!nextEntry(list, line)) {
            const bool named = list.named;
            // Both values are taken out of the list before pop_back destroys it.
            const std::string path = std::move(list.path);
            open_.pop_back();
            if (named)
                continue;
            out = {path, "the playlist " + path + " names no tracks"};
            ++taken_;
            return true;
        }
        // Set before the line is judged: a list whose only entry is refused reports that entry,
        // and not also that it names no tracks.
        list.named = true;
        std::string error;
        std::string named = entryPath(line, error);
        if (!error.empty()) {
            out = {line, error};
            ++taken_;
            return true;
        }
        // Players write the folders of an entry apart with backslashes, Windows's way: in a
        // list named by a Linux name they are slashes, so the entry is the path it resolves to.
        if (!isAbsolute(named) && list.path.find('\\') == std::string::npos)
            std::replace(named.begin(), named.end(), '\\', '/');
        // In the list "music/a.m3u", the entry "x\y.mp3" becomes "music/x/y.mp3".
        const std::string entry = isAbsolute(named) ? named : list.folder + named;
        if (isPlaylist(entry)) {
            // A successful open() pushes onto open_, which may move its elements, so `list` must
            // not be used after this call. On failure out already holds the error and is handed
            // out as this entry.
            if (open(entry, out))
                continue;
        } else {
            // Only entries of playlists are put to refuse_; tracks named directly as arguments are
            // not.
            out = {entry, refuse_ ? refuse_(entry) : ""};
        }
        ++taken_;
        return true;
    }
}
