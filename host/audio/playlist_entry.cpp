// Playlist entry lines read as paths, file URIs or URLs.
#include "audio/playlist_entry.h"

namespace {

bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The length of the URL scheme and "://" that line starts with ("http://"), or 0. One letter
// before a colon is a drive's ("C://x"), not a scheme.
size_t schemeLength(const std::string& line) {
    size_t i = 0;
    while (i < line.size() &&
           (letter(line[i]) || (i > 0 && ((line[i] >= '0' && line[i] <= '9') || line[i] == '+' ||
                                          line[i] == '-' || line[i] == '.'))))
        ++i;
    return i >= 2 && line.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

bool sameLetters(const std::string& a, const char* lower) {
    size_t i = 0;
    for (; lower[i]; ++i)
        if (i >= a.size() || (letter(a[i]) ? a[i] | 0x20 : a[i]) != lower[i])
            return false;
    return i == a.size();
}

} // namespace

std::string entryPath(const std::string& line, std::string& error) {
    error.clear();
    if (line.empty()) {
        error = "an empty entry names no file";
        return "";
    }
    const bool fileUri = line.size() >= 5 && sameLetters(line.substr(0, 5), "file:");
    if (!fileUri) {
        if (schemeLength(line) > 0) {
            error = "URLs are not played, only files: " + line;
            return "";
        }
        return line;
    }
    // file:PATH, file:/PATH, file:///PATH or file://HOST/PATH; the query and fragment are not
    // the file's.
    const size_t end = line.find_first_of("?#", 5);
    std::string rest = line.substr(5, end == std::string::npos ? end : end - 5);
    if (rest.compare(0, 2, "//") == 0) {
        const size_t slash = rest.find('/', 2);
        const std::string host = rest.substr(2, slash == std::string::npos ? slash : slash - 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
        // "file://C:/Music/x.mp3", as some players write it: the drive is no host.
        if (host.size() == 2 && letter(host[0]) && host[1] == ':')
            rest = host + rest;
        else if (!host.empty() && !sameLetters(host, "localhost")) {
            error = "files of other hosts are not played: " + line;
            return "";
        }
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        const int hi = rest[i] == '%' && i + 2 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        const int lo = hi >= 0 ? hexDigit(rest[i + 2]) : -1;
        if (lo < 0) {
            path += rest[i];
            continue;
        }
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (path.find('\0') != std::string::npos) {
        error = "the file URI encodes a NUL byte, which no file name holds: " + line;
        return "";
    }
    // "/C:/Music/x.mp3" is Windows's drive C:.
    if (path.size() >= 3 && path[0] == '/' && letter(path[1]) && path[2] == ':')
        path.erase(0, 1);
    if (path.empty()) {
        error = "the file URI names no file: " + line;
        return "";
    }
    return path;
}
