// waveOut playback of the whole track in one buffer, with its position as the clock.
#include "playback.h"

#include <algorithm>
#include <cmath>

Playback::Playback(const Audio& audio, bool silent) {
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&start_);
    if (silent || audio.frames() == 0 || waveOutGetNumDevs() == 0)
        return;
    WAVEFORMATEX fmt = {};
    fmt.wFormatTag = WAVE_FORMAT_PCM;
    fmt.nChannels = 2;
    fmt.nSamplesPerSec = static_cast<DWORD>(audio.sampleRate);
    fmt.wBitsPerSample = 16;
    fmt.nBlockAlign = 4;
    fmt.nAvgBytesPerSec = fmt.nSamplesPerSec * 4;
    if (waveOutOpen(&device_, WAVE_MAPPER, &fmt, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        device_ = nullptr;
        return;
    }
    pcm_.resize(audio.frames() * 2);
    for (size_t i = 0; i < audio.frames(); ++i)
        for (int c = 0; c < 2; ++c)
            pcm_[2 * i + c] = static_cast<short>(std::lround(
                std::clamp(audio.at(static_cast<long long>(i), c), -1.0f, 1.0f) * 32767.0f));
    header_.lpData = reinterpret_cast<LPSTR>(pcm_.data());
    header_.dwBufferLength = static_cast<DWORD>(pcm_.size() * sizeof(short));
    if (waveOutPrepareHeader(device_, &header_, sizeof header_) != MMSYSERR_NOERROR ||
        waveOutWrite(device_, &header_, sizeof header_) != MMSYSERR_NOERROR) {
        waveOutClose(device_);
        device_ = nullptr;
    }
    QueryPerformanceCounter(&start_);
}

Playback::~Playback() {
    if (!device_)
        return;
    waveOutReset(device_);
    waveOutUnprepareHeader(device_, &header_, sizeof header_);
    waveOutClose(device_);
    device_ = nullptr;
}

double Playback::position() const {
    // The clock runs from the moment the sound was handed to the device. A device's own position
    // would follow the sound more closely, but one that never plays (no sound card behind it)
    // would stop the clock and with it the run.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start_.QuadPart) /
           static_cast<double>(frequency_.QuadPart);
}
