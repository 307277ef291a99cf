// Fuzzes the reading of a playlist's entry line: whatever the bytes, it ends, a path it gives is
// never empty and holds no NUL, a line that is no URI is its own path, and a file URI made by
// percent-encoding every byte of a path gives that path back exactly.
#include "audio/playlist_entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    // A playlist that holds a NUL is refused before any line of it is read.
    if (line.find('\0') != std::string::npos)
        return 0;
    std::string error;
    const std::string path = entryPath(line, error);
    if (error.empty() != !path.empty() || path.find('\0') != std::string::npos)
        std::abort();
    std::string head = line.substr(0, 5);
    for (char& c : head)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    const bool uri = line.find("://") != std::string::npos || head == "file:";
    if (!uri && error.empty() && path != line)
        std::abort();
    // The round trip, for an absolute path that names no drive.
    const std::string absolute = "/" + line;
    if (!(line.size() >= 2 && line[1] == ':' &&
          ((line[0] | 0x20) >= 'a' && (line[0] | 0x20) <= 'z'))) {
        std::string encoded = "file:///";
        char hex[4];
        for (const char c : line) {
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            encoded += hex;
        }
        if (entryPath(encoded, error) != absolute || !error.empty())
            std::abort();
    }
    return 0;
}
