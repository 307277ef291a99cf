// The visualisation thread: Init, the frame loop over tracks or live input, Quit.
#include "vis_run.h"

#include "audio/spectrum.h"
#include "output/frame_output.h"
#include "output/output_file.h"
#include "plugin/plugin_window.h"
#include "run/fast_forward.h"
#include "system/clock.h"
#include "system/com.h"
#include "system/errors.h"
#include "system/progress_line.h"
#include "system/text.h"

#include <algorithm>
#include <cstdio>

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

// The one frame loop, over one frame source after another: pump, stop checks, the frame's time,
// its sound, Render, the outputs, the played sound, progress. Sound time runs on across sources,
// so that the next one starts where the last ended.
class FrameLoop {
public:
    // window: the plug-in's, where the outputs read the picture.
    FrameLoop(VisRun& run, double period, HWND window, RunProgress& progress)
        : run_(run), opt_(*run.input.options), mod_(run.input.module), period_(period),
          window_(window), progress_(progress),
          output_({opt_.captureDir, opt_.every, opt_.sheet, opt_.video, opt_.record, opt_.overwrite,
                   opt_.verbose},
                  run.input.report, run.writers.video, run.writers.record, 1.0 / period),
          frames_(static_cast<size_t>(kFftSize) * 2), forward_(opt_.fromFrame),
          draws_(!opt_.soundOnly) {}

    // NOTE: the first frame after a resize shows, on screen and in the back buffer alike, the
    // old size's picture with black round it. One frame at silence, shown to nobody, settles the
    // new size before the first frame that counts.
    void settle() {
        windowGone_ = !pump();
        std::fill(frames_.begin(), frames_.end(), 0.0f);
        analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
        mod_->Render(mod_);
        windowGone_ = !pump() || windowGone_;
    }

    // Plays the source's frames; Ending::None when the source simply ended.
    Ending play(FrameSource& source) {
        setFormat(mod_, source.rate(), source.channels());
        if (opt_.verbose)
            printLine(run_.input.report, "clock: %s\n", source.clockName().c_str());
        for (;;) {
            if (const Ending stop = stopAsked(); stop != Ending::None)
                return stop;
            double t = 0.0;
            switch (source.next(t, run_.result.error)) {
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
            // --sound-only: the frame's sound is read as a drawn frame's is (the stream lets go
            // of what is behind it), and neither analysed nor drawn.
            source.sound(t, frames_.data());
            if (draws_)
                analyser_.analyse(frames_.data(), mod_->spectrumData, mod_->waveformData);
            const bool passed = forward_.passes(frame_);
            if (draws_ && mod_->Render(mod_) != 0)
                return Ending::RenderStopped;
            if (passed) {
                pass(source, t);
                continue;
            }
            if (frame_ == 0 && opt_.verbose && draws_)
                printLine(run_.input.report, "first Render returned %.0f ms after launch\n",
                          msSinceLaunch());
            run_.result.frames = frame_ + 1 - forward_.first();
            if (!output_.add(frame_ - forward_.first(), before_ + t, window_, run_.result.error))
                return Ending::OutputFailed;
            if (output_.recording()) {
                sound_.clear();
                source.played(t + period_, sound_);
                if (!output_.addSound(sound_, run_.result.error))
                    return Ending::OutputFailed;
            }
            sourceTime_ = t + period_; // in real time, frames the clock passed are not drawn
            progress_.frame(frame_, before_, t);
            ++frame_;
        }
    }

    // The source played to its end: the next one starts where its frames' time ended.
    void sourceEnded() {
        before_ += sourceTime_;
        sourceTime_ = 0.0;
    }

    bool finish(std::string& error) {
        return output_.finish(error);
    }

    // The window at the run's size: made its smallest for the frames --from-frame passes over.
    void startForward() {
        forward_.start(window_);
    }

private:
    // A frame drawn with no output: its sound is taken all the same, so that the sound
    // written begins where the first frame written begins.
    void pass(FrameSource& source, double t) {
        if (output_.recording()) {
            sound_.clear();
            source.played(t + period_, sound_);
        }
        sourceTime_ = t + period_;
        progress_.frame(frame_, before_, t);
        ++frame_;
    }

    // Why the run should stop before the next frame, if it should.
    Ending stopAsked() {
        windowGone_ = !pump() || windowGone_;
        if (windowGone_)
            return Ending::WindowClosed;
        if (run_.signals.stop)
            return Ending::HostClosed;
        if (*run_.signals.interrupted)
            return Ending::Interrupted;
        if (opt_.frames > 0 && frame_ - forward_.first() >= opt_.frames)
            return Ending::FramesDone;
        return Ending::None;
    }

    VisRun& run_;
    const Options& opt_;
    winampVisModule* mod_;
    const double period_;
    HWND window_;
    RunProgress& progress_;
    FrameOutput output_;
    SpectrumAnalyser analyser_;
    std::vector<float> frames_;
    std::vector<float> sound_;
    FastForward forward_; // --from-frame's frames, drawn with no output
    const bool draws_;    // not --sound-only: each frame's sound analysed and Render called
    long long frame_ = 0;
    double sourceTime_ = 0.0; // the time the current source's frames have covered
    double before_ = 0.0;     // seconds of the sources before this one
    bool windowGone_ = false; // the plug-in's quit message has come
};

// The run's sources in order, the live input, silence or the tracks, each through the frame loop;
// the plug-in's window readied for the run and given back its size after.
class Player {
public:
    explicit Player(VisRun& run)
        : run_(run), opt_(*run.input.options), mod_(run.input.module),
          offline_(!opt_.live && (opt_.frames > 0 || !opt_.video.empty() || opt_.soundOnly)),
          period_(1.0 /
                  (opt_.fps > 0 ? opt_.fps : 1000.0 / (mod_->delayMs > 0 ? mod_->delayMs : 1))),
          window_(run.signals.host ? findPluginWindow(run.signals.host) : nullptr),
          progress_(opt_, offline_, period_, run.signals.nowPlaying),
          loop_(run, period_, window_, progress_) {}

