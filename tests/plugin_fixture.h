// A module record pointed at a private copy of the DLL, so each test has its own settings file.
#pragma once

#include "files.h"
#include "plugin/entry.h"
#include "state/vis_state.h"

#include <gtest/gtest.h>

#include <cstring>

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeScratchDir("t");
        ASSERT_FALSE(dir.empty());
        dll = LoadLibraryA(copyPlugin(dir).c_str());
        ASSERT_NE(dll, nullptr);
        mod = visGetModule(0);
        std::memset(mod->spectrumData, 0, sizeof mod->spectrumData);
        mod->hDllInstance = dll;
        mod->hwndParent = nullptr;
        windowSettings = {50, 50, 320, 240};
    }
    void TearDown() override {
        mod->hDllInstance = nullptr;
        mod->hwndParent = nullptr;
        FreeLibrary(dll);
    }
    std::string iniPath() const {
        return dir + "plugin.ini";
    }

    std::string dir;
    HMODULE dll = nullptr;
    winampVisModule* mod = nullptr;
};
