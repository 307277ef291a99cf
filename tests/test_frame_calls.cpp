// Catches a frame or scene set-up whose GL calls differ from the worked values in order, enum or
// bit.
#include "checks.h"
#include "gl_recorder.h"
#include "plugin/entry.h"
#include "state/vis_state.h"
#include "render/scene.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace {

using Floats3 = std::array<float, 3>;

// Corners and alphas are the same in every frame.
const Floats3 kX0 = {-0.25f, 0.0f, 0.25f};
const Floats3 kX1 = {0.75f, 1.0f, 1.25f};
const Floats3 kY0 = {-0.166666657f, 0.166666687f, 0.5f};
const Floats3 kY1 = {-1.16666663f, -0.833333313f, -0.49999997f};
// A row is one square and a column one corner, in drawing order: X0 Y0, X1 Y0, X1 Y1, X0 Y1. Alpha
// falls by 0.1, 0.2 or 0.3 a corner, so the third square ends below zero; that negative value is
// expected as it is, with no clamping.
const float kAlpha[3][4] = {{0.899999976f, 0.800000012f, 0.699999988f, 0.600000024f},
                            {0.800000012f, 0.600000024f, 0.399999976f, 0.199999988f},
                            {0.699999988f, 0.399999976f, 0.0999999642f, -0.200000018f}};

// The three optional arrays hold one value per square, in drawing order. Leaving one empty takes
// those arguments out of the comparison, while the call's name, its place and its other arguments
// are still compared.
struct ExpectedFrame {
    std::array<float, 4> clear;
    std::optional<Floats3> angles;
    std::optional<Floats3> G;
    std::optional<Floats3> Z;
};

// The 39 calls of a frame; optional values not given are copied from the recording.
std::vector<RecordedCall> expectedCalls(const ExpectedFrame& f,
                                        const std::vector<RecordedCall>& got) {
    // With no worked value this returns the recorded argument itself, so that comparison cannot
    // fail. The bounds test covers a recording that is too short: a zero stands in, and the size
    // check in expectCalls reports the real problem.
    auto pick = [&](const std::optional<Floats3>& v, int k, size_t call, size_t arg) {
        if (v)
            return argF((*v)[k]);
        return call < got.size() && arg < got[call].args.size() ? got[call].args[arg] : argF(0);
    };
    // The same for glVertex3d, whose arguments are doubles. It widens the worked float, so the
    // expected depth must be exactly a float's value, not a double that kept more digits.
    auto pickD = [&](const std::optional<Floats3>& v, int k, size_t call, size_t arg) {
        if (v)
            return argD((*v)[k]);
        return call < got.size() && arg < got[call].args.size() ? got[call].args[arg] : argD(0);
    };
    std::vector<RecordedCall> e;
    e.push_back(
        {"glClearColor", {argF(f.clear[0]), argF(f.clear[1]), argF(f.clear[2]), argF(f.clear[3])}});
    e.push_back({"glClear", {argU(0x4100)}});
    e.push_back({"glLoadIdentity", {}});
    // The matrices are compared by address, so this shows which array was passed but nothing of
    // its contents.
    e.push_back({"glMultMatrixf", {argP(visState.viewMatrix)}});
    e.push_back({"glMultMatrixf", {argP(visState.tiltMatrix)}});
    for (int k = 0; k < 3; ++k) {
        // The size of e is the index of the call about to be added, and so its index in the
        // recording too. Five calls precede the squares and a square takes 11, which puts the
        // rotations at 5, 16 and 27. Adding a call to the list moves these along by itself.
        const size_t base = e.size();
        e.push_back({"glRotatef", {pick(f.angles, k, base, 0), argF(0), argF(0), argF(1)}});
        e.push_back({"glBegin", {argU(GL_QUADS)}});
        // Taken after glBegin, so offsets 0, 2, 4 and 6 are the corners' colours and 1, 3, 5 and 7
        // their vertices.
        const size_t colour = e.size();
        auto G = [&](size_t call, size_t arg) { return pick(f.G, k, colour + call, arg); };
        auto Z = [&](size_t call) { return pickD(f.Z, k, colour + call, 2); };
        e.push_back({"glColor4f", {argF(0), argF(0), G(0, 2), argF(kAlpha[k][0])}});
        e.push_back({"glVertex3d", {argD(kX0[k]), argD(kY0[k]), Z(1)}});
        e.push_back({"glColor4f", {argF(0), G(2, 1), argF(0), argF(kAlpha[k][1])}});
        e.push_back({"glVertex3d", {argD(kX1[k]), argD(kY0[k]), Z(3)}});
        e.push_back({"glColor4f", {G(4, 0), argF(0), argF(0), argF(kAlpha[k][2])}});
        e.push_back({"glVertex3d", {argD(kX1[k]), argD(kY1[k]), Z(5)}});
        e.push_back({"glColor4f", {G(6, 0), G(6, 1), argF(0), argF(kAlpha[k][3])}});
        e.push_back({"glVertex3d", {argD(kX0[k]), argD(kY1[k]), Z(7)}});
        e.push_back({"glEnd", {}});
    }
    e.push_back({"SwapBuffers", {argP(visState.hdc)}});
    return e;
}