    Ending play() {
        const double start = secondsNow();
        if (!prepareWindow()) {
            run_.result.elapsed = secondsNow() - start;
            return Ending::SizeRefused;
        }
        progress_.start(start);
        Ending ending = Ending::None;
        if (run_.input.live) {
            if (opt_.verbose)
                printLine(run_.input.report, "live: \"%s\" (%s, %d Hz, a period of %.0f ms)\n",
                          printable(run_.input.live->deviceName()).c_str(),
                          run_.input.live->method(), run_.input.live->sampleRate(),
                          run_.input.live->periodMs());
            LiveFrames live(*run_.input.live, period_, run_.writers.record != nullptr);
            ending = loop_.play(live);
        } else if (run_.input.tracks->empty()) {
            TrackFrames silence(nullptr, trackPlay()); // with no source, muted
            ending = loop_.play(silence);
        } else {
            // The time left of a whole list, for the progress line of a run that does not
            // keep to the clock.
            if (offline_ && !opt_.quiet && opt_.track == 0)
                progress_.sumList(run_.input.tracks->fresh());
            ending = playTracks();
        }
        run_.result.elapsed = secondsNow() - start;
        endProgress();
        return ending;
    }

    // Puts the plug-in's window back to the outer size it had before --size.
    void restoreSize() {
        size_.restore();
        pump();
    }

    bool finish(std::string& error) {
        return loop_.finish(error);
    }

private:
    // The size the run asks for, and the window in view where its picture is read. False, with
    // the run's error, when the window cannot be made as small as --size asks.
    bool prepareWindow() {
        if (!window_)
            return true;
        int width = opt_.width, height = opt_.height;
        if (!width && run_.writers.video) {
            width = kDefaultVideoWidth;
            height = kDefaultVideoHeight;
        }
        SIZE smallest = {};
        if (width && !size_.hold(window_, width, height, smallest)) {
            const int even = run_.writers.video ? 1 : 0; // a video's sides are even
            const std::string asked = opt_.sizeText.empty()
                                          ? std::to_string(width) + "x" + std::to_string(height)
                                          : opt_.sizeText;
            run_.result.error = "--size " + asked +
                                " is smaller than the plug-in's window can be: the smallest is " +
                                std::to_string(smallest.cx + (smallest.cx & even)) + "x" +
                                std::to_string(smallest.cy + (smallest.cy & even));
            return false;
        }
        if (!opt_.captureDir.empty() || !opt_.sheet.empty() || run_.writers.video)
            keepWindowsInView(run_.signals.host, window_);
        loop_.startForward();
        if (size_.resized())
            loop_.settle();
        return true;
    }

