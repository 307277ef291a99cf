// The video export's stages on the render thread and the writer's, one by one on real GL, side
// by side in one run: the sound's bytes (and their rounding, inline against the C runtime's
// lround), the plug-in's frame, the back buffer's read-back (plain, and through two pixel-buffer
// objects read a frame late), a check of it against the screen, and the 4:2:0 conversion a pixel
// or eight at a time.
//   bench_export OUT.json
#include "audio/spectrum.h"
#include "figures.h"
#include "files.h"
#include "gl_window.h"
#include "output/capture.h"
#include "output/video.h"
#include "output/yuv420.h"
#include "plugin/plugin_loader.h"
#include "plugin/plugin_window.h"

#include <windows.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times the stages of a video export by running each one in a loop and taking the median of
// several rounds. The main function loads a copy of the plug-in, starts it on a hidden host
// window, measures the sound stages, then repeats the picture stages at three sizes. The stages
// share the plug-in's GL context and, within one size, a single Image, so their order matters.
// Stages that need a fresh frame include a Render, whose own cost is subtracted when the figures
// are made.
constexpr int kRounds = 5;

// A pixel-buffer object's entry points, where the GL has them.
struct BufferCalls {
    PFNGLGENBUFFERSPROC gen = nullptr;
    PFNGLBINDBUFFERPROC bind = nullptr;
    PFNGLBUFFERDATAPROC data = nullptr;
    PFNGLMAPBUFFERPROC map = nullptr;
    PFNGLUNMAPBUFFERPROC unmap = nullptr;
    PFNGLDELETEBUFFERSPROC remove = nullptr;

    // The lookups need a current GL context, so main calls this after the plug-in's Init. One
    // missing entry point makes it return false, and main then leaves the pixel-buffer stage out
    // altogether.
    bool load() {
        gen = reinterpret_cast<PFNGLGENBUFFERSPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glGenBuffers")));
        bind = reinterpret_cast<PFNGLBINDBUFFERPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glBindBuffer")));
        data = reinterpret_cast<PFNGLBUFFERDATAPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glBufferData")));
        map = reinterpret_cast<PFNGLMAPBUFFERPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glMapBuffer")));
        unmap = reinterpret_cast<PFNGLUNMAPBUFFERPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glUnmapBuffer")));
        remove = reinterpret_cast<PFNGLDELETEBUFFERSPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("glDeleteBuffers")));
        return gen && bind && data && map && unmap && remove;
    }
};

// Seconds a frame of frames calls of step, after a few unmeasured ones.
template <typename Step> double perFrame(int frames, Step step) {
    for (int i = 0; i < 3; ++i)
        step(i);
    // Waits for the GL work queued by the warm-up, which would otherwise be charged to the
    // measured frames.
    glFinish();
    const double t0 = secondsNow();
    for (int i = 0; i < frames; ++i) {
        step(i);
        // Messages are handled on frames 0, 32, 64 and so on: the windows stay responsive at
        // little cost to the average.
        if (i % 32 == 0)
            pumpMessages();
    }
    // GL calls may return before their work is done, so the clock is read after the queue has
    // drained.
    glFinish();
    return (secondsNow() - t0) / frames;
}

std::string sizeName(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

} // namespace

