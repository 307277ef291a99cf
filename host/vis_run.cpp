// The visualisation thread: feeds the module's data from the tracks and pumps its own messages.
#include "vis_run.h"

#include "capture.h"
#include "playback.h"
#include "spectrum.h"
#include "stream.h"
#include "text.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>
#include <cstring>

const char* endingText(Ending e) {
    switch (e) {
    case Ending::InitFailed:
        return "Init failed";
    case Ending::TrackEnded:
        return "the track ended";
    case Ending::TimeUp:
        return "the given seconds ran out";
    case Ending::FramesDone:
        return "all frames rendered";
    case Ending::WindowClosed:
        return "the plug-in's window closed";
    case Ending::HostClosed:
        return "the host was closed";
    case Ending::RenderStopped:
        return "Render asked to stop";
    case Ending::OutputFailed:
        return "writing the output failed";
    case Ending::CaptureFailed:
        return "the capture device failed";
    case Ending::SystemFailed:
        return "the system refused what the run needs";
    case Ending::NothingPlayed:
        return "no track held any sound";
    case Ending::None:
        break;
    }
    return "running";
}

void printError(const std::string& message) {
    std::fprintf(stderr, "vishost: error: %s\n", message.c_str());
    std::fflush(stderr);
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

SIZE sizeClient(HWND hwnd, int width, int height) {
    RECT outer;
    GetWindowRect(hwnd, &outer);
    const SIZE before = {outer.right - outer.left, outer.bottom - outer.top};
    RECT r = {0, 0, width, height};
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE)));
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The window's WM_SIZE comes with the call, on this thread: nothing needs pumping.
        SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT c;
        GetClientRect(hwnd, &c);
        if (c.right == width && c.bottom == height)
            break;
        r.right += width - c.right;
        r.bottom += height - c.bottom;
    }
    return before;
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

