// vishost: plays the media player's part for a visualisation plug-in, to tracks of audio.
#include "audio/audio_source.h"
#include "audio/live_capture.h"
#include "audio/playlist.h"
#include "exit_codes.h"
#include "frame_source.h"
#include "host_window.h"
#include "options.h"
#include "output/video.h"
#include "plugin/plugin_loader.h"
#include "system/errors.h"
#include "system/text.h"
#include "vis_run.h"

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <new>

namespace {

int fail(int code, const std::string& message) {
    printError(message);
    return code;
}

// The command line as UTF-8, from the system's wide-character copy of it, so that names
// outside the code page arrive whole.
std::vector<std::string> arguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv && i < argc; ++i)
        args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// Opens the tracks in order until one plays, saying why for each that does not.
bool openFirstTrack(VisRun& run) {
    Track t;
    while (run.tracks->next(t)) {
        if ((run.firstSource = openTrack(t))) {
            run.firstTrack = t;
            return true;
        }
    }
    return false;
}

// quadspin.dll in vishost's own folder: the plug-in run when --plugin names none.
std::string pluginBeside() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.erase(path.find_last_of(L"\\/") + 1);
    return narrow(path) + "quadspin.dll";
}

// Set by Ctrl+C, Ctrl+Break or the console's closing; the run ends as when its window closes.
std::atomic<bool>* interruptFlag = nullptr;

BOOL WINAPI onConsoleSignal(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: {
        if (interruptFlag)
            interruptFlag->store(true);
        return TRUE;
    }
    }
    return FALSE;
}

// A folder for the captured frames, made if it is not there.
bool makeFolder(const std::string& path) {
    const std::wstring w = widen(path);
    if (CreateDirectoryW(w.c_str(), nullptr))
        return true;
    const DWORD attributes = GetFileAttributesW(w.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int host() {
    Options opt;
    std::string error;
    if (!parseOptions(arguments(), opt, error)) {
        std::fprintf(stderr, "vishost: error: %s\n%s", error.c_str(), kUsage);
        return kExitUsage;
    }
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (opt.listDevices) {
        std::vector<CaptureDevice> devices;
        if (!listCaptureDevices(devices, error))
            return fail(kExitCapture, error);
        for (const CaptureDevice& d : devices)
            std::printf("%s %s%s\n", d.render ? "output" : "input ", d.name.c_str(),
                        d.isDefault ? "  (default)" : "");
        return kExitOk;
    }
    if (!opt.video.empty() && !opt.live && opt.audio.empty() && opt.frames < 0 && opt.seconds < 0)
        return fail(kExitUsage, "--video with no track needs --frames or --seconds");

    if (opt.plugin.empty())
        opt.plugin = pluginBeside();
    VisRun run;
    run.options = &opt;
    run.report = opt.video == "-" ? stderr : stdout;
    TrackList tracks(opt.audio);
    run.tracks = &tracks;
    if (!opt.config && !tracks.empty() && !openFirstTrack(run))
        return kExitAudio; // each track's line has been printed
    LiveCapture live;
    WavRecorder record;
    if (opt.live && !opt.config) {
        if (!live.open(opt.liveDevice, error))
            return fail(kExitCapture, error);
        run.live = &live;
    }
    if (!opt.record.empty() && !opt.config) {
        // One rate for the whole run: the live input's, or the first track's.
        run.recordRate = run.live          ? live.sampleRate()
                         : run.firstSource ? run.firstSource->sampleRate
                                           : 44100;
        if (!record.open(opt.record, run.recordRate, error))
            return fail(kExitOutput, error);
        run.record = &record;
    }

    LoadedPlugin plugin;
    if (!loadPlugin(opt.plugin, plugin, error))
        return fail(kExitPlugin, error);
    if (opt.module >= static_cast<int>(plugin.modules.size()))
        return fail(kExitPlugin, "the plug-in has " + std::to_string(plugin.modules.size()) +
                                     " module(s); there is no module " +
                                     std::to_string(opt.module));
    winampVisModule* mod = plugin.modules[static_cast<size_t>(opt.module)];
    if (!opt.captureDir.empty() && !makeFolder(opt.captureDir))
        return fail(kExitOutput, "cannot make the capture folder " + opt.captureDir);
    VideoWriter video;
    if (!opt.video.empty()) {
        if (!video.open(opt.video, error))
            return fail(kExitOutput, error);
        run.video = &video;
    }

    run.module = mod;
    run.doneMessage = kRunDone;
    HWND hostWindow = createHostWindow(opt.config ? nullptr : &run, plugin.header->description);
    if (!hostWindow)
        return fail(kExitOutput, "cannot create the host window");

    // The player fills these before it calls any entry point.
    mod->hwndParent = hostWindow;
    mod->hDllInstance = plugin.dll;

    if (opt.config) {
        if (opt.verbose)
            std::fprintf(run.report, "call Config\n");
        mod->Config(mod);
        DestroyWindow(hostWindow);
        return kExitOk;
    }

    run.host = hostWindow;
    // NOTE: under Wine, SIGINT to the process (Ctrl+C in its terminal) arrives as CTRL_C_EVENT.
    interruptFlag = &run.interrupted;
    SetConsoleCtrlHandler(onConsoleSignal, TRUE);
    HANDLE thread = CreateThread(nullptr, 0, visThread, &run, 0, nullptr);
    if (!thread) {
        DestroyWindow(hostWindow);
        return fail(kExitSystem, "cannot start the visualisation thread");
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    std::fprintf(run.report, "vishost: %lld frames in %.1f s (%.1f fps); ended: %s\n", run.frames,
                 run.elapsed, run.elapsed > 0 ? static_cast<double>(run.frames) / run.elapsed : 0.0,
                 endingText(run.ending));
    std::fflush(run.report);
    // The plug-in stays loaded: the player unloads it only when it exits.
    switch (run.ending) {
    case Ending::InitFailed:
        return fail(kExitInit, run.error);
    case Ending::OutputFailed:
        return fail(kExitOutput, run.error);
    case Ending::CaptureFailed:
        return fail(kExitCapture, run.error);
    case Ending::SystemFailed:
        return fail(kExitSystem, run.error);
    case Ending::NothingPlayed:
        return kExitAudio; // each track's line has been printed
    case Ending::Interrupted:
        return kExitInterrupted;
    default:
        return kExitOk;
    }
}

} // namespace

int main() {
    try {
        return host();
    } catch (const std::bad_alloc&) {
        return fail(kExitSystem, "out of memory");
    }
}
