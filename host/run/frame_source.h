// Where the frames' sound comes from and when each frame is due: a track, silence, live input.
#pragma once

#include "audio/live_capture.h"
#include "audio/playback.h"
#include "audio/playlist.h"
#include "audio/resampler.h"
#include "audio/stream.h"

#include <memory>
#include <string>
#include <vector>

// Opens a track of the list with the first decoder that takes it; null, with its one error line
// printed, when none does or the entry names no track.
std::unique_ptr<AudioSource> openTrack(const Track& track);

// The sound format a run keeps from its start to its end: the module's before Init, the
// recording's, and what each source's played sound is converted to.
struct SoundFormat {
    int rate = 0;
    int channels = 0;
};

// A run with neither a track nor live input plays silence at the rate of CD audio.
constexpr SoundFormat kSilenceFormat = {44100, 2};

// One source of frames for the frame loop, which asks it, in turn, whether a frame is due,
// for the frame's sound to analyse, and for the sound the frames so far have covered.
class FrameSource {
public:
    enum class Next {
        Frame,  // a frame is due now, at the time given
        Wait,   // not yet: pump and ask again
        End,    // the source has nothing more (the track ended)
        Failed, // the source failed (the error says how)
    };

    virtual ~FrameSource() = default;

    int rate() const {
        return rate_;
    }
    int channels() const {
        return channels_;
    }

    // Whether a frame is due; for Frame, t is its time in seconds from the source's start.
    virtual Next next(double& t, std::string& error) = 0;

    // kFftSize stereo frames of the sound the frame at t shows.
    virtual void sound(double t, float* frames) = 0;

    // Appends the source's sound from where the last call ended up to time `until`, at the
    // run's rate.
    virtual void played(double until, std::vector<float>& out) = 0;

    // Which clock paces the frames, for --verbose.
    virtual std::string clockName() const = 0;

protected:
    FrameSource(int rate, int channels) : rate_(rate), channels_(channels) {}

    const int rate_;
    const int channels_;
};

// How the frame loop plays every track of a run.
struct TrackPlay {
    bool offline = false;   // a frame every period as fast as frames draw, not in real time
    bool mute = false;      // no sound to the system's output
    bool recording = false; // played() is called after every frame
    SoundFormat format;     // the run's: silence's, and what played() gives
    double period = 0.0;    // seconds of sound a frame
    int latencyMs = 0;      // the module's: its frames show the sound this far ahead
};

// A track (or, with no stream, silence): offline, a frame every period of the track's time as
// fast as frames draw; in real time, a frame when the playback clock reaches it.
class TrackFrames : public FrameSource {
public:
    // No source: silence. While recording, the stream keeps what played() has not handed over
    // yet, converted to the run's rate where the track's differs.
    TrackFrames(std::unique_ptr<AudioSource> source, const TrackPlay& play);

    Next next(double& t, std::string& error) override;
    void sound(double t, float* frames) override;
    void played(double until, std::vector<float>& out) override;
    std::string clockName() const override;

    // Once the track has ended: its length in frames, and what stopped its decoder early.
    long long length() const;
    std::string error() const;
    double expectedSeconds() const {
        return expectedSeconds_;
    }

private:
    // Lets the stream reuse the room of frames nothing needs any more.
    void releaseBefore();

    std::unique_ptr<AudioStream> stream_; // null: silence
    Playback playback_;
    std::unique_ptr<Resampler> resampler_; // to the run's rate, while recording a track of another
    const bool offline_;
    const bool recording_;
    const double period_;
    const double lookAhead_; // the module's latency: its frames show the sound this far ahead
    double expectedSeconds_ = 0.0;
    long long frame_ = 0;     // offline: frames made so far
    long long due_ = 0;       // real time: the frame that comes next
    long long analysed_ = 0;  // the first frame of the last analysis window
    long long recorded_ = 0;  // the first track frame that played() still needs
    long long resampled_ = 0; // output frames handed over at the resampler's rate
};

// Live input: a frame for every period of captured sound.
class LiveFrames : public FrameSource {
public:
    // The live input's rate is the run's. keepAll: every period of sound gets its frame (a
    // recording); otherwise frames that fell behind are not made up.
    LiveFrames(LiveCapture& live, double period, bool keepAll);

    Next next(double& t, std::string& error) override;
    void sound(double t, float* frames) override;
    void played(double until, std::vector<float>& out) override;
    std::string clockName() const override;

private:
    LiveCapture& live_;
    const double period_;
    const bool keepAll_;
    std::vector<float> pending_;  // captured, not yet shown
    std::vector<float> window_;   // the newest kFftSize frames shown
    std::vector<float> unplayed_; // shown, not yet handed to played()
    long long shown_ = 0;         // frames of sound shown so far
    long long frames_ = 0;        // frames made so far
    double lastFrame_ = 0.0;
};
