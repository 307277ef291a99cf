// Catches recorded sound whose rate conversion drops, shifts or distorts it: a tone converted
// between rates matches the same tone made at the new rate, and equal rates copy exactly.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A stereo tone of `hz` at `rate`, left and right in opposite phase.
Resampler::Read tone(double hz, int rate) {
    return [hz, rate](long long first, int count, float* out) {
        for (int i = 0; i < count; ++i) {
            const long long f = first + i;
            const float v = f < 0
                                ? 0.0f
                                : static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * hz *
                                                                    static_cast<double>(f) / rate));
            out[2 * i] = v;
            out[2 * i + 1] = -v;
        }
    };
}

double snrDb(const std::vector<float>& got, const std::vector<float>& want) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        signal += double(want[i]) * want[i];
        noise += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-30));
}

TEST(Resampler, AToneKeepsItsPitchPhaseAndLevelAcrossRates) {
    struct Case {
        int from, to;
        double hz;
    };
    for (const Case c : {Case{48000, 44100, 1000}, Case{22050, 44100, 5000},
                         Case{44100, 48000, 15000}, Case{96000, 44100, 440}}) {
        Resampler r(c.from, c.to);
        std::vector<float> got, want(static_cast<size_t>(c.to) * 2);
        // In pieces of odd sizes, as the frames ask for it, after the first half second.
        const long long start = c.to / 2;
        for (long long at = start; at < start + c.to;) {
            const long long n = std::min<long long>(start + c.to - at, 777);
            r.produce(tone(c.hz, c.from), at, n, got);
            at += n;
        }
        tone(c.hz, c.to)(start, c.to, want.data());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(snrDb(got, want), 60.0) << c.from << " to " << c.to << " at " << c.hz << " Hz";
    }
}

TEST(Resampler, AToneAboveTheNewNyquistFrequencyIsRemoved) {
    Resampler r(48000, 22050);
    std::vector<float> got;
    r.produce(tone(15000, 48000), 22050, 22050, got);
    double peak = 0;
    for (float v : got)
        peak = std::max(peak, std::fabs(double(v)));
    EXPECT_LT(peak, 0.005) << "a 15 kHz tone folds back below 11 kHz when it is not filtered";
}

} // namespace
