// The visualisation thread: Init, the frame loop over tracks or live input, Quit.
#include "vis_run.h"

#include "audio/playback.h"
#include "audio/spectrum.h"
#include "audio/stream.h"
#include "output/frame_output.h"
#include "plugin/plugin_window.h"
#include "system/clock.h"
#include "system/errors.h"
#include "system/text.h"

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
    case Ending::Interrupted:
        return "interrupted";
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

namespace {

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

// The frame loop over the tracks, with what it needs between frames.
class Player {
public:
    explicit Player(VisRun& run)
        : run_(run), opt_(*run.options), mod_(run.module),
          fixed_(!opt_.live && (opt_.frames > 0 || !opt_.video.empty())),
          period_(1.0 /
                  (opt_.fps > 0 ? opt_.fps : 1000.0 / (mod_->delayMs > 0 ? mod_->delayMs : 1))),
          output_(opt_, run.report, run.video, 1.0 / period_), window_(findPluginWindow(run.host)),
          frames_(static_cast<size_t>(kFftSize) * 2) {}

    Ending play() {
        if (opt_.width && window_) {
            restoreSize_ = sizeClient(window_, opt_.width, opt_.height);
            resized_ = true;
        }
        if (window_ && (!opt_.captureDir.empty() || !opt_.sheet.empty() || run_.video))
            keepWindowsInView(run_.host, window_);
        start_ = secondsNow();
        lastProgress_ = start_;
        Ending ending = Ending::None;
        if (run_.live) {
            ending = playLive(*run_.live);
        } else if (run_.tracks->empty()) {
            ending = playTrack(nullptr, "");
        } else {
            std::unique_ptr<AudioSource> source = std::move(run_.firstSource);
            Track track = run_.firstTrack;
            while (ending == Ending::None && (source || run_.tracks->next(track))) {
                if (!source)
                    source = openTrack(track);
                if (!source)
                    continue;
                track_ = run_.tracks->taken();
                ending = playTrack(std::move(source), track.path);
            }
            if (ending == Ending::None)
                ending = played_ ? Ending::TrackEnded : Ending::NothingPlayed;
        }
        run_.elapsed = secondsNow() - start_;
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
    std::unique_ptr<AudioSource> openTrack(const Track& t) {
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
                std::fprintf(run_.report, "track %zu: %s (%s, %d Hz, %d channels)\n", track_,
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
            if (run_.interrupted)
                return Ending::Interrupted;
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
            if (!output_.add(frame_, audioBefore_ + t, window_, run_.error))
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
        double lastFrame = secondsNow();
        for (;;) {
            if (!pump())
                return Ending::WindowClosed;
            if (run_.stop)
                return Ending::HostClosed;
            if (run_.interrupted)
                return Ending::Interrupted;
            const double t = static_cast<double>(captured) / rate;
            if (opt_.seconds >= 0 && secondsNow() - start_ >= opt_.seconds)
                return Ending::TimeUp;
            got.clear();
            if (!live.read(got, run_.error))
                return Ending::CaptureFailed;
            if (run_.record && !run_.record->write(got.data(), got.size() / 2, run_.error))
                return Ending::OutputFailed;
            const bool quiet = got.empty() && secondsNow() - lastFrame >= 2 * period_;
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
            lastFrame = secondsNow();
            analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
            if (mod_->Render(mod_) != 0)
                return Ending::RenderStopped;
            run_.frames = frame_ + 1;
            if (!output_.add(frame_, audioBefore_ + t, window_, run_.error))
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
        const double wall = secondsNow();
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
            std::snprintf(track, sizeof track, "%.40s (track %zu)  ", trackName_.c_str(), track_);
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
        if (run.record && !run.record->close(error)) {
            if (run.error.empty()) {
                run.error = error;
                ending = Ending::OutputFailed;
            }
        } else if (run.record) {
            std::fprintf(run.report, "vishost: wrote %s\n", opt.record.c_str());
        }
    }
    CoUninitialize();
    finishRun(run, ending);
    return 0;
}