int main(int argc, char** argv) {
    Figures figures;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + "quadspin-bench-export\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string dllPath = dir + "quadspin.dll";
    // Removes a settings file left beside the copy by an earlier run, so that it cannot influence
    // this one.
    DeleteFileA((dir + "plugin.ini").c_str());
    CopyFileA(builtPluginPath().c_str(), dllPath.c_str(), FALSE);
    LoadedPlugin loaded;
    std::string error;
    if (!loadPlugin(dllPath, loaded, error)) {
        std::fprintf(stderr, "bench_export: %s\n", error.c_str());
        return 1;
    }
    winampVisModule* mod = loaded.modules[0];
    HWND host = CreateWindowExA(0, "STATIC", "bench host", WS_POPUP, 1500, 1100, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    // The module reads these two fields from its host, so they are filled in before Init.
    mod->hwndParent = host;
    mod->hDllInstance = loaded.dll;
    // Fills every fourth of the first 288 bytes with values from 40 to 128: byte 88 gets 128, and
    // byte 92 starts again low, at 42.
    for (int i = 0; i < 288; i += 4)
        mod->spectrumData[0][i] = static_cast<unsigned char>(40 + i % 90); // a loud passage
    if (mod->Init(mod) != 0)
        return 1;
    // Looked up after Init, since Init is what opens the window.
    HWND window = findPluginWindow(host);
    BufferCalls pbo;
    const bool havePbo = pbo.load();
    std::printf("The export's stages, ms a frame (rounds alternate):\n");
    {
        // A frame's sound bytes from a loud passage, and the 2,304 roundings they take.
        SpectrumAnalyser analyser;
        std::vector<float> sound(static_cast<size_t>(kFftSize) * 2);
        for (size_t i = 0; i < sound.size(); ++i)
            sound[i] = 0.6f * std::sin(static_cast<float>(i) * 0.013f) +
                       0.3f * std::sin(static_cast<float>(i) * 0.41f);
        // The values climb evenly from 0 to just under 255, so the roundings meet many different
        // fractions.
        std::vector<float> values(4 * kVisBins);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = 255.0f * static_cast<float>(i) / static_cast<float>(values.size());
        std::vector<double> bytes, inline_, runtime;
        long long sum = 0; // kept, so that the roundings are not left out
        // The variants take turns within a round, so a slow spell of the machine falls on all of
        // them and not on one alone.
        for (int round = 0; round < kRounds; ++round) {
            bytes.push_back(perFrame(2000, [&](int) {
                analyser.analyse(sound.data(), mod->spectrumData, mod->waveformData);
            }));
            inline_.push_back(perFrame(2000, [&](int) {
                for (float v : values)
                    sum += roundHalfAway(v);
            }));
            runtime.push_back(perFrame(2000, [&](int) {
                for (float v : values)
                    sum += std::lround(v);
            }));
        }
        const double us = 1e6;
        figures.add("stage_sound_bytes_us", median(bytes) * us, "us",
                    "the spectrum's and waveform's bytes");
        figures.add("round_2304_inline_us", median(inline_) * us, "us",
                    "a frame's roundings, inline");
        figures.add("round_2304_lround_us", median(runtime) * us, "us",
                    "the same by the C runtime's lround (" + std::to_string(sum % 2) + ")");
    }
    const int sizes[3][2] = {{640, 480}, {1280, 720}, {1920, 1080}};
    for (const auto& size : sizes) {
        // 640x480 is 307,200 pixels and gets 300 frames; the two larger sizes get 150.
        const int w = size[0], h = size[1], frames = w * h > 400000 ? 150 : 300;
        sizeClient(window, w, h);
        pumpMessages();
        mod->Render(mod); // the first frame after a resize settles the new size
        Image frame;
        // One full-size plane and two of a quarter each: 640x480 needs 307,200 + 2 * 76,800 =
        // 460,800 bytes.
        std::vector<unsigned char> planes(static_cast<size_t>(w) * h * 3 / 2);
        GLuint buffers[2] = {};
        const GLsizeiptr bytes = static_cast<GLsizeiptr>(w) * h * 4;
        if (havePbo) {
            pbo.gen(2, buffers);
            for (GLuint b : buffers) {
                pbo.bind(GL_PIXEL_PACK_BUFFER, b);
                // A null pointer allocates the storage without filling it.
                pbo.data(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
            }
            // While a pack buffer is bound, glReadPixels takes its pointer as an offset into that
            // buffer, so a plain read-back needs none bound.
            pbo.bind(GL_PIXEL_PACK_BUFFER, 0);
        }
        std::vector<double> render, readBack, late, scalar, sse2, screen;
        for (int round = 0; round < kRounds; ++round) {
            render.push_back(perFrame(frames, [&](int) { mod->Render(mod); }));
            // Runs before the pixel-buffer stage in each round, and must: that stage copies into
            // frame.pixels without sizing it first.
            readBack.push_back(perFrame(frames, [&](int) {
                mod->Render(mod);
                grabBackBuffer(w, h, frame);
            }));
            if (havePbo)
                late.push_back(perFrame(frames, [&](int i) {
                    mod->Render(mod);
                    // This frame into one buffer; the last one's, from the other, copied out.
                    pbo.bind(GL_PIXEL_PACK_BUFFER, buffers[i % 2]);
                    glReadBuffer(GL_BACK);
                    // With a buffer bound, the null pointer means offset 0, and the call can
                    // return before the pixels have arrived.
                    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
                    pbo.bind(GL_PIXEL_PACK_BUFFER, buffers[(i + 1) % 2]);
                    // Mapping waits for that buffer's read to finish. Frame 5 reads into buffer 1
                    // and maps buffer 0, which frame 4 filled, so the transfer has had a frame's
                    // time to complete. The copy is skipped if mapping fails.
                    if (const void* p = pbo.map(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)) {
                        std::memcpy(frame.pixels.data(), p, static_cast<size_t>(bytes));
                        pbo.unmap(GL_PIXEL_PACK_BUFFER);
                    }
                    pbo.bind(GL_PIXEL_PACK_BUFFER, 0);
                }));
            // Uses a tenth of the frames: 30 at 640x480 and 15 at the larger sizes.
            screen.push_back(perFrame(frames / 10, [&](int) {
                mod->Render(mod);
                grabBackBuffer(w, h, frame);
                // The frame must be finished before the window is grabbed, or the grab could show
                // an older one.
                glFinish();
                Image shown = grabWindow(window);
                convertImage(frame, shown.format);
            }));
            // Both conversions work on the same picture, the one left in frame by the screen
            // stage, and overwrite the same planes.
            scalar.push_back(
                perFrame(frames, [&](int) { toYuv420Scalar(frame, w, h, planes.data()); }));
            sse2.push_back(perFrame(frames, [&](int) { toYuv420(frame, w, h, planes.data()); }));
        }
        if (havePbo)
            pbo.remove(2, buffers);
        const std::string n = sizeName(w, h);
        const double ms = 1e3;
        figures.add("stage_render_ms_" + n, median(render) * ms, "ms", "Render and its swap");
        // The stage was timed together with a Render, so that median is taken off: 1.6 ms against
        // 1.0 ms gives 0.6 ms for the read-back.
        figures.add("stage_read_back_ms_" + n, (median(readBack) - median(render)) * ms, "ms",
                    "glReadPixels after the swap, on the render thread");
        if (havePbo)
            figures.add("stage_read_back_pbo_ms_" + n, (median(late) - median(render)) * ms, "ms",
                        "into a pixel-buffer object, the last frame's mapped and copied out");
        // Render and the read-back cancel out here, leaving glFinish, the window grab and the
        // format conversion.
        const double check = median(screen) - median(readBack);
        figures.add("stage_screen_check_ms_" + n, check * ms, "ms",
                    "one check of the back buffer against the screen");
        // A 3-minute export at 40 frames a second: a check every 50th frame, or the 12 of frames
        // 0-2, 50, 100, 200, 400, 800, 1600, 3200, 4800 and 6400.
        figures.add("stage_screen_checks_every_50th_ms_" + n, check * ms / 50, "ms",
                    "a frame's share, every 50th checked");
        // Three minutes at 40 frames a second are 7,200 frames. A check of 6 ms costs 6 * 12 /
        // 7200 = 0.01 ms a frame here, against 0.12 ms when every 50th frame is checked.
        figures.add("stage_screen_checks_spaced_ms_" + n, check * ms * 12 / 7200, "ms",
                    "a frame's share, checks ever further apart");
        figures.add("stage_yuv_scalar_ms_" + n, median(scalar) * ms, "ms",
                    "toYuv420 a pixel at a time");
        figures.add("stage_yuv_sse2_ms_" + n, median(sse2) * ms, "ms", "eight at a time");
        // Above 1 means that eight at a time is faster.
        figures.add("ratio_yuv_scalar_to_sse2_" + n, median(scalar) / median(sse2), "", "");
    }
    // The plug-in closes while its host window still exists; the host goes last.
    mod->Quit(mod);
    pumpMessages();
    DestroyWindow(host);
    if (argc > 1 && !figures.writeJson(argv[1]))
        return 1;
    return 0;
}
