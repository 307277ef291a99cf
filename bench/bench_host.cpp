// vishost's own figures: spectrum analysis, decoding speed, memory over a long track, and the
// start of playback.
//   bench_host OUT.json MP3 FLAC WAV SHORT.flac LONG.flac SHORT.wav LONG.wav
// MP3 and FLAC are 3-minute tracks to decode; SHORT and LONG a 3-minute and a 3-hour track that
// vishost plays, one frame a second of audio, for its peak memory (FLAC through the system's
// decoders, WAV through the project's reader); WAV and MP3 start playback.
#include "audio/decoders.h"
#include "audio/spectrum.h"
#include "figures.h"
#include "files.h"
#include "system/text.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int kRounds = 5;

// Seconds of audio decoded per second of wall time.
double decodeSpeed(const std::string& path) {
    std::string error;
    // The clock starts before the file is opened, so the cost of opening counts against the speed.
    const double t0 = secondsNow();
    auto source = openAudio(path, error);
    if (!source) {
        std::fprintf(stderr, "bench_host: %s\n", error.c_str());
        // A file that cannot be opened counts as speed 0 in the median, and the run goes on.
        return 0.0;
    }
    // Room for 8,192 frames of two channels; the count passed to read is in frames, not floats.
    std::vector<float> buffer(8192 * 2);
    long long frames = 0;
    for (size_t n; (n = source->read(buffer.data(), 8192, error).frames) > 0;)
        frames += static_cast<long long>(n);
    // 7,938,000 frames at 44,100 Hz are 180 seconds; decoded in 2 seconds, that is a speed of 90.
    const double seconds = static_cast<double>(frames) / source->sampleRate;
    return seconds / (secondsNow() - t0);
}

struct Child {
    std::string out;
    SIZE_T peakPrivate = 0;
    // Keeps this value if the process could not be started, so that callers see a failure and not
    // a 0.
    DWORD exitCode = ~0u;
};

// Runs vishost with args; its standard output and its peak private memory.
Child runVishost(const std::string& args) {
    Child c;
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string outPath = std::string(temp) + "bench-host-out.txt";
    // TRUE makes the handle inheritable. CreateProcessW must be told to pass handles on as well,
    // or the child could not write to the file.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    // Without this flag the handles set below are ignored.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write to its command line, so it is given a string of its own and not a
    // constant.
    std::wstring cmd = L"\"" + exeDirWide() + L"vishost.exe\" " + widen(args);
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
        // NOTE: under Wine a process that has exited may no longer report its memory, so the
        // peak is read while it runs, and once more at the end.
        for (bool running = true; running;) {
            // Waits up to 20 ms a turn. When the process has ended the loop still finishes its
            // body, which gives the last reading.
            running = WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT;
            PROCESS_MEMORY_COUNTERS_EX m = {};
            m.cb = sizeof m;
            // The counter is itself a peak, so a rise between two readings is not lost. The
            // maximum guards against a final reading that is lower or zero.
            if (GetProcessMemoryInfo(pi.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m),
                                     sizeof m))
                c.peakPrivate = std::max(c.peakPrivate, m.PeakPagefileUsage);
        }
        GetExitCodeProcess(pi.hProcess, &c.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // The child has ended and its output is complete, so the file can be read from the start.
    CloseHandle(out);
    FILE* f = std::fopen(outPath.c_str(), "rb");
    for (int ch; f && (ch = std::fgetc(f)) != EOF;)
        c.out.push_back(static_cast<char>(ch));
    if (f)
        std::fclose(f);
    return c;
}

