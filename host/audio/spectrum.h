// The player's visualisation data from audio: 576 spectrum and waveform bytes per channel.
#pragma once

#include <array>
#include <complex>
#include <vector>

constexpr int kVisBins = 576;
constexpr int kFftSize = 2048;

struct SpectrumAnalyser {
    SpectrumAnalyser();

    // Fills spectrum[c][0..575] and waveform[c][0..575] for both channels from kFftSize stereo
    // frames (two floats each) centred on the moment: the spectrum of all of them, the waveform
    // of the newest 576 before the centre.
    void analyse(const float* frames, unsigned char spectrum[2][kVisBins],
                 unsigned char waveform[2][kVisBins]);

    // One channel's spectrum bytes from kFftSize samples (already centred on the moment).
    void spectrumOf(const float* samples, unsigned char out[kVisBins]);

private:
    // FFT of the windowed re + i im (im null: zero) into buffer_.
    void transform(const float* re, const float* im);
    // Bytes of the real (channel 0) or imaginary (channel 1) input's spectrum from buffer_.
    void toBytes(int channel, unsigned char out[kVisBins]) const;

    std::vector<float> window_;
    std::vector<std::complex<float>> twiddle_;
    std::vector<int> bitReverse_;
    std::vector<std::complex<float>> buffer_;
    std::array<int, kVisBins + 1> binEdges_;
    std::vector<float> left_; // the two channels of the frames being analysed
    std::vector<float> right_;
};

// std::lround's result for |v| < 2^23, inline: a frame's bytes take 2,304 roundings, 18 us by
// the C runtime's lroundf and 2.6 us inline (bench/bench stages). What truncation cuts off,
// v - trunc(v), is exact at these sizes, so a half or more of it rounds away from zero just as
// lround does.
inline int roundHalfAway(float v) {
    const int whole = static_cast<int>(v);
    const float cut = v - static_cast<float>(whole);
    return whole + (cut >= 0.5f ? 1 : 0) - (cut <= -0.5f ? 1 : 0);
}

// The byte for a bin's amplitude (1 for a full-scale sine): 0 at silence, 255 at full scale,
// steeply smaller for quiet sounds. Never smaller for a larger amplitude.
unsigned char spectrumByte(float amplitude);
