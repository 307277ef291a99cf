// The player's side of the plug-in's face: LoadLibrary, the header getter and the module list.
#include "plugin/plugin_loader.h"

#include "system/errors.h"
#include "system/file_identity.h"
#include "system/path.h"
#include "system/text.h"

// Loads a DLL, then checks its export, header version and modules in turn. A failure after the
// load goes through unloadPlugin, so the caller gets an empty LoadedPlugin. The header and modules
// belong to the DLL and must not be used once it is unloaded.
bool pluginFileStands(const std::string& path, std::string& error) {
    if (GetFileAttributesW(systemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    error = "no such plug-in file: " + path;
    return false;
}

namespace {

// The identity of the file at the system name wide; false where none opens.
bool identityAt(const std::wstring& wide, FileId& id) {
    HANDLE f = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = fileIdOf(f, id);
    CloseHandle(f);
    return ok;
}

// The name to load the plug-in at path by. NOTE: a DLL loaded by its "\??\unix\" name has
// that name as its module's, and a plug-in that finds its folder by its module's name (for its
// settings) would not find it; so it is loaded by its Windows name wherever that reaches the
// same file.
std::wstring loadName(const std::string& path) {
    const std::wstring exact = systemPath(path);
    std::wstring plain(MAX_PATH, L'\0');
    const DWORD n = GetFullPathNameW(widen(path).c_str(), MAX_PATH, plain.data(), nullptr);
    if (n == 0 || n >= MAX_PATH)
        return exact;
    plain.resize(n);
    if (plain.compare(0, 4, L"\\\\.\\") == 0)
        return exact; // a name Windows keeps for a device (COM1.dll): never opened as one
    FileId a, b;
    return plain != exact && identityAt(exact, a) && identityAt(plain, b) && a == b ? plain : exact;
}

} // namespace

bool loadPlugin(const std::string& path, LoadedPlugin& out, std::string& error) {
    out = LoadedPlugin{};
    if (!pluginFileStands(path, error))
        return false;
    const std::wstring wide = loadName(path);
    // No system error boxes for a file that is not a loadable DLL.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    out.dll = LoadLibraryW(wide.c_str());
    SetErrorMode(oldMode);
    if (!out.dll) {
        // The system's words for a file that is no program at all name it "%1".
        if (GetLastError() == ERROR_BAD_EXE_FORMAT)
            error = path + " is not a loadable 32-bit DLL: no program file the system can load";
        else
            error = lastError(path + " is not a loadable 32-bit DLL");
        return false;
    }
    auto getHeader = reinterpret_cast<winampVisHeader* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(out.dll, "winampVisGetHeader")));
    if (!getHeader) {
        error = path + " does not export winampVisGetHeader: not a visualisation plug-in";
        unloadPlugin(out);
        return false;
    }
    out.header = getHeader();
    if (!out.header || out.header->version != VIS_HDRVER) {
        error = path + ": header version " +
                (out.header ? std::to_string(out.header->version) : std::string("(none)")) +
                ", expected 257 (0x101)";
        unloadPlugin(out);
        return false;
    }
    for (int i = 0; i < kMaxModules; ++i) {
        winampVisModule* m = out.header->getModule ? out.header->getModule(i) : nullptr;
        if (!m)
            break;
        out.modules.push_back(m);
    }
    if (out.modules.empty()) {
        error = path + ": the module getter yields no module";
        unloadPlugin(out);
        return false;
    }
    return true;
}

void unloadPlugin(LoadedPlugin& plugin) {
    if (plugin.dll)
        FreeLibrary(plugin.dll);
    // Clearing the handle makes a second call harmless.
    plugin = LoadedPlugin{};
}
