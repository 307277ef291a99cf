// Catches a scene or frame that is wrong on a real GL driver: matrices, aspect, what the window
// shows.
#include "checks.h"
#include "gl_window.h"
#include "plugin/entry.h"
#include "state/vis_state.h"
#include "render/scene.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Renders through the plugin's own entry points into a real GL window and checks both the GL state
// and the pixels grabbed from the screen. SetUp opens the window, fills the shared visState with
// its handles and size, and only then calls setupScene, which needs the GL context. Tests set a
// loudness in mod, and renderAndGrab draws a frame and returns what the window shows. TearDown
// clears visState before the window goes, so no stale handles reach the next test.
class SceneGl : public ::testing::Test {
protected:
    void SetUp() override {
        win = openGlWindow(20, 20, 300, 200);
        ASSERT_NE(win.hglrc, nullptr);
        visState = {};
        visState.hwnd = win.hwnd;
        visState.hdc = win.hdc;
        visState.hglrc = win.hglrc;
        visState.clientWidth = 300;
        visState.clientHeight = 200;
        setupScene();
        std::memset(&mod, 0, sizeof mod);
    }
    void TearDown() override {
        visState = {};
        closeGlWindow(win);
    }
    void setLoudness(int sum) {
        setSampledSum(&mod, sum);
    }
    std::vector<uint32_t> renderAndGrab() {
        // A non-fatal check, because GoogleTest's fatal ones work only in functions that return
        // void.
        EXPECT_EQ(visRender(&mod), 0);
        // Drawing has to be finished and waiting window messages handled before the pixels are
        // grabbed.
        glFinish();
        pumpMessages();
        int w, h;
        return grabClient(win.hwnd, w, h);
    }
    static double aspectOfProjection() {
        float p[16];
        glGetFloatv(GL_PROJECTION_MATRIX, p);
        // In a symmetric perspective matrix element 0 is element 5 divided by the aspect, so their
        // ratio gives it back: 300 x 200 yields 1.5.
        return static_cast<double>(p[5]) / p[0];
    }

    GlWindow win;
    winampVisModule mod;
};

TEST_F(SceneGl, CapturesTheCameraAndTiltMatrices) {
    // GL stores matrices by column, so the -2 at index 14 is a shift along z.
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -2, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(visState.viewMatrix[i], view[i]) << "view element " << i;
    // A tilt of 30 degrees about the x axis, whose sine is exactly one half.
    const float c = static_cast<float>(std::cos(3.14159265358979323846 / 6)), s = 0.5f;
    const float tilt[16] = {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(visState.tiltMatrix[i], tilt[i], 1e-6) << "tilt element " << i;
    GLint mode = 0;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    EXPECT_EQ(mode, GL_MODELVIEW);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
}

TEST_F(SceneGl, ResizeChangesTheViewportButKeepsTheAspect) {
    EXPECT_NEAR(aspectOfProjection(), 1.5, 1e-6);
    SetWindowPos(win.hwnd, nullptr, 0, 0, 400, 100, SWP_NOMOVE | SWP_NOZORDER);
    resizeViewport(400, 100);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[0], 0);
    EXPECT_EQ(vp[1], 0);
    EXPECT_EQ(vp[2], 400);
    EXPECT_EQ(vp[3], 100);
    // The new viewport is 4 to 1, so a projection rebuilt from it would give 4 here.
    EXPECT_NEAR(aspectOfProjection(), 1.5, 1e-6);
}

TEST_F(SceneGl, SilenceShowsPlainWhite) {
    for (int phase = 0; phase < 3; ++phase) {
        std::vector<uint32_t> px = renderAndGrab();
        ASSERT_FALSE(px.empty());
        size_t notWhite = 0;
        for (uint32_t p : px)
            notWhite += p != 0xFFFFFF;
        EXPECT_EQ(notWhite, 0u) << "phase " << phase;
    }
}

// One frame at a loudness, and what it shows: the background alone, or the squares on it.
struct LoudFrame {
    const char* name;
    int loudness;
    bool squaresShow;
};

// GoogleTest finds this by its argument type and prints the name instead of the raw bytes.
void PrintTo(const LoudFrame& f, std::ostream* os) {
    *os << f.name;
}

class LoudFrames : public SceneGl, public ::testing::WithParamInterface<LoudFrame> {};

TEST_P(LoudFrames, ShowTheBlackBackground) {
    setLoudness(GetParam().loudness);
    std::vector<uint32_t> px = renderAndGrab();
    size_t coloured = 0;
    for (uint32_t p : px)
        coloured += p != 0;
    if (!GetParam().squaresShow) {
        EXPECT_EQ(coloured, 0u);
        // The checks below require visible squares, so the case without them ends here.
        return;
    }
    EXPECT_EQ(px[0], 0u) << "top-left corner is background";
    // For 300 x 200 pixels this asks for more than 300 coloured ones.
    EXPECT_GT(coloured, px.size() / 200) << "the squares show, close to the near plane";
    EXPECT_LT(coloured, px.size()) << "the background shows around them";
}

// Past the near plane only the background shows; short of it the squares show on it.
INSTANTIATE_TEST_SUITE_P(SceneGl, LoudFrames,
                         ::testing::Values(LoudFrame{"PastTheNearPlane", 975, false},
                                           LoudFrame{"Loud", 600, true}),
                         [](const ::testing::TestParamInfo<LoudFrame>& row) {
                             // GoogleTest appends this to the test's name, so it must be unique
                             // and without spaces.
                             return std::string(row.param.name);
                         });

} // namespace
