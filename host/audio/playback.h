// The track's sound streamed to the system's wave output, and the clock of the run.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <limits>
#include <vector>

class AudioStream;

class Playback {
public:
    // Opens the wave output at rate (unless mute, or there is none); the clock starts now.
    Playback(int rate, bool mute);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Queues the next frames of the stream in every buffer the device has finished with.
    void feed(AudioStream& stream);

    // Seconds of the track heard so far: the device's played position while it advances, the
    // wall clock when there is no device or it stops playing.
    double position();

    // The first frame not yet handed to the device: those before it are no longer needed (with
    // no device, none is).
    long long cursor() const {
        return device_ ? cursor_ : std::numeric_limits<long long>::max();
    }

    // Which clock the run keeps time by, for --verbose.
    const char* clockName() const;

private:
    static constexpr int kBuffers = 8;
    static constexpr int kBufferFrames = 2048;

    double wall() const;

    HWAVEOUT device_ = nullptr;
    int rate_;
    WAVEHDR headers_[kBuffers] = {};
    std::vector<short> pcm_;
    std::vector<float> frames_;
    long long cursor_ = 0;
    double start_ = 0.0; // when the clock started, in secondsNow()
    bool wallClock_ = true;
    double lastDevice_ = 0.0; // the device's last position, and when it was read
    double lastMove_ = 0.0;
    double offset_ = 0.0; // added to the wall clock after the device stopped
};
