// The visualisation thread: Init, the frame loop over tracks or live input, Quit.
#include "vis_run.h"

#include "audio/spectrum.h"
#include "list_length.h"
#include "output/frame_output.h"
#include "plugin/plugin_window.h"
#include "system/clock.h"
#include "system/com.h"
#include "system/errors.h"
#include "system/progress_line.h"
#include "system/text.h"

#include <algorithm>
#include <cstdio>

void NowPlaying::set(const std::string& track, size_t index, double seconds, double length) {
    std::lock_guard<std::mutex> lock(mutex_);
    track_ = track;
    index_ = index;
    seconds_ = seconds;
    length_ = std::max(length, seconds);
}

std::wstring NowPlaying::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seconds_ < 0)
        return L"";
    auto clock = [](double s) {
        char t[32];
        const long long whole = static_cast<long long>(s);
        std::snprintf(t, sizeof t, "%lld:%02lld", whole / 60, whole % 60);
        return std::string(t);
    };
    std::string text = track_.empty() ? "(no track)" : std::to_string(index_) + ". " + track_;
    text += "\n" + clock(seconds_);
    if (length_ > 0)
        text += " of " + clock(length_) + ", " + clock(length_ - seconds_) + " left";
    return widen(text);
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

// Fills the record's sound format, as the player does before Init and at each track.
void setFormat(winampVisModule* mod, int rate, int channels) {
    mod->sRate = rate;
    mod->nCh = std::min(channels, 2);
}

// The frame loop, over the tracks or the live input, with what it needs between frames.
class Player {
public:
    explicit Player(VisRun& run)
        : run_(run), opt_(*run.options), mod_(run.module),
          offline_(!opt_.live && (opt_.frames > 0 || !opt_.video.empty())),
          period_(1.0 /
                  (opt_.fps > 0 ? opt_.fps : 1000.0 / (mod_->delayMs > 0 ? mod_->delayMs : 1))),
          output_({opt_.captureDir, opt_.every, opt_.sheet, opt_.video, opt_.record, opt_.overwrite,
                   opt_.verbose},
                  run.report, run.video, run.record, 1.0 / period_),
          window_(findPluginWindow(run.host)), frames_(static_cast<size_t>(kFftSize) * 2) {}

