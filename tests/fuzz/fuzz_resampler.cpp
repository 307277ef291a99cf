// Fuzzes the resampler over rates, positions and input: it reads only the input it says it
// reads, and full-scale input never comes out far outside -1..1 or as NaN.
#include "audio/resampler.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 12)
        return 0;
    uint32_t a, b, c;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    std::memcpy(&c, data + 8, 4);
    const int from = 1000 + static_cast<int>(a % 767001), to = 1000 + static_cast<int>(b % 767001);
    const long long first = c % 100000, count = 1 + (c >> 20) % 2000;
    Resampler resampler(from, to);
    const unsigned char* input = data + 12;
    const size_t frames = (size - 12) / 2;
    const long long lo = first * from / to - resampler.reach();
    const long long hi = (first + count) * from / to + resampler.reach();
    std::vector<float> out;
    resampler.produce(
        [&](long long at, int n, float* o) {
            if (at < lo || at + n - 1 > hi + 1)
                std::abort();
            for (int i = 0; i < 2 * n; ++i) {
                const size_t k = frames ? static_cast<size_t>(at * 2 + i) % (2 * frames) : 0;
                o[i] = frames ? (input[k] - 127.5f) / 127.5f : 0.0f;
            }
        },
        first, count, out);
    if (out.size() != static_cast<size_t>(count) * 2)
        std::abort();
    for (float v : out)
        if (!std::isfinite(v) || std::fabs(v) > 2.0f)
            std::abort();
    return 0;
}