    TrackPlay trackPlay() const {
        return {offline_,          opt_.mute, run_.writers.record != nullptr,
                run_.input.format, period_,   mod_->latencyMs};
    }

    Ending playTracks() {
        Ending ending = Ending::None;
        std::unique_ptr<AudioSource> source = std::move(run_.input.firstSource);
        Track track = run_.input.firstTrack;
        while (ending == Ending::None && (source || run_.input.tracks->next(track))) {
            if (!source)
                source = openTrack(track); // a line it prints ends the progress line first
            if (!source)
                continue;
            if (opt_.verbose)
                printLine(run_.input.report, "track %zu: %s (%s, %d Hz, %d channels)\n",
                          run_.input.tracks->taken(), printable(track.path).c_str(),
                          source->decoder, source->sampleRate, source->channels);
            TrackFrames frames(std::move(source), trackPlay());
            progress_.track(run_.input.tracks->taken(), baseName(track.path),
                            frames.expectedSeconds());
            ending = loop_.play(frames);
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
        loop_.sourceEnded();
        endProgress();
        if (!frames.error().empty())
            printError(path + ": " + frames.error());
        else if (total == 0)
            printError(path + " holds no sound");
        played_ = played_ || total > 0;
    }

    VisRun& run_;
    const Options& opt_;
    winampVisModule* mod_;
    const bool offline_; // frames as fast as they draw, not in real time
    const double period_;
    HWND window_;
    WindowSize size_; // --size's, given back when the run is done
    RunProgress progress_;
    FrameLoop loop_;
    bool played_ = false; // a track had sound
};

// The player's run; out of memory ends it as a failure of the system.
Ending playAll(VisRun& run, Player& player) {
    try {
        return player.play();
    } catch (const std::bad_alloc&) {
        run.result.error = "out of memory";
        return Ending::SystemFailed;
    }
}

// The outputs finished, as at the visualisation thread's end; the ending they leave.
Ending finishOutputs(VisRun& run, Player& player, Ending ending) {
    // A run that ended before its first frame (stopped, or its first track held no sound) has
    // nothing to write: that is no failure of the outputs, and its ending stands. A refused run
    // (--size below the window's smallest) writes nothing: its outputs are left unfinished, and
    // so thrown away.
    std::string error;
    const bool nothingToWrite = run.result.frames == 0;
    const bool refused = endingRow(ending).code == kExitUsage;
    if (!refused && !player.finish(error) && run.result.error.empty() && !nothingToWrite) {
        run.result.error = error;
        ending = Ending::OutputFailed;
    }
    return ending;
}

void finishRun(VisRun& run, Ending ending) {
    run.result.ending = ending;
    PostMessageA(run.signals.host, run.signals.doneMessage, 0, 0);
}

} // namespace

DWORD WINAPI visThread(void* param) {
    auto& run = *static_cast<VisRun*>(param);
    const Options& opt = *run.input.options;
    winampVisModule* mod = run.input.module;
    // Media Foundation's readers are made and used in COM's multithreaded apartment.
    ComApartment com;
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // this thread's queue exists from here on

    setFormat(mod, run.input.format.rate, run.input.format.channels);
    if (opt.verbose)
        printLine(run.input.report, "call Init\n");
    if (mod->Init(mod) != 0) {
        run.result.error = "the plug-in's Init failed";
        finishRun(run, Ending::InitFailed);
        return 0;
    }
    Ending ending = Ending::None;
    {
        Player player(run);
        ending = playAll(run, player);
        player.restoreSize();
        if (opt.verbose)
            printLine(run.input.report, "call Quit\n");
        mod->Quit(mod);
        pump(); // the quit message that the window's destruction posts
        ending = finishOutputs(run, player, ending);
        // A reader of standard output that left ends the run as a closed window does, but for
        // its exit code; one that left because the run was stopped (Ctrl+C reaches it too)
        // leaves the run stopped.
        if (ending == Ending::OutputFailed && standardOutputLeft())
            ending = *run.signals.interrupted ? Ending::Interrupted : Ending::ReaderGone;
    }
    finishRun(run, ending);
    return 0;
}

void soundOnlyRun(VisRun& run) {
    ComApartment com;
    Player player(run);
    run.result.ending = finishOutputs(run, player, playAll(run, player));
}
