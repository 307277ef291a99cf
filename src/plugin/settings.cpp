// Loading and saving the four window settings through the platform's profile functions.
#include "settings.h"

#include "state/vis_state.h"

#include <cstring>

namespace {

// Loading and saving walk one table of key names and member pointers, so the two cannot disagree
// about a name. Each rebuilds the path from the DLL's own location and does nothing when that
// fails. The module's description is the section name, so changing it leaves earlier saved values
// unread.
const char kIniName[] = "plugin.ini";

struct SettingsKey {
    const char* name;
    int WindowSettings::*field;
};

const SettingsKey kKeys[] = {
    {"screen_x", &WindowSettings::screen_x},
    {"screen_y", &WindowSettings::screen_y},
    {"screen_w", &WindowSettings::screen_w},
    {"screen_h", &WindowSettings::screen_h},
};

} // namespace

bool iniPathFromModulePath(char path[MAX_PATH]) {
    const char* slash = std::strrchr(path, '\\');
    size_t dirLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    // The name takes 11 bytes with its terminator, so a directory part of up to 249 characters
    // fits in 260.
    if (dirLen + sizeof kIniName > MAX_PATH)
        return false;
    std::memcpy(path + dirLen, kIniName, sizeof kIniName);
    return true;
}

bool buildIniPath(winampVisModule* mod, char path[MAX_PATH]) {
    DWORD len = GetModuleFileNameA(mod->hDllInstance, path, MAX_PATH);
    // 0 is a failure, MAX_PATH a truncated name: neither locates the DLL's directory.
    if (len == 0 || len >= MAX_PATH)
        return false;
    return iniPathFromModulePath(path);
}

void loadWindowSettings(winampVisModule* mod) {
    char path[MAX_PATH];
    if (!buildIniPath(mod, path))
        return;
    for (const SettingsKey& key : kKeys) {
        int& value = windowSettings.*key.field;
        // The current value doubles as the default, so a missing file or key changes nothing.
        value = static_cast<int>(GetPrivateProfileIntA(mod->description, key.name, value, path));
    }
}

void saveWindowSettings(winampVisModule* mod) {
    char path[MAX_PATH];
    if (!buildIniPath(mod, path))
        return;
    for (const SettingsKey& key : kKeys) {
        char text[16];
        wsprintfA(text, "%d", windowSettings.*key.field);
        WritePrivateProfileStringA(mod->description, key.name, text, path);
    }
}
