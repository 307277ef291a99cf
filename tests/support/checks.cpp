// The shared checks and fills.
#include "checks.h"

#include "gl_window.h"

// Fills the sampled spectrum bytes to a chosen sum, and turns a pixel buffer or a grab of a
// window's client area into a GoogleTest pass or failure.
void setSampledSum(winampVisModule* mod, int sum) {
    // A sum of 100 gives 28 bytes of 2 and 44 of 1.
    for (int j = 0; j < 72; ++j)
        mod->spectrumData[0][4 * j] = static_cast<unsigned char>(sum / 72 + (j < sum % 72));
}

::testing::AssertionResult allPixelsAre(const std::vector<uint32_t>& pixels, uint32_t rgb) {
    size_t other = 0;
    for (uint32_t p : pixels)
        other += p != rgb;
    // An empty grab has no wrong pixel, so it needs its own test to fail.
    if (pixels.empty() || other)
        return ::testing::AssertionFailure()
               << other << " of " << pixels.size() << " pixels are not " << std::hex << rgb;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult windowShowsOnly(HWND hwnd, uint32_t rgb) {
    int w = 0, h = 0;
    return allPixelsAre(grabClient(hwnd, w, h), rgb);
}
