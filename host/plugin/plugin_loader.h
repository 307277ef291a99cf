// Loading a visualisation plug-in DLL and reaching its header and modules, as the player does.
#pragma once

#include "vis_module.h"

#include <string>
#include <vector>

// The most modules read from a plug-in's module getter; --module runs one of 0 to this less one.
constexpr int kMaxModules = 64;

struct LoadedPlugin {
    HMODULE dll = nullptr;
    winampVisHeader* header = nullptr;
    std::vector<winampVisModule*> modules;
};

// Loads path (UTF-8) and checks it: a DLL, with winampVisGetHeader, header version 0x101, and at
// least one module. On failure the DLL is unloaded and error says what is wrong in one line.
bool loadPlugin(const std::string& path, LoadedPlugin& out, std::string& error);
void unloadPlugin(LoadedPlugin& plugin);

// Whether a file stands at path to be loaded, without loading it; false with loadPlugin's error.
bool pluginFileStands(const std::string& path, std::string& error);