// Comparing bits rather than values tells 0.0 from -0.0 and allows no rounding slack. The type is
// compared as well, since a float zero and a double zero could otherwise pass for each other.
bool sameCall(const RecordedCall& a, const RecordedCall& b) {
    if (a.name != b.name || a.args.size() != b.args.size())
        return false;
    for (size_t i = 0; i < a.args.size(); ++i)
        if (a.args[i].type != b.args[i].type || a.args[i].bits != b.args[i].bits)
            return false;
    return true;
}

void expectCalls(const std::vector<RecordedCall>& want, const std::vector<RecordedCall>& got) {
    // A fatal failure here leaves only this helper, which keeps the loop from indexing past the
    // shorter list; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(sameCall(want[i], got[i]))
            << "call " << i << "\n  want " << describe(want[i]) << "\n  got  " << describe(got[i]);
}

class FrameCalls : public ::testing::Test {
protected:
    // visState is global and outlives a test, so it is cleared here to start spin and phase at
    // zero. The window handle must not be null, or visRender draws nothing; the device context
    // only has to be recognisable in the SwapBuffers call.
    void SetUp() override {
        visState = {};
        visState.hwnd = reinterpret_cast<HWND>(0x1234);
        visState.hdc = reinterpret_cast<HDC>(0x5678);
        std::memset(&mod, 0, sizeof mod);
        resetRecording();
    }
    void fillSampled(unsigned char value) {
        // 72 bytes are sampled, so this is the sum they have when each holds value: 1 gives 72,
        // and 255 gives 18360, the largest sum possible.
        setSampledSum(&mod, 72 * value);
    }
    // Clearing the recording first makes the result one frame's calls. Spin and phase are not
    // cleared, so successive calls behave as successive frames.
    std::vector<RecordedCall> frame() {
        resetRecording();
        EXPECT_EQ(visRender(&mod), 0);
        return recordedCalls();
    }
    void expectFrame(const ExpectedFrame& want) {
        // The frame is rendered before the expectation is built, because expectedCalls fills the
        // values left open from this recording.
        std::vector<RecordedCall> got = frame();
        expectCalls(expectedCalls(want, got), got);
    }

    winampVisModule mod;
};

// One frame from a fresh state at a given loudness (each byte of the 72 sampled, so the sum is 72
// times it), against its worked values and the state it leaves.
struct WorkedFrame {
    const char* name;
    unsigned char sampled;
    ExpectedFrame frame;
    float spinAngle;
    int colourPhase;
};

void PrintTo(const WorkedFrame& w, std::ostream* os) {
    *os << w.name;
}

