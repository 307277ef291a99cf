// What a playlist's entry line names: a path as it stands, the path of a file URI, or a URL,
// which vishost does not play. Plain C++, so that it builds anywhere (the fuzz harness runs it
// natively).
#pragma once

#include <string>

// The path the entry line names, or "" with error set to one line: a file URI
// ("file:///music/My%20Song.mp3", "file://localhost/...", "file:///C:/Music/x.mp3") gives its
// path percent-decoded, exactly the bytes it encodes; a URL of another scheme, a file URI of
// another host, or one that encodes a NUL byte is refused; any other line is a path as it is.
std::string entryPath(const std::string& line, std::string& error);
