// Frame throughput and start-up, on real GL, side by side in one run.
//   bench_frames OUT.json
#include "figures.h"
#include "files.h"
#include "gl_window.h"
#include "heap_count.h"
#include "plugin/plugin_loader.h"
#include "plugin/plugin_window.h"
#include "window/window.h"

#include <windows.h>

#include <GL/gl.h>
#include <GL/glu.h>

#include <functional>
#include <string>

namespace {

// Compares the plug-in's speed with the same drawing done directly and with a bare clear and swap.
// Each contender has its own window and GL context, and framesPerSecond makes the right one
// current before it measures. The first half of main measures throughput at two sizes and counts
// the plug-in's heap allocations; the second opens and closes everything afresh in each round to
// time start-up. DirectFrame and directScene stand in for the plug-in's frame and scene, so a
// change to the plug-in's drawing must be repeated in them for the ratios to mean anything.
constexpr int kRounds = 9;

// The frame's 39 calls written out here, without the plug-in in between: same arithmetic, same
// order, same matrices.
struct DirectFrame {
    // Degrees, carried from one frame to the next and also advanced inside the quad loop.
    float spin = 0.0f;
    int phase = 0;
    float view[16];
    float tilt[16];
    HDC hdc = nullptr;

    void draw(const unsigned char* spectrum) {
        // The turn grows by one degree a frame, and a sum of 360 or more restarts at 0 without
        // keeping the excess: 359.5 becomes 0, not 0.5.
        double a = static_cast<double>(spin) + 1.0;
        spin = a >= 360.0 ? 0.0f : static_cast<float>(a);
        int sum = 0;
        // Reads every fourth byte up to index 284, the same bytes that main fills.
        for (int j = 0; j < 72; ++j)
            sum += spectrum[4 * j];
        // With main's quiet beat the sum is 144, which makes L about 0.316, A about 0.053 and B
        // about 0.684. The casts fix where values are rounded to float, so dropping one can change
        // the last bits of the result.
        const float L = static_cast<float>(sum * static_cast<double>(0x1.1f7048p-9f));
        const float A = static_cast<float>(1.0 - 3.0 * L), B = static_cast<float>(1.0 - L);
        const float rgb[3][3] = {{A, A, B}, {B, A, A}, {A, B, A}};
        // The stronger component B moves from blue to red to green over three frames. A falls
        // below zero once L passes a third, and then clears as 0.
        glClearColor(rgb[phase][0], rgb[phase][1], rgb[phase][2], 0.0f);
        phase = (phase + 1) % 3;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // Relies on directScene having left the matrix mode at GL_MODELVIEW; in another mode this
        // would wipe the projection.
        glLoadIdentity();
        glMultMatrixf(view);
        glMultMatrixf(tilt);
        const double S = 1.5 * L;
        for (int k = 1; k <= 3; ++k) {
            // No matrix is pushed or popped, so the rotations add up from quad to quad. If spin is
            // 10 at the first quad and L is 0.316, the three are turned by 10, about 20.3 and
            // about 30.9 degrees. The increments stay in spin for the next frame.
            spin = static_cast<float>(static_cast<double>(spin) + L);
            glRotatef(spin, 0.0f, 0.0f, 1.0f);
            // The brightness steps up by 0.1 a quad: S + 0.15, S + 0.25, S + 0.35.
            const float G = static_cast<float>(S + 0.25 - (2 - k) * static_cast<double>(0.1f));
            // Each quad is one unit wide and high. The x range moves right by 0.25 a quad, from
            // -0.25..0.75 at k = 1 to 0.25..1.25 at k = 3.
            const double x0 = k * 0.25 - 0.5, x1 = k * 0.25 + 0.5;
            const double y0 = static_cast<float>(0.5 + k * static_cast<double>(0x1.555556p-2f) - 1);
            const double y1 =
                static_cast<float>(-0.5 + k * static_cast<double>(0x1.555556p-2f) - 1);
            // Later quads lie nearer to the camera, and a louder sound brings all three closer.
            const double z = static_cast<float>(k * 0.25 + static_cast<float>(S) - 1.5);
            glBegin(GL_QUADS);
            // Opacity falls from corner to corner, faster for later quads: 0.9, 0.8, 0.7, 0.6 at k
            // = 1, but 0.7, 0.4, 0.1 and -0.2, which is clamped to 0, at k = 3.
            glColor4f(0, 0, G, static_cast<float>(1 - k * static_cast<double>(0.1f)));
            glVertex3d(x0, y0, z);
            glColor4f(0, G, 0, static_cast<float>(1 - k * static_cast<double>(0.2f)));
            glVertex3d(x1, y0, z);
            glColor4f(G, 0, 0, static_cast<float>(1 - k * static_cast<double>(0.3f)));
            glVertex3d(x1, y1, z);
            glColor4f(G, G, 0, static_cast<float>(1 - k * static_cast<double>(0.4f)));
            glVertex3d(x0, y1, z);
            glEnd();
        }
        SwapBuffers(hdc);
    }
};

// The scene's set-up written out: the same camera and tilt, captured the same way.
void directScene(DirectFrame& df, double aspect) {
    // Everything here goes to the current context, so the window that df will draw to must have
    // been made current first.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(35.0, aspect, 1.0, 8.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    // The camera and the tilt are read back as two separate matrices, which draw multiplies in
    // each frame instead of working them out again.
    glGetFloatv(GL_MODELVIEW_MATRIX, df.view);
    glLoadIdentity();
    glRotatef(30.0f, 1.0f, 0.0f, 0.0f);
    glGetFloatv(GL_MODELVIEW_MATRIX, df.tilt);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_DST_ALPHA);
}