class WorkedFrames : public FrameCalls, public ::testing::WithParamInterface<WorkedFrame> {};

TEST_P(WorkedFrames, MatchTheWorkedValues) {
    const WorkedFrame& w = GetParam();
    fillSampled(w.sampled);
    expectFrame(w.frame);
    EXPECT_EQ(visState.spinAngle, w.spinAngle);
    EXPECT_EQ(visState.colourPhase, w.colourPhase);
}

INSTANTIATE_TEST_SUITE_P(
    FrameCalls, WorkedFrames,
    ::testing::Values(WorkedFrame{"Silence",
                                  0,
                                  {{1, 1, 1, 0},
                                   Floats3{1, 1, 1},
                                   Floats3{0.150000006f, 0.25f, 0.349999994f},
                                   Floats3{-1.25f, -1.0f, -0.75f}},
                                  1.0f,
                                  1},
                      WorkedFrame{"Sum72",
                                  1,
                                  {{0.526315808f, 0.526315808f, 0.842105269f, 0},
                                   Floats3{1.15789473f, 1.31578946f, 1.47368419f},
                                   Floats3{0.386842102f, 0.486842096f, 0.58684212f},
                                   Floats3{-1.01315784f, -0.763157904f, -0.513157904f}},
                                  1.47368419f,
                                  1}),
    [](const ::testing::TestParamInfo<WorkedFrame>& row) { return std::string(row.param.name); });

TEST_F(FrameCalls, SilenceCyclesTheTintPhaseAndTurnsAllSquaresAlike) {
    for (int n = 1; n <= 6; ++n) {
        const float a = static_cast<float>(n);
        // At silence the clear colour is white in all three phases, so the phase shows only in
        // visState, checked below.
        expectFrame({{1, 1, 1, 0}, Floats3{a, a, a}, std::nullopt, std::nullopt});
        EXPECT_EQ(visState.colourPhase, n % 3);
    }
}

TEST_F(FrameCalls, SpinResetsToZeroAtSilence) {
    struct Case {
        float entry;
        float angle;
    };
    // The frame adds 1 before testing for 360: 358 becomes 359 and stays, 359 reaches 360 and
    // becomes 0, and 359.5 also becomes exactly 0, not the remainder 0.5.
    for (Case c : {Case{358.0f, 359.0f}, Case{359.0f, 0.0f}, Case{359.5f, 0.0f}}) {
        visState.spinAngle = c.entry;
        visState.colourPhase = 0;
        expectFrame({{1, 1, 1, 0}, Floats3{c.angle, c.angle, c.angle}, std::nullopt, std::nullopt});
        EXPECT_EQ(visState.spinAngle, c.angle) << "entry " << c.entry;
    }
}

TEST_F(FrameCalls, SpinCarriedPast360IsResetByTheNextFrame) {
    fillSampled(1);
    // One more degree gives 359.973694, still under 360, so nothing is reset; the three steps of
    // 0.1579 then carry the angle past 360. The next frame starts from 361.447, resets to 0 and
    // adds its own steps.
    visState.spinAngle = 358.973694f;
    const float a = 0.526315808f, b = 0.842105269f;
    const ExpectedFrame frames[] = {
        {{a, a, b, 0}, Floats3{360.131592f, 360.28949f, 360.447388f}, std::nullopt, std::nullopt},
        {{b, a, a, 0},
         Floats3{0.157894731f, 0.315789461f, 0.473684192f},
         std::nullopt,
         std::nullopt},
        {{a, b, a, 0}, Floats3{1.63157892f, 1.78947365f, 1.94736838f}, std::nullopt, std::nullopt},
    };
    const float after[] = {360.447388f, 0.473684192f, 1.94736838f};
    for (int i = 0; i < 3; ++i) {
        expectFrame(frames[i]);
        EXPECT_EQ(visState.spinAngle, after[i]) << "frame " << i + 1;
    }
}

