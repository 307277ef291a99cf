// Telling whether two names lead to the same file: by the file itself where it exists, by the
// full path where it does not.
#pragma once

#include <windows.h>

#include <string>

// A file's identity on its volume: the same for every spelling of its name (relative, in other
// case, through the \\?\ prefix).
struct FileId {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;

    bool operator==(const FileId& o) const {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
};

// The identity of an open file; false when the system gives none.
bool fileIdOf(HANDLE file, FileId& out);

// What stands at path (UTF-8).
enum class PathKind {
    Nothing, // no file or folder there (or the name cannot be reached)
    File,    // a file on a disk
    Folder,
    Device, // a device or pipe (Z:\dev\full, \\.\pipe\...): nothing of the user's to lose
};

// What stands at path, and its identity when it is a file or folder.
PathKind lookUpPath(const std::string& path, FileId& id);

// The full path without the \\?\ prefix, in lower case (under Wine, a Linux name's Unix name
// in its own case): one spelling for names that do not (yet) exist, to be compared as text.
std::string comparablePath(const std::string& path);

// Whether a and b name the same file: by identity when both exist, else by comparablePath.
bool samePath(const std::string& a, const std::string& b);