// Milliseconds since this process was started.
double msSinceLaunch() {
    FILETIME created, exited, kernel, user, nowTime;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    GetSystemTimePreciseAsFileTime(&nowTime);
    auto ticks = [](const FILETIME& f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return static_cast<double>(ticks(nowTime) - ticks(created)) / 1e4;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Frames are checked against the screen, where a part off the screen or under the host's
// window would show something else: the plug-in's window is moved onto the screen where it
// is not (the plug-in keeps no position, so nothing of the user's is changed), and the host's
// window beside it where they overlap.
void keepWindowsInView(HWND host, HWND window) {
    RECT h, w, both;
    GetWindowRect(window, &w);
    const int screenW = GetSystemMetrics(SM_CXSCREEN), screenH = GetSystemMetrics(SM_CYSCREEN);
    if (w.left < 0 || w.top < 0 || w.right > screenW || w.bottom > screenH) {
        SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(window, &w);
    }
    GetWindowRect(host, &h);
    if (IntersectRect(&both, &h, &w))
        SetWindowPos(host, nullptr, w.right + 10, h.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The frames' pictures: PNG files, the contact sheet and the video.
class FrameOutput {
public:
    FrameOutput(const VisRun& run, double fps)
        : opt_(*run.options), report_(run.report), video_(run.video), fps_(fps) {}

    // Takes frame number `frame` of the plug-in's window where an output wants it.
    bool add(long long frame, HWND window, std::string& error) {
        const bool still =
            (!opt_.captureDir.empty() || !opt_.sheet.empty()) && frame % opt_.every == 0;
        if (!still && !video_)
            return true;
        Image& img = window ? grab(window, frame, still) : none_;
        if (img.empty()) {
            error = "cannot read the plug-in's window";
            return false;
        }
        if (still && !opt_.captureDir.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "\\frame%05lld.png", frame);
            if (!writePng(opt_.captureDir + name, img)) {
                error = "cannot write " + opt_.captureDir + name;
                return false;
            }
        }
        if (still && !opt_.sheet.empty())
            sheet_.add(img);
        if (video_) {
            if (!video_->started() &&
                !video_->start(evenSide(img.width), evenSide(img.height), fps_, error))
                return false;
            return video_->write(img, error);
        }
        return true;
    }

    bool finish(std::string& error) {
        if (video_ && !video_->close(error))
            return false;
        if (!opt_.sheet.empty() && !sheet_.write(opt_.sheet)) {
            error = "cannot write the contact sheet " + opt_.sheet;
            return false;
        }
        return true;
    }

private:
    // The frame just drawn. NOTE: llvmpipe cannot read a window's front buffer, and a read
    // through GDI (which sees the screen) costs several milliseconds a frame. Mesa's back
    // buffer still holds the frame after the swap, except on the first frame after a resize;
    // so the back buffer is read, and checked against the screen on the first frames after
    // each size change and on every 50th frame. A frame that differs is taken from the
    // screen; after a difference outside a size change, every frame is.
    // A frame that only the video takes is left as GL gave it (the video turns it the right
    // way up itself).
    Image& grab(HWND window, long long frame, bool still) {
        RECT client;
        GetClientRect(window, &client);
        if (client.right != size_.right || client.bottom != size_.bottom) {
            size_ = client;
            checksLeft_ = 3;
        }
        const bool afterResize = checksLeft_ > 0;
        const bool check = afterResize || frame % 50 == 0;
        if (!screenOnly_ && grabBackBuffer(client.right, client.bottom, image_, !still && !check) &&
            !check)
            return image_;
        if (afterResize)
            --checksLeft_;
        glFinish();
        screen_ = grabWindow(window);
        if (!screenOnly_ && screen_.pixels != image_.pixels && !afterResize) {
            screenOnly_ = true;
            if (opt_.verbose)
                std::fprintf(report_,
                             "frame %lld: the back buffer differs from the screen; frames are "
                             "read from the screen from here on\n",
                             frame);
        }
        return screen_;
    }

    const Options& opt_;
    FILE* report_;
    VideoWriter* video_;
    double fps_;
    ContactSheet sheet_;
    Image image_;  // the back buffer's frame
    Image screen_; // the screen's
    Image none_;
    RECT size_ = {};
    int checksLeft_ = 0;
    bool screenOnly_ = false;
};

// The frame loop over the tracks, with what it needs between frames.
class Player {
public:
    explicit Player(VisRun& run)
        : run_(run), opt_(*run.options), mod_(run.module),
          fixed_(!opt_.live && (opt_.frames > 0 || !opt_.video.empty())),
          period_(1.0 /
                  (opt_.fps > 0 ? opt_.fps : 1000.0 / (mod_->delayMs > 0 ? mod_->delayMs : 1))),
          output_(run, 1.0 / period_), window_(findPluginWindow(run.host)),
          frames_(static_cast<size_t>(kFftSize) * 2) {}

    Ending play() {
        if (opt_.width && window_) {
            restoreSize_ = sizeClient(window_, opt_.width, opt_.height);
            resized_ = true;
        }
        if (window_ && (!opt_.captureDir.empty() || !opt_.sheet.empty() || run_.video))
            keepWindowsInView(run_.host, window_);
        start_ = now();
        lastProgress_ = start_;
        Ending ending = Ending::None;
        if (run_.live) {
            ending = playLive(*run_.live);
        } else if (run_.tracks.empty()) {
            ending = playTrack(nullptr, "");
        } else {
            std::unique_ptr<AudioSource> source = std::move(run_.firstSource);
            for (size_t i = run_.firstTrack; i < run_.tracks.size() && ending == Ending::None;
                 ++i) {
                if (!source)
                    source = openTrack(i);
                if (!source)
                    continue;
                track_ = i;
                ending = playTrack(std::move(source), run_.tracks[i].path);
            }
            if (ending == Ending::None)
                ending = played_ ? Ending::TrackEnded : Ending::NothingPlayed;
        }
        run_.elapsed = now() - start_;
        if (!opt_.quiet && progressShown_)
            std::fprintf(stderr, "\n");
        return ending;
    }

    // Puts the plug-in's window back to the outer size it had before --size.
    void restoreSize() {
        if (resized_ && IsWindow(window_))
            SetWindowPos(window_, nullptr, 0, 0, restoreSize_.cx, restoreSize_.cy,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        pump();
    }

    bool finish(std::string& error) {
        return output_.finish(error);
    }

private:
    std::unique_ptr<AudioSource> openTrack(size_t i) {
        const Track& t = run_.tracks[i];
        if (!t.error.empty()) {
            printError(t.error);
            return nullptr;
        }
        std::string error;
        auto source = openAudio(t.path, error);
        if (!source)
            printError(error);
        return source;
    }

    // Plays one track (none: silence) to its end; Ending::None when it simply ended.
    Ending playTrack(std::unique_ptr<AudioSource> source, const std::string& path) {
        const int rate = source ? source->sampleRate : 44100;
        mod_->sRate = rate;
        mod_->nCh = source ? std::min(source->channels, 2) : 2;
        if (source) {
            trackSeconds_ = source->expectedSeconds;
            trackName_ = baseName(path);
            if (opt_.verbose)
                std::fprintf(run_.report, "track %zu: %s (%s, %d Hz, %d channels)\n", track_ + 1,
                             path.c_str(), source->decoder, rate, source->channels);
        }
        std::unique_ptr<AudioStream> stream;
        if (source)
            stream = std::make_unique<AudioStream>(std::move(source));
        Playback playback(rate, opt_.mute || fixed_ || !stream);
        if (opt_.verbose)
            std::fprintf(run_.report, "clock: %s\n",
                         fixed_ ? "the frame count (frames as fast as they draw)"
                                : playback.clockName());
        const double trackStart = fixed_ ? static_cast<double>(frame_) * period_ : 0.0;
        long long due = 0; // real time: the frame of this track that comes next
        for (;;) {
            if (!pump())
                return Ending::WindowClosed;
            if (run_.stop)
                return Ending::HostClosed;
            if (opt_.frames > 0 && frame_ >= opt_.frames)
                return Ending::FramesDone;
            const double t =
                fixed_ ? static_cast<double>(frame_) * period_ - trackStart : playback.position();
            if (opt_.seconds >= 0 && audioBefore_ + t >= opt_.seconds)
                return Ending::TimeUp;
            if (stream && !stream->has(static_cast<long long>(t * rate))) {
                // Track time runs on across tracks, so the next one starts where this ended.
                long long total = 0;
                stream->ended(total);
                audioBefore_ += static_cast<double>(total) / rate;
                if (!stream->error().empty())
                    printError(path + ": " + stream->error());
                else if (total == 0)
                    printError(path + " holds no sound");
                played_ = played_ || total > 0;
                return Ending::None;
            }
            if (!fixed_) {
                // Real time: the next frame when the clock reaches it, the sound kept fed
                // meanwhile; frames the clock has passed are not made up.
                if (stream)
                    playback.feed(*stream);
                const double at = static_cast<double>(due) * period_;
                if (t < at) {
                    MsgWaitForMultipleObjects(0, nullptr, FALSE,
                                              static_cast<DWORD>((at - t) * 1000) + 1, QS_ALLINPUT);
                    continue;
                }
                due = std::max(due, static_cast<long long>(t / period_)) + 1;
            }
            if (stream)
                feed(*stream, playback, t, rate);
            else if (frame_ == 0)
                silence();
            if (mod_->Render(mod_) != 0)
                return Ending::RenderStopped;
            if (frame_ == 0 && opt_.verbose)
                std::fprintf(run_.report, "first Render returned %.0f ms after launch\n",
                             msSinceLaunch());
            run_.frames = frame_ + 1;
            if (!output_.add(frame_, window_, run_.error))
                return Ending::OutputFailed;
            progress(t);
            ++frame_;
        }
    }

    // Live input: a frame for every period of captured sound, the newest kFftSize frames
    // analysed. When nothing comes (a loopback of an output that plays nothing sends no
    // packets), a frame comes anyway after two periods, at silence.
    Ending playLive(LiveCapture& live) {
        const int rate = live.sampleRate();
        mod_->sRate = rate;
        mod_->nCh = 2;
        if (opt_.verbose)
            std::fprintf(run_.report,
                         "live: \"%s\" (%s, %d Hz, a period of %.0f ms)\nclock: the captured "
                         "sound\n",
                         live.deviceName().c_str(), live.method(), rate, live.periodMs());
        const long long step = std::max<long long>(1, std::llround(period_ * rate));
        std::vector<float> got;
        long long captured = 0, nextFrame = step;
        double lastFrame = now();
        for (;;) {
            if (!pump())
                return Ending::WindowClosed;
            if (run_.stop)
                return Ending::HostClosed;
            const double t = static_cast<double>(captured) / rate;
            if (opt_.seconds >= 0 && now() - start_ >= opt_.seconds)
                return Ending::TimeUp;
            got.clear();
            if (!live.read(got, run_.error))
                return Ending::CaptureFailed;
            if (run_.record && !run_.record->write(got.data(), got.size() / 2, run_.error))
                return Ending::OutputFailed;
            const bool quiet = got.empty() && now() - lastFrame >= 2 * period_;
            if (quiet)
                got.assign(static_cast<size_t>(step) * 2, 0.0f);
            keepNewest(got);
            captured += static_cast<long long>(got.size() / 2);
            if (captured < nextFrame && !quiet) {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
                continue;
            }
            // Frames that fell behind are not made up: the next is one step from now.
            nextFrame = std::max(nextFrame + step, captured + 1);
            lastFrame = now();
            analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
            if (mod_->Render(mod_) != 0)
                return Ending::RenderStopped;
            run_.frames = frame_ + 1;
            if (!output_.add(frame_, window_, run_.error))
                return Ending::OutputFailed;
            progress(t);
            ++frame_;
        }
    }

    // Shifts the newest captured frames into the analysis window.
    void keepNewest(const std::vector<float>& got) {
        const size_t n = std::min(got.size(), frames_.size());
        std::copy(frames_.begin() + static_cast<long>(n), frames_.end(), frames_.begin());
        std::copy(got.end() - static_cast<long>(n), got.end(),
                  frames_.end() - static_cast<long>(n));
    }

    void silence() {
        std::memset(mod_->spectrumData, 0, sizeof mod_->spectrumData);
        std::memset(mod_->waveformData, 0, sizeof mod_->waveformData);
    }

    // The module's spectrum and waveform for the moment latencyMs ahead of t, as the player
    // looks ahead for the frame to appear in time.
    void feed(AudioStream& stream, const Playback& playback, double t, int rate) {
        const long long centre = std::llround((t + mod_->latencyMs / 1000.0) * rate);
        const long long first = centre - kFftSize / 2;
        stream.read(first, kFftSize, frames_.data());
        analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
        stream.release(std::min(first, playback.cursor()));
    }

    void progress(double t) {
        const double wall = now();
        if (opt_.quiet || wall - lastProgress_ < 0.5)
            return;
        lastProgress_ = wall;
        progressShown_ = true;
        const double heard = audioBefore_ + t;
        char left[48] = "";
        if (fixed_ && trackSeconds_ > 0 && heard > 0) {
            // Time left at the pace so far, for the current track's end.
            const double remain =
                std::max(0.0, (audioBefore_ + trackSeconds_ - heard) * (wall - start_) / heard);
            std::snprintf(left, sizeof left, "  %d:%02d left", static_cast<int>(remain) / 60,
                          static_cast<int>(remain) % 60);
        }
        char track[64] = "";
        if (!trackName_.empty())
            std::snprintf(track, sizeof track, "%.40s (%zu/%zu)  ", trackName_.c_str(), track_ + 1,
                          run_.tracks.size());
        char length[32] = "";
        if (trackSeconds_ > 0)
            std::snprintf(length, sizeof length, " of %.0f s", trackSeconds_);
        std::fprintf(stderr, "\r%sframe %lld  %.1f s%s  %.1f fps%s   ", track, frame_ + 1, t,
                     length, static_cast<double>(frame_ + 1) / (wall - start_), left);
        std::fflush(stderr);
    }

    VisRun& run_;
    const Options& opt_;
    winampVisModule* mod_;
    const bool fixed_;
    const double period_;
    FrameOutput output_;
    HWND window_;
    SpectrumAnalyser analyser_;
    std::vector<float> frames_;
    long long frame_ = 0;
    size_t track_ = 0;
    std::string trackName_;
    double trackSeconds_ = 0.0;
    double audioBefore_ = 0.0; // seconds of audio in the tracks before this one
    double start_ = 0.0;
    double lastProgress_ = 0.0;
    bool progressShown_ = false;
    bool played_ = false; // a track had sound
    bool resized_ = false;
    SIZE restoreSize_ = {};
};

void finishRun(VisRun& run, Ending ending) {
    run.ending = ending;
    PostMessageA(run.host, run.doneMessage, 0, 0);
}

} // namespace

DWORD WINAPI visThread(void* param) {
    auto& run = *static_cast<VisRun*>(param);
    const Options& opt = *run.options;
    winampVisModule* mod = run.module;
    // Media Foundation's readers are made and used in COM's multithreaded apartment.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // this thread's queue exists from here on

    if (opt.verbose)
        std::fprintf(run.report, "call Init\n");
    if (mod->Init(mod) != 0) {
        run.error = "the plug-in's Init failed";
        finishRun(run, Ending::InitFailed);
        return 0;
    }
    Ending ending = Ending::None;
    std::string error;
    {
        Player player(run);
        try {
            ending = player.play();
        } catch (const std::bad_alloc&) {
            run.error = "out of memory";
            ending = Ending::SystemFailed;
        }
        player.restoreSize();
        if (opt.verbose)
            std::fprintf(run.report, "call Quit\n");
        mod->Quit(mod);
        pump(); // the quit message that the window's destruction posts
        if (!player.finish(error) && run.error.empty()) {
            run.error = error;
            ending = Ending::OutputFailed;
        }
        if (run.record && !run.record->close(error) && run.error.empty()) {
            run.error = error;
            ending = Ending::OutputFailed;
        }
    }
    CoUninitialize();
    finishRun(run, ending);
    return 0;
}