// The plug-in's kind of window written out: a class of the same attributes registered for it,
// and an owned tool window of the same styles, place and size, with its surface.
const char kToolClass[] = "quadspin bench tool window";

// Registers the class on each call, because registration is part of the start-up being timed.
// closeToolWindow has to undo it before the next call.
GlWindow openToolWindow(HWND owner) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_SAVEBITS;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    wc.hCursor = LoadCursorA(nullptr, IDC_CROSS);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = kToolClass;
    wc.hIconSm = wc.hIcon;
    RegisterClassExA(&wc);
    return withGlSurface(CreateWindowExA(kVisWindowExStyle, kToolClass, "direct", kVisWindowStyle,
                                         50, 50, 320, 240, owner, nullptr, wc.hInstance, nullptr));
}

// The window goes first: a class cannot be unregistered while a window of it exists.
void closeToolWindow(GlWindow& w) {
    closeGlWindow(w);
    UnregisterClassA(kToolClass, GetModuleHandleA(nullptr));
}

double framesPerSecond(HDC dc, HGLRC rc, int frames, const std::function<void()>& frame) {
    // The measured window goes on top of the others at its place, so that all of it is shown.
    SetWindowPos(WindowFromDC(dc), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    pumpMessages();
    // The contenders alternate, so the context left current by the previous one must be replaced.
    // This one stays current on return.
    wglMakeCurrent(dc, rc);
    for (int i = 0; i < 5; ++i)
        frame();
    // Keeps the five warm-up frames out of the measured time.
    glFinish();
    const double t0 = secondsNow();
    for (int i = 0; i < frames; ++i) {
        frame();
        if (i % 32 == 0)
            pumpMessages();
    }
    glFinish();
    return frames / (secondsNow() - t0);
}

std::string sizeName(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

} // namespace

int main(int argc, char** argv) {
    Figures figures;
    char temp[MAX_PATH], dllPath[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + "quadspin-bench\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string built = builtPluginPath();
    lstrcpyA(dllPath, (dir + "quadspin.dll").c_str());
    DeleteFileA((dir + "plugin.ini").c_str());
    CopyFileA(built.c_str(), dllPath, FALSE);
    LoadedPlugin loaded;
    std::string error;
    if (!loadPlugin(dllPath, loaded, error)) {
        std::fprintf(stderr, "bench_frames: %s\n", error.c_str());
        return 1;
    }
    HMODULE dll = loaded.dll;
    winampVisModule* mod = loaded.modules[0];
    // Done before the first Init. The number of redirected imports goes into the figure's note, so
    // that a count of zero can be told from nothing having been counted.
    const int redirected = countHeapAllocations(dll);
    HWND host = CreateWindowExA(0, "STATIC", "bench host", WS_POPUP, 1500, 1100, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    mod->hwndParent = host;
    mod->hDllInstance = dll;
    // The bytes used run 1, 2, 3, 1, 2, 3 and so on: 72 of them, adding up to 144.
    for (int i = 0; i < 288; i += 4)
        mod->spectrumData[0][i] = static_cast<unsigned char>(1 + i % 3); // a quiet, steady beat

    std::printf("Frame throughput (frames a second; rounds alternate plug-in, direct, bare):\n");
    if (mod->Init(mod) != 0)
        return 1;
    HWND pluginWindow = findPluginWindow(host);
    // The plug-in keeps the aspect of the client area it opened with, stretched to any other.
    RECT opened;
    GetClientRect(pluginWindow, &opened);
    const double aspect = static_cast<double>(opened.right) / opened.bottom;
    // Init leaves its context current on this thread. It is noted here, before the other windows
    // bring in theirs.
    HDC pluginDc = wglGetCurrentDC();
    HGLRC pluginRc = wglGetCurrentContext();
    const int sizes[2][2] = {{320, 240}, {1280, 720}};
    for (const auto& size : sizes) {
        // 320x240 is 76,800 pixels and gets 1,000 frames; 1280x720 gets 400.
        const int w = size[0], h = size[1], frames = w * h > 100000 ? 400 : 1000;
        // The plug-in sets its viewport on resize, on the context it made current at Init.
        wglMakeCurrent(pluginDc, pluginRc);
        sizeClient(pluginWindow, w, h);
        GlWindow direct = openGlWindow(50, 50, w, h);
        // The same scene set-up, for this context.
        DirectFrame df;
        // Must come before the bare window is opened, whose context takes over as the current one.
        directScene(df, aspect);
        df.hdc = direct.hdc;
        GlWindow bare = openGlWindow(50, 50, w, h);
        glClearColor(1, 1, 1, 0);
        std::vector<double> plugin, drawn, floor;
        long long rendered = 0;
        const long long allocationsBefore = heapAllocations();
        for (int round = 0; round < kRounds; ++round) {
            plugin.push_back(framesPerSecond(pluginDc, pluginRc, frames, [&] {
                mod->Render(mod);
                // Counts the warm-up frames too, since their allocations are also in the total: 9
                // rounds of 1,005 frames make 9,045 at the small size.
                ++rendered;
            }));
            drawn.push_back(framesPerSecond(direct.hdc, direct.hglrc, frames,
                                            [&] { df.draw(mod->spectrumData[0]); }));
            floor.push_back(framesPerSecond(bare.hdc, bare.hglrc, frames, [&] {
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                SwapBuffers(bare.hdc);
            }));
        }
        const std::string n = sizeName(w, h);
        figures.add("fps_plugin_" + n, median(plugin), "fps", "host driving quadspin.dll");
        figures.add("fps_direct_" + n, median(drawn), "fps", "the same calls, no plug-in");
        figures.add("fps_bare_" + n, median(floor), "fps", "clear and swap only");
        figures.add("ratio_plugin_to_direct_" + n, median(plugin) / median(drawn), "",
                    "goal >= 0.98");
        figures.add("ratio_plugin_to_bare_" + n, median(plugin) / median(floor), "", "as it is");
        figures.add("heap_allocations_per_frame_" + n,
                    static_cast<double>(heapAllocations() - allocationsBefore) /
                        static_cast<double>(rendered),
                    "allocs",
                    "made by quadspin.dll (" + std::to_string(redirected) +
                        " allocator imports counted); goal 0");
        closeGlWindow(bare);
        closeGlWindow(direct);
    }
    sizeClient(pluginWindow, 320, 240);
    // Quit should find the plug-in's own context current, not that of a window just closed.
    wglMakeCurrent(pluginDc, pluginRc);
    mod->Quit(mod);
    pumpMessages();

    std::printf(
        "Start-up (Init to the first presented frame, against a bare window and context):\n");
    std::vector<double> pluginStart, pluginInit, bareStart, directStart;
    for (int round = 0; round <= kRounds; ++round) { // round 0 warms up and is not counted
        double t0 = secondsNow();
        mod->Init(mod);
        // The clock runs on from here, so p covers Init, the first Render and the wait for the GL,
        // while init covers Init alone.
        const double init = secondsNow() - t0;
        mod->Render(mod);
        glFinish();
        const double p = secondsNow() - t0;
        mod->Quit(mod);
        // Closing and its messages fall outside the timed spans, as they do for the other two
        // contenders.
        pumpMessages();

        t0 = secondsNow();
        GlWindow bare = openGlWindow(50, 50, 320, 240);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        SwapBuffers(bare.hdc);
        glFinish();
        const double b = secondsNow() - t0;
        closeGlWindow(bare);
        pumpMessages();

        // The same set-up and first frame written here: class, window, pixel format, context,
        // scene, the window shown and updated, then the frame.
        t0 = secondsNow();
        // Owned by the same host window as the plug-in's, so that both windows are opened on equal
        // terms.
        GlWindow direct = openToolWindow(host);
        // A new DirectFrame starts at spin 0 and phase 0, so each round draws the same first
        // frame.
        DirectFrame df;
        directScene(df, aspect);
        ShowWindow(direct.hwnd, SW_SHOWNORMAL);
        UpdateWindow(direct.hwnd);
        df.hdc = direct.hdc;
        df.draw(mod->spectrumData[0]);
        glFinish();
        const double d = secondsNow() - t0;
        closeToolWindow(direct);
        pumpMessages();
        if (round > 0) {
            pluginStart.push_back(p);
            pluginInit.push_back(init);
            bareStart.push_back(b);
            directStart.push_back(d);
        }
    }
    figures.add("startup_plugin_ms", median(pluginStart) * 1e3, "ms", "Init, Render, glFinish");
    figures.add("startup_bare_ms", median(bareStart) * 1e3, "ms", "window, format, context, swap");
    figures.add("ratio_startup_plugin_to_bare", median(pluginStart) / median(bareStart), "",
                "as it is: the bare frame compiles no shaders");
    figures.add("startup_direct_ms", median(directStart) * 1e3, "ms",
                "the same set-up and first frame written directly");
    figures.add("ratio_startup_plugin_to_direct", median(pluginStart) / median(directStart), "",
                "goal <= 1.05");
    // Where the time goes: the window and its surface, then the first frame, whose blended quads
    // make the driver build its shaders (the bare frame only clears).
    figures.add("startup_plugin_init_ms", median(pluginInit) * 1e3, "ms", "Init alone");
    // What remains after Init is the first Render together with its glFinish.
    figures.add("startup_plugin_first_frame_ms", (median(pluginStart) - median(pluginInit)) * 1e3,
                "ms", "the first Render");

    DestroyWindow(host);
    if (argc > 1 && !figures.writeJson(argv[1]))
        return 1;
    return 0;
}
