// vishost: plays the media player's part for a visualisation plug-in, to a track of audio.
#include "audio.h"
#include "options.h"
#include "plugin_loader.h"
#include "vis_run.h"

#include <cstdio>

namespace {

enum ExitCode { kOk = 0, kExitUsage = 2, kBadAudio = 3, kBadPlugin = 4, kInitFailed = 5 };

const UINT kRunDone = WM_APP + 1;

struct HostState {
    VisRun* run;
    bool done;
};

LRESULT CALLBACK hostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<HostState*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_CLOSE: {
        // The visualisation thread winds down first; the window goes when it is done.
        if (state && state->run && !state->done) {
            state->run->stop = true;
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    }
    case kRunDone: {
        state->done = true;
        DestroyWindow(hwnd);
        return 0;
    }
    case WM_DESTROY: {
        PostQuitMessage(0);
        return 0;
    }
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND createHostWindow(HostState* state, const char* title) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = hostProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
    wc.lpszClassName = "vishost";
    RegisterClassA(&wc);
    // Beside the plug-in's default place, so that the two do not overlap.
    HWND hwnd = CreateWindowExA(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 420,
                                50, 320, 120, nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd)
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    return hwnd;
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "vishost: error: %s\n", message.c_str());
    return code;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!parseOptions(argc, argv, opt, error)) {
        if (error == kUsage) {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        std::fprintf(stderr, "vishost: error: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }

    Audio audio;
    if (!opt.audio.empty() && !loadAudioFile(opt.audio, audio, error))
        return fail(kBadAudio, error);
    if (!opt.audio.empty() && audio.frames() == 0)
        return fail(kBadAudio, opt.audio + ": no samples");

    LoadedPlugin plugin;
    if (!loadPlugin(opt.plugin, plugin, error))
        return fail(kBadPlugin, error);
    if (opt.module >= static_cast<int>(plugin.modules.size()))
        return fail(kBadPlugin, "the plug-in has " + std::to_string(plugin.modules.size()) +
                                    " module(s); there is no module " + std::to_string(opt.module));
    winampVisModule* mod = plugin.modules[opt.module];
    if (!opt.captureDir.empty())
        CreateDirectoryA(opt.captureDir.c_str(), nullptr);

    VisRun run;
    run.options = &opt;
    run.audio = &audio;
    run.module = mod;
    run.doneMessage = kRunDone;
    HostState state = {opt.config ? nullptr : &run, false};
    const std::string title = std::string("vishost - ") + plugin.header->description;
    HWND host = createHostWindow(&state, title.c_str());
    if (!host)
        return fail(kBadPlugin, "cannot create the host window");

    // The player fills these before it calls any entry point.
    mod->hwndParent = host;
    mod->hDllInstance = plugin.dll;
    if (mod->sRate == 0)
        mod->sRate = audio.sampleRate ? audio.sampleRate : 44100;
    mod->nCh = audio.channels ? audio.channels : 2;

    if (opt.config) {
        if (opt.verbose)
            std::printf("call Config\n");
        mod->Config(mod);
        DestroyWindow(host);
        return kOk;
    }

    run.host = host;
    HANDLE thread = CreateThread(nullptr, 0, visThread, &run, 0, nullptr);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    if (run.ending == Ending::InitFailed)
        return fail(kInitFailed, "the plug-in's Init failed");
    std::printf("vishost: %lld frames in %.1f s (%.1f fps); ended: %s\n", run.frames, run.elapsed,
                run.elapsed > 0 ? static_cast<double>(run.frames) / run.elapsed : 0.0,
                endingText(run.ending));
    if (!run.error.empty())
        return fail(kBadAudio, run.error);
    // The plug-in stays loaded: the player unloads it only when it exits.
    return kOk;
}
