// A Hann-windowed radix-2 FFT whose magnitudes are scaled to bytes on a log-like curve.
#include "audio/spectrum.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFloorDb = -80.0f; // quieter than this shows as 0

} // namespace

unsigned char spectrumByte(float amplitude) {
    if (!(amplitude > 0.0f))
        return 0;
    const float db = 20.0f * std::log10(amplitude);
    const float x = std::clamp((db - kFloorDb) / -kFloorDb, 0.0f, 1.0f);
    return static_cast<unsigned char>(roundHalfAway(255.0f * x * x * x));
}

SpectrumAnalyser::SpectrumAnalyser()
    : window_(kFftSize), twiddle_(kFftSize / 2), bitReverse_(kFftSize), buffer_(kFftSize),
      left_(kFftSize), right_(kFftSize) {
    for (int i = 0; i < kFftSize; ++i)
        window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * i / kFftSize));
    for (int i = 0; i < kFftSize / 2; ++i)
        twiddle_[i] = std::polar(1.0f, static_cast<float>(-2 * kPi * i / kFftSize));
    int bits = 0;
    while ((1 << bits) < kFftSize)
        ++bits;
    for (int i = 0; i < kFftSize; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        bitReverse_[i] = r;
    }
    // The player's 576 bins split 0 Hz to half the sample rate evenly; each takes the FFT bins
    // whose frequencies fall in it (at least one).
    for (int i = 0; i <= kVisBins; ++i)
        binEdges_[i] = static_cast<int>(std::lround(i * (kFftSize / 2.0) / kVisBins));
}

void SpectrumAnalyser::transform(const float* re, const float* im) {
    for (int i = 0; i < kFftSize; ++i)
        buffer_[bitReverse_[i]] = {re[i] * window_[i], im ? im[i] * window_[i] : 0.0f};
    for (int len = 2; len <= kFftSize; len <<= 1) {
        const int half = len / 2, step = kFftSize / len;
        for (int start = 0; start < kFftSize; start += len)
            for (int k = 0; k < half; ++k) {
                // Written out: std::complex's operator* checks for infinities and is slow.
                const std::complex<float> w = twiddle_[k * step], b = buffer_[start + k + half];
                const std::complex<float> t(w.real() * b.real() - w.imag() * b.imag(),
                                            w.real() * b.imag() + w.imag() * b.real());
                buffer_[start + k + half] = buffer_[start + k] - t;
                buffer_[start + k] += t;
            }
    }
}

void SpectrumAnalyser::toBytes(int channel, unsigned char out[kVisBins]) const {
    // With two real channels packed as real and imaginary parts, bin k of each is recovered from
    // bins k and N - k: left (Z[k] + conj Z[N-k]) / 2, right (Z[k] - conj Z[N-k]) / 2i.
    // A full-scale sine peaks at kFftSize / 4 through the Hann window.
    const float scale = 4.0f / kFftSize / 2.0f;
    for (int i = 0; i < kVisBins; ++i) {
        float peak = 0.0f;
        const int end = std::max(binEdges_[i + 1], binEdges_[i] + 1);
        for (int k = binEdges_[i]; k < end; ++k) {
            const std::complex<float> z = buffer_[k],
                                      m = std::conj(buffer_[(kFftSize - k) % kFftSize]);
            peak = std::max(peak, std::norm(channel == 0 ? z + m : z - m));
        }
        out[i] = spectrumByte(std::sqrt(peak) * scale);
    }
}

void SpectrumAnalyser::spectrumOf(const float* samples, unsigned char out[kVisBins]) {
    transform(samples, nullptr);
    toBytes(0, out);
}

void SpectrumAnalyser::analyse(const float* frames, unsigned char spectrum[2][kVisBins],
                               unsigned char waveform[2][kVisBins]) {
    for (int i = 0; i < kFftSize; ++i) {
        left_[i] = frames[2 * i];
        right_[i] = frames[2 * i + 1];
    }
    transform(left_.data(), right_.data());
    for (int c = 0; c < 2; ++c) {
        toBytes(c, spectrum[c]);
        // Waveform bytes are signed 8-bit samples, the newest 576 up to the moment.
        const float* newest = frames + 2 * (kFftSize / 2 - kVisBins) + c;
        for (int i = 0; i < kVisBins; ++i) {
            const float v = std::clamp(newest[2 * i], -1.0f, 1.0f);
            waveform[c][i] =
                static_cast<unsigned char>(static_cast<signed char>(roundHalfAway(v * 127.0f)));
        }
    }
}