TEST_F(FrameCalls, FullSpectrumPassesUnclampedValues) {
    fillSampled(255);
    // The level is about 40.26 here, so the clear colour goes far below 0 and the greens far above
    // 1. The angles are left open, as this test is about colour and depth.
    expectFrame({{-119.789474f, -119.789474f, -39.2631569f, 0},
                 std::nullopt,
                 Floats3{60.5447388f, 60.6447372f, 60.7447357f},
                 Floats3{59.1447372f, 59.3947372f, 59.6447372f}});
}

TEST_F(FrameCalls, BytesOutsideTheSampledOnesChangeNothing) {
    std::vector<RecordedCall> silence = frame();
    for (int i = 0; i < 576; ++i)
        mod.spectrumData[0][i] = (i % 4 != 0 || i >= 288) ? 255 : 0;
    std::memset(mod.spectrumData[1], 255, 576);
    std::memset(mod.waveformData, 255, sizeof mod.waveformData);
    // The silent frame above advanced both, so without going back to zero the second frame would
    // differ in its angles.
    visState.spinAngle = 0;
    visState.colourPhase = 0;
    expectCalls(silence, frame());
}

// The frame's formulas, computed here from the constants' bit patterns: every product and sum in
// double, each value rounded to float once.
float fromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// spin is both input and output: it comes in as the previous frame's last angle and leaves as this
// one's. phase must be 0 to 2, as it indexes the clear colours.
ExpectedFrame formulaFrame(int sum, int phase, float& spin) {
    // The corners are the same for every sum: kX0 to kY1 above.
    const double scale = fromBits(0x3B0FB824), tenth = fromBits(0x3DCCCCCD);
    const float L = static_cast<float>(sum * scale);
    const float A = static_cast<float>(1.0 - 3.0 * L), B = static_cast<float>(1.0 - L);
    const std::array<float, 4> clears[3] = {{A, A, B, 0}, {B, A, A, 0}, {A, B, A, 0}};
    const double a = static_cast<double>(spin) + 1.0;
    // The limit is tested once a frame, before the squares add their steps, so an angle may end
    // above 360 until the next frame.
    spin = a >= 360.0 ? 0.0f : static_cast<float>(a);
    const float S = static_cast<float>(1.5 * L);
    const float T = static_cast<float>(1.5 * L + 0.25); // from the exact product, not from S
    ExpectedFrame f{clears[phase], Floats3{}, Floats3{}, Floats3{}};
    for (int k = 1; k <= 3; ++k) {
        // The rounded angle feeds the next square, so rounding builds up through the frame and
        // from frame to frame. Adding k x L to the starting angle could differ in the last bit.
        spin = static_cast<float>(static_cast<double>(spin) + L);
        (*f.angles)[k - 1] = spin;
        (*f.G)[k - 1] = static_cast<float>(static_cast<double>(T) - (2 - k) * tenth);
        (*f.Z)[k - 1] = static_cast<float>((k * 0.25 + S) - 1.5);
    }
    return f;
}

TEST_F(FrameCalls, EverySumGivesTheFormulasBitForBit) {
    // This copy advances beside visState.spinAngle; both start at 0 and must see the same sums in
    // the same order.
    float spin = 0.0f;
    int mismatches = 0;
    // Stopping after five mismatching sums keeps a broken formula from flooding the log.
    for (int sum = 0; sum <= 18360 && mismatches < 5; ++sum) {
        setSampledSum(&mod, sum);
        // Read before frame(), which moves the phase on.
        const int phase = visState.colourPhase;
        const ExpectedFrame want = formulaFrame(sum, phase, spin);
        const std::vector<RecordedCall> got = frame();
        const std::vector<RecordedCall> expected = expectedCalls(want, got);
        // The calls are compared quietly first, and expectCalls runs only for a sum that differs,
        // to name the calls at fault.
        bool same = got.size() == expected.size();
        for (size_t i = 0; same && i < got.size(); ++i)
            same = sameCall(expected[i], got[i]);
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "sum " << sum;
            expectCalls(expected, got);
        }
        // Fatal, because a spin that has diverged would make the later sums fail as well.
        ASSERT_EQ(visState.spinAngle, spin) << "sum " << sum;
        ASSERT_EQ(visState.colourPhase, (phase + 1) % 3) << "sum " << sum;
    }
}

