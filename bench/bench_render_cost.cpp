// What visRender itself costs per frame, with its GL calls going to a counting stand-in.
//   bench_render_cost OUT.json
#include "figures.h"
#include "gl_recorder.h"
#include "plugin/entry.h"
#include "state/vis_state.h"

#include <windows.h>

int main(int argc, char** argv) {
    Figures figures;
    std::printf("The plug-in's own work per frame (GL calls counted, not drawn):\n");
    winampVisModule* mod = visGetModule(0);
    visState.hwnd = reinterpret_cast<HWND>(1); // a window is open, as far as the frame knows
    for (int i = 0; i < 288; i += 4)
        mod->spectrumData[0][i] = static_cast<unsigned char>(i % 13);
    setCountOnly(true);

    constexpr int kFrames = 200000, kRounds = 7;
    std::vector<double> ns;
    long long calls = 0;
    for (int round = 0; round < kRounds; ++round) {
        resetRecording();
        const double t0 = secondsNow();
        for (int f = 0; f < kFrames; ++f)
            visRender(mod);
        const double t1 = secondsNow();
        calls = countedCalls();
        ns.push_back((t1 - t0) * 1e9 / kFrames);
    }
    figures.add("render_ns_per_frame", median(ns), "ns", "median of 7 rounds of 200000 frames");
    figures.add("render_calls_per_frame", static_cast<double>(calls) / kFrames, "calls", "goal 39");
    if (argc > 1 && !figures.writeJson(argv[1]))
        return 1;
    return 0;
}
