// The visualisation thread: feeds the module's data from the audio and pumps its own messages.
#include "vis_run.h"

#include "capture.h"
#include "playback.h"
#include "spectrum.h"

#include <GL/gl.h>

#include <cstdio>
#include <memory>

const char* endingText(Ending e) {
    switch (e) {
    case Ending::InitFailed:
        return "Init failed";
    case Ending::TrackEnded:
        return "the track ended";
    case Ending::FramesDone:
        return "all frames rendered";
    case Ending::WindowClosed:
        return "the plug-in's window closed";
    case Ending::HostClosed:
        return "the host was closed";
    case Ending::RenderStopped:
        return "Render asked to stop";
    case Ending::None:
        break;
    }
    return "running";
}

namespace {

struct WindowSearch {
    HWND owner;
    HWND found;
};

BOOL CALLBACK findOwned(HWND hwnd, LPARAM lp) {
    auto* s = reinterpret_cast<WindowSearch*>(lp);
    if (IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == s->owner) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

} // namespace

HWND findPluginWindow(HWND host) {
    WindowSearch s = {host, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), findOwned, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

namespace {

double now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// Dispatches this thread's messages; false once the plug-in's quit message has come.
bool pump() {
    MSG msg;
    bool quit = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return !quit;
}

} // namespace

DWORD WINAPI visThread(void* param) {
    auto* run = static_cast<VisRun*>(param);
    const Options& opt = *run->options;
    const Audio& audio = *run->audio;
    winampVisModule* mod = run->module;
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // this thread's queue exists from here on

    if (opt.verbose)
        std::printf("call Init\n");
    if (mod->Init(mod) != 0) {
        run->ending = Ending::InitFailed;
        PostMessageA(run->host, run->doneMessage, 0, 0);
        return 0;
    }

    const bool fixed = opt.frames > 0;
    const double period =
        1.0 / (opt.fps > 0 ? opt.fps : 1000.0 / (mod->delayMs > 0 ? mod->delayMs : 1));
    const double trackEnd = opt.seconds >= 0 ? opt.seconds
                            : audio.frames() ? audio.seconds()
                                             : (fixed ? 1e300 : -1.0);
    std::unique_ptr<Playback> playback;
    if (!fixed)
        playback = std::make_unique<Playback>(audio, opt.silent);
    const int sampleRate = audio.sampleRate ? audio.sampleRate : 44100;
    SpectrumAnalyser analyser;
    ContactSheet sheet;
    HWND window = nullptr;
    const double start = now();
    double lastProgress = start;

    Ending ending = Ending::None;
    for (long long frame = 0; ending == Ending::None; ++frame) {
        if (!pump()) {
            ending = Ending::WindowClosed;
            break;
        }
        if (run->stop) {
            ending = Ending::HostClosed;
            break;
        }
        if (fixed && frame >= opt.frames) {
            ending = Ending::FramesDone;
            break;
        }
        const double t = fixed ? static_cast<double>(frame) * period : playback->position();
        if (trackEnd >= 0 && t >= trackEnd) {
            ending = Ending::TrackEnded;
            break;
        }
        // The player looks latencyMs ahead in the audio, for the frame to appear in time.
        const long long centre = static_cast<long long>((t + mod->latencyMs / 1000.0) * sampleRate);
        analyser.analyse(audio, centre, mod->spectrumData, mod->waveformData);
        if (mod->Render(mod) != 0)
            ending = Ending::RenderStopped;
        run->frames = frame + 1;

        const bool wanted = frame % opt.every == 0;
        if (wanted && (!opt.captureDir.empty() || !opt.sheet.empty())) {
            if (!window)
                window = findPluginWindow(run->host);
            if (window) {
                glFinish();
                Image img = grabWindow(window);
                if (!opt.captureDir.empty()) {
                    char name[32];
                    std::snprintf(name, sizeof name, "\\frame%05lld.png", frame);
                    writePng(opt.captureDir + name, img);
                }
                if (!opt.sheet.empty())
                    sheet.add(img);
            }
        }
        const double wall = now();
        if (!opt.quiet && wall - lastProgress >= 0.5) {
            lastProgress = wall;
            std::fprintf(stderr, "\rframe %lld  %.1f s  %.1f fps   ", frame + 1, t,
                         static_cast<double>(frame + 1) / (wall - start));
        }
        if (!fixed) {
            // Real time: the next frame comes delayMs (or 1/fps) after this one was due.
            const double due = start + static_cast<double>(frame + 1) * period;
            const double wait = due - now();
            if (wait > 0)
                MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(wait * 1000),
                                          QS_ALLINPUT);
        }
    }
    run->elapsed = now() - start;
    if (!opt.quiet && run->elapsed >= 0.5)
        std::fprintf(stderr, "\n");

    if (opt.verbose)
        std::printf("call Quit\n");
    mod->Quit(mod);
    pump(); // the quit message that the window's destruction posts
    playback.reset();
    if (!opt.sheet.empty() && !sheet.write(opt.sheet))
        run->error = "could not write the contact sheet " + opt.sheet;
    run->ending = ending;
    PostMessageA(run->host, run->doneMessage, 0, 0);
    return 0;
}
