// Paths, scratch folders and files for the tests and the benchmarks.
#include "files.h"

#include <windows.h>

#include <atomic>
#include <fstream>
#include <sstream>

std::string exeDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    // Keeps the trailing backslash: "C:\t\a.exe" has its last one at index 4, so five characters
    // stay, "C:\t\".
    return s.substr(0, s.rfind('\\') + 1);
}

std::wstring exeDirWide() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.rfind(L'\\') + 1);
}

std::string builtPluginPath() {
    return exeDir() + "quadspin.dll";
}

std::string makeScratchDir(const char* tag) {
    static std::atomic<int> counter{0};
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    for (;;) {
        std::ostringstream name;
        // The counter moves on at every try, so a name left by an earlier process with the same id
        // is skipped on the next pass.
        name << temp << "quadspin-" << tag << "-" << GetCurrentProcessId() << "-" << counter++
             << "\\";
        // Creating the folder is itself the test for a free name, so two callers cannot both get
        // it.
        if (CreateDirectoryA(name.str().c_str(), nullptr))
            return name.str();
        // Another error would recur for every name, so the loop ends with an empty string.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
    }
}

std::string copyPlugin(const std::string& dir, const char* name) {
    std::string to = dir + name;
    CopyFileA(builtPluginPath().c_str(), to.c_str(), FALSE);
    return to;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty.
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream closes at the semicolon, so the text is written out before the return.
    std::ofstream(path, std::ios::binary) << text;
}

bool fileExists(const std::string& path) {
    // Folders count as well.
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
