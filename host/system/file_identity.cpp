// File identities from the system's handle information, and full paths for names not there yet.
#include "system/file_identity.h"

#include "system/path.h"
#include "system/text.h"

// Two names are compared here by what they open, or as text when that gives no answer. samePath
// looks both up, and compares volume and index numbers if each is a file or folder. Otherwise it
// compares the full, lower-case paths, which need nothing to exist.
bool fileIdOf(HANDLE file, FileId& out) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file, &info))
        return false;
    out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

PathKind lookUpPath(const std::string& path, FileId& id) {
    if (path.empty())
        return PathKind::Nothing;
    // No access asked, only attributes: a file another program holds open still answers.
    // BACKUP_SEMANTICS lets the same call open a folder.
    HANDLE f = CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return PathKind::Nothing;
    // Device stands for whatever opens but is no disk file or gives no information; id is then
    // left as the caller had it.
    PathKind kind = PathKind::Device;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(f) == FILE_TYPE_DISK && GetFileInformationByHandle(f, &info)) {
        id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
        kind =
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::File;
    }
    CloseHandle(f);
    return kind;
}

std::string comparablePath(const std::string& path) {
    std::wstring w = systemPath(path);
    // A Linux name is its Unix name, in its own case.
    if (w.compare(0, 9, L"\\??\\unix\\") == 0)
        return narrow(w);
    if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        w = L"\\\\" + w.substr(8);
    else if (w.compare(0, 4, L"\\\\?\\") == 0)
        w.erase(0, 4);
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n > 0) {
        std::wstring full(n, L'\0');
        const DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
        if (got > 0 && got < n) {
            full.resize(got);
            w = full;
        }
    }
    return lowerAscii(narrow(w));
}

bool samePath(const std::string& a, const std::string& b) {
    FileId ia, ib;
    const PathKind ka = lookUpPath(a, ia), kb = lookUpPath(b, ib);
    if ((ka == PathKind::File || ka == PathKind::Folder) &&
        (kb == PathKind::File || kb == PathKind::Folder))
        return ia == ib;
    return comparablePath(a) == comparablePath(b);
}
