// Catches handles or memory that pile up over many Init, Render, Quit cycles in one process.
#include "window_fixture.h"

#include <psapi.h>

#include <cstdio>

namespace {

// Runs the plug-in in one process through hundreds of open, draw and close cycles, then through
// thousands of frames in one window, and fails if the process's committed memory grows past a
// bound. Both tests take the first reading after a warm-up, so that one-time allocations don't
// count, and compare it with a reading at the end. The cycle test also checks each time that the
// window and its GL context are gone.
size_t privateBytes() {
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return pmc.PagefileUsage;
}

class Soak : public WindowFixture {};

TEST_F(Soak, HundredsOfCyclesLeaveNothingBehind) {
    constexpr int kWarmUp = 50, kCycles = 300, kFrames = 4;
    size_t before = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp)
            before = privateBytes();
        ASSERT_EQ(visInit(mod), 0) << "cycle " << cycle;
        HWND w = visState.hwnd;
        HDC dc = visState.hdc;
        HGLRC rc = visState.hglrc;
        for (int f = 0; f < kFrames; ++f) {
            // The cast wraps at 256: cycle 299 with frame 3 gives 302, stored as 46.
            mod->spectrumData[0][0] = static_cast<unsigned char>(cycle + f);
            mod->Render(mod);
            pumpMessages();
        }
        visQuit(mod);
        ASSERT_EQ(pumpMessages(), 1) << "cycle " << cycle;
        ASSERT_FALSE(IsWindow(w));
        ASSERT_EQ(visState.hdc, nullptr);
        ASSERT_EQ(visState.hglrc, nullptr);
        ASSERT_EQ(wglGetCurrentContext(), nullptr);
        // Deleting a context that is already gone fails, so FALSE is the wanted answer; rc was
        // copied earlier because visQuit nulls the field.
        ASSERT_FALSE(wglDeleteContext(rc)) << "context of cycle " << cycle << " still alive";
        ASSERT_NE(WindowFromDC(dc), w) << "device context of cycle " << cycle << " still held";
    }
    const size_t after = privateBytes();
    // Converted before subtracting: size_t is unsigned, so memory that shrank would otherwise wrap
    // to a huge growth.
    const double growthKb = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
    std::printf("private bytes after %d cycles: %zu KiB; growth over the last %d: %.0f KiB\n",
                kCycles, after / 1024, kCycles - kWarmUp, growthKb);
    // A leaked context or surface costs far more than this over 250 cycles.
    EXPECT_LT(growthKb, 4096.0);
}

TEST_F(Soak, ThousandsOfFramesKeepMemoryFlat) {
    constexpr int kWarmUp = 500, kFrames = 5000;
    ASSERT_EQ(visInit(mod), 0);
    size_t before = 0;
    for (int f = 0; f < kFrames; ++f) {
        if (f == kWarmUp)
            before = privateBytes();
        for (int i = 0; i < 288; i += 4)
            mod->spectrumData[0][i] = static_cast<unsigned char>((f * 7 + i) % 23);
        ASSERT_EQ(mod->Render(mod), 0);
        if (f % 50 == 0)
            pumpMessages();
    }
    const double growthKb =
        (static_cast<double>(privateBytes()) - static_cast<double>(before)) / 1024.0;
    std::printf("growth over %d frames: %.0f KiB\n", kFrames - kWarmUp, growthKb);
    EXPECT_LT(growthKb, 1024.0);
}

} // namespace
