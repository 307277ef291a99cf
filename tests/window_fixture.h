// A host window that owns the plug-in's window, as the player's main window does.
#pragma once

#include "gl_window.h"
#include "plugin_fixture.h"
#include "window/window.h"

class WindowFixture : public PluginFixture {
protected:
    void SetUp() override {
        PluginFixture::SetUp();
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "quadspin test host";
        RegisterClassA(&wc);
        // Far from where the plug-in's windows open, so that screen read-backs see only them.
        host = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 1200,
                               900, 200, 150, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(host, nullptr);
        mod->hwndParent = host;
        pumpMessages();
    }
    void TearDown() override {
        if (visState.hwnd)
            visQuit(mod);
        pumpMessages();
        DestroyWindow(host);
        pumpMessages();
        PluginFixture::TearDown();
    }
    bool classRegistered() const {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        return GetClassInfoExA(dll, kVisClassName, &wc) != 0;
    }
    RECT outerRect() const {
        RECT r = {};
        GetWindowRect(visState.hwnd, &r);
        return r;
    }

    HWND host = nullptr;
};