TEST_F(FrameCalls, NoWindowMeansNoCallsAndNoStateChange) {
    visState.hwnd = nullptr;
    // A non-zero angle shows that the state was left alone; frame() still expects visRender to
    // return 0.
    visState.spinAngle = 7;
    EXPECT_TRUE(frame().empty());
    EXPECT_EQ(visState.spinAngle, 7.0f);
    EXPECT_EQ(visState.colourPhase, 0);
}

TEST(SceneCalls, SetupIssuesTheCameraTiltAndBlendCallsInOrder) {
    visState = {};
    visState.clientWidth = 300;
    // 300 by 200 gives the aspect of 1.5 expected below.
    visState.clientHeight = 200;
    resetRecording();
    setupScene();
    const std::vector<RecordedCall> want = {
        {"glMatrixMode", {argU(GL_PROJECTION)}},
        {"glLoadIdentity", {}},
        {"gluPerspective", {argD(35.0), argD(1.5), argD(1.0), argD(8.0)}},
        {"glMatrixMode", {argU(GL_MODELVIEW)}},
        {"glLoadIdentity", {}},
        {"gluLookAt",
         {argD(0), argD(0), argD(2), argD(0), argD(0), argD(0), argD(0), argD(1), argD(0)}},
        {"glGetFloatv", {argU(GL_MODELVIEW_MATRIX)}},
        {"glLoadIdentity", {}},
        {"glRotatef", {argF(30), argF(1), argF(0), argF(0)}},
        {"glGetFloatv", {argU(GL_MODELVIEW_MATRIX)}},
        {"glEnable", {argU(GL_DEPTH_TEST)}},
        {"glEnable", {argU(GL_BLEND)}},
        {"glBlendFunc", {argU(GL_SRC_ALPHA), argU(GL_DST_ALPHA)}},
    };
    expectCalls(want, recordedCalls());
    // The recorded glGetFloatv calls show only which matrix was asked for, so these comparisons
    // check where each result went: the first read, after gluLookAt, into viewMatrix and the
    // second, after the rotation, into tiltMatrix.
    EXPECT_EQ(0, std::memcmp(visState.viewMatrix, kRecorderMatrices[0], sizeof(float) * 16));
    EXPECT_EQ(0, std::memcmp(visState.tiltMatrix, kRecorderMatrices[1], sizeof(float) * 16));
}

TEST(SceneCalls, ZeroClientHeightGivesAFiniteAspect) {
    visState = {};
    visState.clientWidth = 320;
    // With no height to divide by, the expected aspect is 1.0, whatever the width.
    visState.clientHeight = 0;
    resetRecording();
    setupScene();
    // Guards the index 2 below: gluPerspective is the third call, after the matrix mode and the
    // identity.
    ASSERT_GE(recordedCalls().size(), 3u);
    const RecordedCall& perspective = recordedCalls()[2];
    ASSERT_EQ(perspective.name, "gluPerspective");
    EXPECT_EQ(perspective.args[1].bits, argD(1.0).bits);
}

TEST(SceneCalls, ResizeSetsTheViewportAlone) {
    resetRecording();
    // A height of 0 goes to glViewport unchanged, and the one-entry list also shows that the
    // projection is not set again.
    resizeViewport(640, 0);
    expectCalls({{"glViewport", {argI(0), argI(0), argI(640), argI(0)}}}, recordedCalls());
}

} // namespace