// Milliseconds from launch to the first Render, as vishost --verbose says.
double firstRender(const std::string& plugin, const std::string& track) {
    const Child c = runVishost("--verbose --quiet --mute --frames 2 --plugin \"" + plugin + "\"" +
                               (track.empty() ? "" : " \"" + track + "\""));
    double ms = 0.0;
    // Finds the line by its text: "first Render returned 123.4" yields 123.4. The wording must
    // match what vishost prints. If it is not found, the whole output goes to the error stream and
    // the result is 0.
    const size_t at = c.out.find("first Render returned ");
    if (at == std::string::npos ||
        std::sscanf(c.out.c_str() + at, "first Render returned %lf", &ms) != 1)
        std::fprintf(stderr, "bench_host: no first Render in: %s\n", c.out.c_str());
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: bench_host OUT.json MP3 FLAC WAV SHORT.flac LONG.flac SHORT.wav "
                     "LONG.wav\n");
        return 2;
    }
    const std::string mp3 = argv[2], flac = argv[3], wav = argv[4];
    const std::string plugin = narrow(exeDirWide()) + "quadspin.dll";
    Figures figures;

    std::printf("The host's spectrum analysis (both channels):\n");
    // A fixed seed gives the same noise in every run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    std::vector<float> audio;
    // Ten seconds of stereo at 44,100 Hz, 882,000 floats, with the second channel the negative of
    // the first.
    for (int i = 0; i < 44100 * 10; ++i) {
        const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f) + noise(rng);
        audio.push_back(v);
        audio.push_back(-v);
    }
    SpectrumAnalyser analyser;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    std::vector<double> perFrame;
    constexpr int kAnalyses = 2000;
    for (int round = 0; round < kRounds; ++round) {
        const double t0 = secondsNow();
        // Each analysis starts 400 floats, or 200 stereo frames, after the last. The final one
        // starts at 799,600, which leaves 82,400 floats; more analyses or a larger step must stay
        // inside the buffer.
        for (int i = 0; i < kAnalyses; ++i)
            analyser.analyse(&audio[static_cast<size_t>(i) * 400], spectrum, waveform);
        perFrame.push_back((secondsNow() - t0) / kAnalyses);
    }
    figures.add("spectrum_us_per_frame", median(perFrame) * 1e6, "us", "");
    // A frame at 60 Hz lasts about 16,667 us, so 100 us would be 0.6 %.
    figures.add("spectrum_share_of_60hz_frame", median(perFrame) / (1.0 / 60.0) * 100.0, "%",
                "goal < 2");

    std::printf("Decoding through the system's decoders (seconds of audio a second):\n");
    std::vector<double> mp3Speed, flacSpeed;
    for (int round = 0; round < kRounds; ++round) {
        mp3Speed.push_back(decodeSpeed(mp3));
        flacSpeed.push_back(decodeSpeed(flac));
    }
    figures.add("decode_mp3_x_realtime", median(mp3Speed), "x", "3-minute MP3; goal >= 50");
    figures.add("decode_flac_x_realtime", median(flacSpeed), "x", "3-minute FLAC; goal >= 50");

    std::printf("Peak private memory of vishost over a whole track (one frame a second):\n");
    // The frame limit is far above the 10,800 frames of a 3-hour track, so the track's end stops
    // the run and not the limit.
    const std::string play =
        "--mute --quiet --fps 1 --frames 1000000000 --plugin \"" + plugin + "\" ";
    const double mb = 1024.0 * 1024.0;
    for (int pair = 0; pair < 2; ++pair) {
        const char* kind = pair == 0 ? "flac" : "wav";
        // Pair 0 takes arguments 5 and 6, the FLAC tracks; pair 1 takes 7 and 8, the WAV tracks.
        const Child shortRun = runVishost(play + "\"" + argv[5 + 2 * pair] + "\"");
        const Child longRun = runVishost(play + "\"" + argv[6 + 2 * pair] + "\"");
        if (shortRun.exitCode != 0 || longRun.exitCode != 0)
            std::fprintf(stderr, "bench_host: vishost exited %lu and %lu\n", shortRun.exitCode,
                         longRun.exitCode);
        const std::string name = std::string("memory_") + kind;
        figures.add(name + "_3min_mb", static_cast<double>(shortRun.peakPrivate) / mb, "MB", "");
        figures.add(name + "_3h_mb", static_cast<double>(longRun.peakPrivate) / mb, "MB", "");
        figures.add(
            name + "_3h_minus_3min_mb",
            (static_cast<double>(longRun.peakPrivate) - static_cast<double>(shortRun.peakPrivate)) /
                mb,
            "MB",
            pair == 0 ? "through Media Foundation; goal within 16"
                      : "through the WAV reader; goal within 16");
    }

    std::printf("Start of playback (launch to the first Render; rounds alternate):\n");
    std::vector<double> plain, withWav, withMp3;
    for (int round = 0; round <= kRounds; ++round) { // round 0 warms the caches up
        // Each round launches vishost three times, one after another, so that all three cases meet
        // similar conditions.
        const double p = firstRender(plugin, ""), w = firstRender(plugin, wav),
                     m = firstRender(plugin, mp3);
        if (round > 0) {
            plain.push_back(p);
            withWav.push_back(w);
            withMp3.push_back(m);
        }
    }
    figures.add("first_render_plain_ms", median(plain), "ms", "no track: a plain Init");
    // Taking off the plain start leaves what opening the track adds to it.
    figures.add("first_render_wav_extra_ms", median(withWav) - median(plain), "ms", "goal < 300");
    figures.add("first_render_mp3_extra_ms", median(withMp3) - median(plain), "ms", "goal < 300");
    return figures.writeJson(argv[1]) ? 0 : 1;
}