    Ending play() {
        start_ = secondsNow();
        if (!prepareWindow()) {
            run_.elapsed = secondsNow() - start_;
            return Ending::SizeRefused;
        }
        lastProgress_ = start_;
        Ending ending = Ending::None;
        if (run_.live) {
            if (opt_.verbose)
                printLine(run_.report, "live: \"%s\" (%s, %d Hz, a period of %.0f ms)\n",
                          printable(run_.live->deviceName()).c_str(), run_.live->method(),
                          run_.live->sampleRate(), run_.live->periodMs());
            LiveFrames live(*run_.live, period_, run_.record != nullptr);
            ending = playSource(live);
        } else if (run_.tracks->empty()) {
            TrackPlay play = trackPlay();
            play.mute = true;
            TrackFrames silence(nullptr, play);
            ending = playSource(silence);
        } else {
            // The time left of a whole list, for the progress line of a run that does not
            // keep to the clock.
            if (offline_ && !opt_.quiet && opt_.track == 0)
                whole_ = std::make_unique<ListLength>(run_.tracks->fresh());
            ending = playTracks();
        }
        run_.elapsed = secondsNow() - start_;
        endProgress();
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
    // The size the run asks for, and the window in view where its picture is read. False, with
    // the run's error, when the window cannot be made as small as --size asks.
    bool prepareWindow() {
        if (!window_)
            return true;
        int width = opt_.width, height = opt_.height;
        if (!width && run_.video) {
            width = kDefaultVideoWidth;
            height = kDefaultVideoHeight;
        }
        if (width) {
            restoreSize_ = sizeClient(window_, width, height);
            resized_ = true;
            // NOTE: the system keeps a captioned window above a smallest size (under Wine 8, a
            // tool window's client is at least 108 pixels wide), and would give a picture of
            // another size than asked: such a size is refused, naming the smallest.
            RECT c;
            GetClientRect(window_, &c);
            if (c.right > width || c.bottom > height) {
                sizeClient(window_, 1, 1);
                GetClientRect(window_, &c);
                const int even = run_.video ? 1 : 0; // a video's sides are even
                run_.error = "--size " + std::to_string(opt_.width) + "x" +
                             std::to_string(opt_.height) +
                             " is smaller than the plug-in's window can be: the smallest is " +
                             std::to_string(c.right + (c.right & even)) + "x" +
                             std::to_string(c.bottom + (c.bottom & even));
                return false;
            }
        }
        if (!opt_.captureDir.empty() || !opt_.sheet.empty() || run_.video)
            keepWindowsInView(run_.host, window_);
        if (resized_) {
            // NOTE: the first frame after a resize shows, on screen and in the back buffer alike,
            // the old size's picture with black round it. One frame at silence, shown to
            // nobody, settles the new size before the first frame that counts.
            windowGone_ = !pump();
            std::fill(frames_.begin(), frames_.end(), 0.0f);
            analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
            mod_->Render(mod_);
            windowGone_ = !pump() || windowGone_;
        }
        return true;
    }

    TrackPlay trackPlay() const {
        return {offline_, opt_.mute, run_.record != nullptr, run_.format, period_, mod_->latencyMs};
    }

    Ending playTracks() {
        Ending ending = Ending::None;
        std::unique_ptr<AudioSource> source = std::move(run_.firstSource);
        Track track = run_.firstTrack;
        while (ending == Ending::None && (source || run_.tracks->next(track))) {
            if (!source) {
                endProgress();
                source = openTrack(track);
            }
            if (!source)
                continue;
            track_ = run_.tracks->taken();
            trackName_ = baseName(track.path);
            if (opt_.verbose)
                printLine(run_.report, "track %zu: %s (%s, %d Hz, %d channels)\n", track_,
                          printable(track.path).c_str(), source->decoder, source->sampleRate,
                          source->channels);
            TrackFrames frames(std::move(source), trackPlay());
            trackSeconds_ = frames.expectedSeconds();
            ending = playSource(frames);
            if (ending == Ending::None)
                trackEnded(frames, track.path);
        }
        return ending != Ending::None ? ending
               : played_              ? Ending::TrackEnded
                                      : Ending::NothingPlayed;
    }

    // Sound time runs on across tracks, so that the next one starts where this one ended.
    void trackEnded(const TrackFrames& frames, const std::string& path) {
        const long long total = frames.length();
        before_ += sourceTime_;
        sourceTime_ = 0.0;
        endProgress();
        if (!frames.error().empty())
            printError(path + ": " + frames.error());
        else if (total == 0)
            printError(path + " holds no sound");
        played_ = played_ || total > 0;
    }

    // The one frame loop: pump, stop checks, the frame's time, its sound, Render, the outputs,
    // the played sound, progress. Ending::None when the source simply ended.
    Ending playSource(FrameSource& source) {
        setFormat(mod_, source.rate(), source.channels());
        if (opt_.verbose)
            printLine(run_.report, "clock: %s\n", source.clockName().c_str());
        for (;;) {
            if (const Ending stop = stopAsked(); stop != Ending::None)
                return stop;
            double t = 0.0;
            switch (source.next(t, run_.error)) {
            case FrameSource::Next::Wait:
                continue;
            case FrameSource::Next::End:
                return Ending::None;
            case FrameSource::Next::Failed:
                return Ending::CaptureFailed;
            case FrameSource::Next::Frame:
                break;
            }
            if (opt_.seconds >= 0 && before_ + t >= opt_.seconds)
                return Ending::TimeUp;
            source.sound(t, frames_.data());
            analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
            if (mod_->Render(mod_) != 0)
                return Ending::RenderStopped;
            if (frame_ == 0 && opt_.verbose)
                printLine(run_.report, "first Render returned %.0f ms after launch\n",
                          msSinceLaunch());
            run_.frames = frame_ + 1;
            if (!output_.add(frame_, before_ + t, window_, run_.error))
                return Ending::OutputFailed;
            if (output_.recording()) {
                sound_.clear();
                source.played(t + period_, sound_);
                if (!output_.addSound(sound_, run_.error))
                    return Ending::OutputFailed;
            }
            sourceTime_ = t + period_; // in real time, frames the clock passed are not drawn
            progress(t);
            ++frame_;
        }
    }

    // Why the run should stop before the next frame, if it should.
    Ending stopAsked() {
        windowGone_ = !pump() || windowGone_;
        if (windowGone_)
            return Ending::WindowClosed;
        if (run_.stop)
            return Ending::HostClosed;
        if (*run_.interrupted)
            return Ending::Interrupted;
        if (opt_.frames > 0 && frame_ >= opt_.frames)
            return Ending::FramesDone;
        return Ending::None;
    }

    void progress(double t) {
        const double wall = secondsNow();
        // The host's window shows it four times a second.
        if (wall - lastShown_ >= 0.1) {
            run_.nowPlaying.set(trackName_, track_, t, trackSeconds_);
            lastShown_ = wall;
        }
        if (opt_.quiet || wall - lastProgress_ < 0.5)
            return;
        lastProgress_ = wall;
        const double heard = before_ + t;
        char left[48] = "";
        bool sure = true;
        const double end = runEnd(sure);
        if (offline_ && end > 0 && heard > 0) {
            // Time left at the pace so far; "+" while the list's length is not all known.
            const double remain = std::clamp((end - heard) * (wall - start_) / heard, 0.0, 1e7);
            std::snprintf(left, sizeof left, "  %d:%02d%s left", static_cast<int>(remain) / 60,
                          static_cast<int>(remain) % 60, sure ? "" : "+");
        }
        // A track that plays past the length it declared is as long as it plays.
        trackSeconds_ = trackSeconds_ > 0 ? std::max(trackSeconds_, t) : 0.0;
        char length[32] = "";
        if (trackSeconds_ > 0)
            std::snprintf(length, sizeof length, " of %.0f s", trackSeconds_);
        char rest[160];
        std::snprintf(rest, sizeof rest, "frame %lld  %.1f s%s  %.1f fps%s", frame_ + 1, t, length,
                      static_cast<double>(frame_ + 1) / (wall - start_), left);
        showProgress(trackName_.empty()
                         ? ""
                         : printable(trackName_) + " (track " + std::to_string(track_) + ")",
                     rest);
    }

    // Where the run's sound time will end, in seconds (0: not known): the whole list's end, the
    // current track's while the list is not yet summed, or where --seconds or --frames stop it
    // first. sure: false while the list's length is not all known.
    double runEnd(bool& sure) const {
        double end = trackSeconds_ > 0 ? before_ + trackSeconds_ : 0.0;
        sure = !whole_;
        if (whole_)
            end = std::max(end, whole_->seconds(sure));
        const double frames = opt_.frames > 0 ? static_cast<double>(opt_.frames) * period_ : -1.0;
        for (const double bound : {opt_.seconds, frames})
            if (bound >= 0 && (end <= 0 || bound <= end)) {
                end = bound;
                sure = true;
            }
        return end;
    }

    VisRun& run_;
    const Options& opt_;
    winampVisModule* mod_;
    const bool offline_; // frames as fast as they draw, not in real time
    const double period_;
    FrameOutput output_;
    HWND window_;
    SpectrumAnalyser analyser_;
    std::vector<float> frames_;
    std::vector<float> sound_;
    std::unique_ptr<ListLength> whole_; // summing the list's length, for the time left
    long long frame_ = 0;
    double sourceTime_ = 0.0; // the time the current source's frames have covered
    size_t track_ = 0;
    std::string trackName_;
    double trackSeconds_ = 0.0;
    double before_ = 0.0; // seconds of the sources before this one
    double start_ = 0.0;
    double lastProgress_ = 0.0;
    double lastShown_ = -1.0; // when nowPlaying was last set
    bool played_ = false;     // a track had sound
    bool resized_ = false;
    bool windowGone_ = false; // the plug-in's quit message has come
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
    ComApartment com;
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // this thread's queue exists from here on

    setFormat(mod, run.format.rate, run.format.channels);
    if (opt.verbose)
        printLine(run.report, "call Init\n");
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
            printLine(run.report, "call Quit\n");
        mod->Quit(mod);
        pump(); // the quit message that the window's destruction posts
        // Every output is finished here. A run that ended before its first frame (stopped, or
        // its first track held no sound) has nothing to write: that is no failure of the
        // outputs, and its ending stands.
        const bool nothingToWrite = run.frames == 0;
        if (!player.finish(error) && run.error.empty() && !nothingToWrite) {
            run.error = error;
            ending = Ending::OutputFailed;
        }
    }
    finishRun(run, ending);
    return 0;
}
