// The playback clock: the system's wave output when there is one, otherwise real time, silently.
#pragma once

#include "audio.h"

#include <windows.h>
#include <mmsystem.h>

#include <vector>

class Playback {
public:
    // Starts playing audio (or, with silent set or no wave device, only the clock).
    Playback(const Audio& audio, bool silent);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Seconds of the track heard so far.
    double position() const;

private:
    HWAVEOUT device_ = nullptr;
    WAVEHDR header_ = {};
    std::vector<short> pcm_;
    LARGE_INTEGER start_ = {};
    LARGE_INTEGER frequency_ = {};
};
