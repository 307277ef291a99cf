// waveOut playback in a ring of small queued buffers, with its played position as the clock.
#include "audio/playback.h"

#include "audio/stream.h"
#include "system/clock.h"

#include <algorithm>
#include <cmath>

Playback::Playback(int rate, bool mute) : rate_(rate) {
    start_ = secondsNow();
    if (mute || waveOutGetNumDevs() == 0)
        return;
    WAVEFORMATEX fmt = {};
    fmt.wFormatTag = WAVE_FORMAT_PCM;
    fmt.nChannels = 2;
    fmt.nSamplesPerSec = static_cast<DWORD>(rate);
    fmt.wBitsPerSample = 16;
    fmt.nBlockAlign = 4;
    fmt.nAvgBytesPerSec = fmt.nSamplesPerSec * 4;
    if (waveOutOpen(&device_, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        device_ = nullptr;
        return;
    }
    pcm_.resize(static_cast<size_t>(kBuffers) * kBufferFrames * 2);
    frames_.resize(static_cast<size_t>(kBufferFrames) * 2);
    for (int i = 0; i < kBuffers; ++i) {
        headers_[i].lpData =
            reinterpret_cast<LPSTR>(&pcm_[static_cast<size_t>(i) * kBufferFrames * 2]);
        headers_[i].dwBufferLength = kBufferFrames * 4;
        headers_[i].dwFlags = WHDR_DONE; // free to fill
    }
    wallClock_ = false;
    start_ = secondsNow();
}

Playback::~Playback() {
    if (!device_)
        return;
    waveOutReset(device_);
    for (WAVEHDR& h : headers_)
        if (h.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(device_, &h, sizeof h);
    waveOutClose(device_);
    device_ = nullptr;
}

void Playback::feed(AudioStream& stream) {
    if (!device_)
        return;
    for (WAVEHDR& h : headers_) {
        if (!(h.dwFlags & WHDR_DONE))
            continue;
        long long total = 0;
        if (stream.ended(total) && cursor_ >= total)
            return;
        if (h.dwFlags & WHDR_PREPARED)
            waveOutUnprepareHeader(device_, &h, sizeof h);
        stream.read(cursor_, kBufferFrames, frames_.data());
        auto* pcm = reinterpret_cast<short*>(h.lpData);
        for (int i = 0; i < kBufferFrames * 2; ++i)
            pcm[i] = static_cast<short>(
                std::lround(std::clamp(frames_[static_cast<size_t>(i)], -1.0f, 1.0f) * 32767.0f));
        cursor_ += kBufferFrames;
        h.dwFlags = 0;
        if (waveOutPrepareHeader(device_, &h, sizeof h) != MMSYSERR_NOERROR ||
            waveOutWrite(device_, &h, sizeof h) != MMSYSERR_NOERROR) {
            h.dwFlags = WHDR_DONE;
            return;
        }
    }
}

double Playback::wall() const {
    return secondsNow() - start_;
}

double Playback::position() {
    const double w = wall();
    if (wallClock_)
        return w + offset_;
    MMTIME t = {};
    t.wType = TIME_SAMPLES;
    if (waveOutGetPosition(device_, &t, sizeof t) == MMSYSERR_NOERROR && t.wType == TIME_SAMPLES) {
        const double p = static_cast<double>(t.u.sample) / rate_;
        if (p != lastDevice_ || w < 0.5) {
            lastDevice_ = p;
            lastMove_ = w;
            return p;
        }
    }
    // The device's position moves in steps: between them the wall clock carries it on, by at
    // most 0.1 s. One that stands still for half a second while it has sound queued does not
    // play (no sound card behind it): from here on the wall clock runs on from where it stood.
    if (w - lastMove_ < 0.5)
        return lastDevice_ + std::min(w - lastMove_, 0.1);
    wallClock_ = true;
    offset_ = lastDevice_ - lastMove_;
    return w + offset_;
}

const char* Playback::clockName() const {
    if (!wallClock_)
        return "the sound device's played position";
    return device_ ? "the wall clock (the sound device stopped playing)"
                   : "the wall clock (no sound device, or muted)";
}
