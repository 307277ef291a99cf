// One frame: spin, loudness, tinted clear and three blended squares, then the buffer swap.
#include "frame.h"

#include "state/vis_state.h"

#include <GL/gl.h>

namespace {

// Each constant is the 32-bit float the frame's arithmetic is defined on; every formula widens
// it to double, so the products and sums below are exact before the final rounding to float.
constexpr float kSpinLimit = 360.0f;
constexpr float kLoudnessScale = 0x1.1f7048p-9f; // 0x3B0FB824, the float nearest 1/456
constexpr float kNegThird = -0x1.555556p-2f;     // 0xBEAAAAAB, minus the float nearest 1/3
constexpr float kTenth = 0x1.99999ap-4f;         // 0x3DCCCCCD
constexpr float kTwoTenths = 0x1.99999ap-3f;     // 0x3E4CCCCD
constexpr float kThreeTenths = 0x1.333334p-2f;   // 0x3E99999A
constexpr float kFourTenths = 0x1.99999ap-2f;    // 0x3ECCCCCD

constexpr int kSampledBytes = 72;
constexpr int kSampleStride = 4;

} // namespace

int visRender(winampVisModule* mod) {
    // With no window there is no surface to draw into or present.
    if (!visState.hwnd)
        return 0;

    double a = static_cast<double>(visState.spinAngle) + 1.0;
    visState.spinAngle = static_cast<float>(a);
    if (a >= kSpinLimit)
        visState.spinAngle = 0.0f;

    int sum = 0;
    for (int j = 0; j < kSampledBytes; ++j)
        sum += mod->spectrumData[0][kSampleStride * j];
    const float L = static_cast<float>(sum * static_cast<double>(kLoudnessScale));

    const float A = static_cast<float>(1.0 - 3.0 * L);
    const float B = static_cast<float>(1.0 - static_cast<double>(L));
    switch (visState.colourPhase) {
    case 0:
        glClearColor(A, A, B, 0.0f);
        visState.colourPhase = 1;
        break;
    case 1:
        glClearColor(B, A, A, 0.0f);
        visState.colourPhase = 2;
        break;
    default:
        glClearColor(A, B, A, 0.0f);
        visState.colourPhase = 0;
        break;
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLoadIdentity();
    glMultMatrixf(visState.viewMatrix);
    glMultMatrixf(visState.tiltMatrix);

    const double push = 1.5 * L;
    const float S = static_cast<float>(push);
    const float T = static_cast<float>(push + 0.25);
    for (int k = 1; k <= 3; ++k) {
        const int n = 2 - k;
        visState.spinAngle = static_cast<float>(static_cast<double>(visState.spinAngle) + L);
        glRotatef(visState.spinAngle, 0.0f, 0.0f, 1.0f);

        const float G = static_cast<float>(T - n * static_cast<double>(kTenth));
        const double X0 = static_cast<float>(k * 0.25 - 0.5);
        const double X1 = static_cast<float>(k * 0.25 + 0.5);
        const double Y0 = static_cast<float>((0.5 - k * static_cast<double>(kNegThird)) - 1.0);
        const double Y1 = static_cast<float>((-0.5 - k * static_cast<double>(kNegThird)) - 1.0);
        const double Z = static_cast<float>((k * 0.25 + S) - 1.5);

        glBegin(GL_QUADS);
        glColor4f(0.0f, 0.0f, G, static_cast<float>(1.0 - k * static_cast<double>(kTenth)));
        glVertex3d(X0, Y0, Z);
        glColor4f(0.0f, G, 0.0f, static_cast<float>(1.0 - k * static_cast<double>(kTwoTenths)));
        glVertex3d(X1, Y0, Z);
        glColor4f(G, 0.0f, 0.0f, static_cast<float>(1.0 - k * static_cast<double>(kThreeTenths)));
        glVertex3d(X1, Y1, Z);
        glColor4f(G, G, 0.0f, static_cast<float>(1.0 - k * static_cast<double>(kFourTenths)));
        glVertex3d(X0, Y1, Z);
        glEnd();
    }

    SwapBuffers(visState.hdc);
    return 0;
}
