// Catches a plug-in that crashes, hangs or draws into a dead window when the host calls it wrongly.
#include "checks.h"
#include "modal_watch.h"
#include "window_fixture.h"

#include <GL/gl.h>

#include <cmath>

namespace {

// Calls the plug-in's entry points out of order, repeatedly and at extreme sizes or input, and
// checks that it still behaves. Tests drive the shared module record through visInit, Render,
// visConfig and visQuit, then look at visState, the message queue and the screen. renderDraws
// takes a changed spin angle as proof of a drawn frame, while showsOnly finishes GL and pumps
// messages before it compares the window's pixels.
class Abuse : public WindowFixture {
protected:
    void fill(unsigned char value) {
        std::memset(mod->spectrumData, value, sizeof mod->spectrumData);
    }
    // Renders and says whether the frame moved the spin, i.e. drew at all.
    bool renderDraws() {
        const float before = visState.spinAngle;
        EXPECT_EQ(mod->Render(mod), 0);
        return visState.spinAngle != before;
    }
    ::testing::AssertionResult showsOnly(uint32_t rgb) {
        glFinish();
        pumpMessages();
        return windowShowsOnly(visState.hwnd, rgb);
    }
};

TEST_F(Abuse, RenderWithoutAWindowDrawsNothing) {
    // Clears what an earlier test in this process may have left, so that this really is the state
    // before any Init.
    visState = {};
    fill(255);
    EXPECT_FALSE(renderDraws()) << "before any Init";

    ASSERT_EQ(visInit(mod), 0);
    EXPECT_TRUE(renderDraws());
    visQuit(mod);
    pumpMessages();
    EXPECT_FALSE(renderDraws()) << "after Quit";

    ASSERT_EQ(visInit(mod), 0);
    // Sent, not posted, so the window procedure has dealt with the close before the next line
    // runs.
    SendMessageA(visState.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    pumpMessages();
    EXPECT_FALSE(renderDraws()) << "after the user closed the window";
    EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

TEST_F(Abuse, QuitTwiceAndQuitBeforeInitAreHarmless) {
    visQuit(mod); // before any Init: saves, unregisters nothing
    EXPECT_EQ(pumpMessages(), 0);
    ASSERT_EQ(visInit(mod), 0);
    visQuit(mod);
    // The first visQuit after an Init posts exactly one WM_QUIT; the calls before and after it
    // must add none.
    EXPECT_EQ(pumpMessages(), 1);
    visQuit(mod);
    EXPECT_EQ(pumpMessages(), 0) << "no second quit message";
    EXPECT_FALSE(classRegistered());
    ASSERT_EQ(visInit(mod), 0) << "a cycle still works after it";
    EXPECT_TRUE(renderDraws());
}

TEST_F(Abuse, ConfigWhileTheWindowIsOpenLeavesTheWindowAlone) {
    ASSERT_EQ(visInit(mod), 0);
    const RECT before = outerRect();
    // Must exist before visConfig, which blocks this thread in the modal box until the watcher's
    // thread presses OK.
    ModalWatcher watcher;
    // The About box comes from the DLL copy's resources, since hDllInstance names it.
    visConfig(mod);
    EXPECT_EQ(watcher.stop().size(), 1u);
    const RECT after = outerRect();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    // The box must not cost the window its current GL context, or the next Render would draw
    // elsewhere or not at all.
    EXPECT_EQ(wglGetCurrentContext(), visState.hglrc);
    fill(0);
    EXPECT_TRUE(renderDraws());
    EXPECT_TRUE(showsOnly(0xFFFFFF));
}

TEST_F(Abuse, ResizingToNothingAndBackKeepsDrawing) {
    ASSERT_EQ(visInit(mod), 0);
    // Kept from Init so that the final resize to 320 x 240 can be checked against them.
    const int width = visState.clientWidth, height = visState.clientHeight;
    fill(0);
    // Minimised, the client area is 0 x 0; sized down, it is the smallest the system allows.
    ShowWindow(visState.hwnd, SW_MINIMIZE);
    pumpMessages();
    EXPECT_EQ(visState.clientWidth, 0);
    EXPECT_EQ(visState.clientHeight, 0);
    // Even with a client area of 0 x 0 each frame must advance the spin.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(renderDraws());
    ShowWindow(visState.hwnd, SW_RESTORE);
    SetWindowPos(visState.hwnd, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOZORDER);
    pumpMessages();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(renderDraws());
    SetWindowPos(visState.hwnd, nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
    pumpMessages();
    EXPECT_EQ(visState.clientWidth, width);
    EXPECT_EQ(visState.clientHeight, height);
    EXPECT_TRUE(renderDraws());
    EXPECT_TRUE(showsOnly(0xFFFFFF));
}

TEST_F(Abuse, AFullSpectrumForThousandsOfFramesStaysBoundedAndBlack) {
    ASSERT_EQ(visInit(mod), 0);
    // The loudest input: every byte at 255 must end in a black window, where all zeros give white
    // in the tests above.
    fill(255);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(mod->Render(mod), 0);
        ASSERT_TRUE(std::isfinite(visState.spinAngle));
        ASSERT_GE(visState.spinAngle, 0.0f);
        ASSERT_LT(visState.spinAngle, 481.0f) << "frame " << i;
        // Pumps at frames 0, 100 and so on up to 2900, so the window's messages are still handled
        // during the long run.
        if (i % 100 == 0)
            pumpMessages();
    }
    EXPECT_TRUE(showsOnly(0x000000));
}

} // namespace
