// Catches a host run that draws the wrong frames, ends uncleanly, meets bad input with a crash,
// writes lines its readers misread (CRLF, a progress line under a message), or cannot reach a
// file by the name the user gave.
#include "checks.h"
#include "files.h"
#include "output/wav_writer.h"
#include "probe_record.h"
#include "system/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <cstdint>
#include <random>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

struct HostResult {
    DWORD exitCode = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
    size_t peakBytes = 0; // the most private memory it held
    double seconds = 0.0;
};

// Runs vishost with args (UTF-8, passed on as the wide-character command line, as a shell
// passes names outside the code page); whileRunning, if given, runs once the process has
// started. oneStream: standard output goes to err too, in the order written, as on a terminal.
HostResult runHost(const std::string& dir, const std::string& args, DWORD timeoutMs = 30000,
                   const std::function<void()>& whileRunning = nullptr, bool oneStream = false) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    const std::string outPath = dir + "stdout.txt", errPath = dir + "stderr.txt";
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                             nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = oneStream ? err : out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = widen("\"" + exeDir() + "vishost.exe\" " + args);
    HostResult r;
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, widen(dir).c_str(),
                        &si, &pi)) {
        r.exitCode = ~0u;
        r.err = "CreateProcess failed";
    } else {
        if (whileRunning)
            whileRunning();
        // The peak is read while the process runs: Wine may not report it once it has gone.
        const DWORD start = GetTickCount();
        DWORD waited = WAIT_TIMEOUT;
        while (waited == WAIT_TIMEOUT && GetTickCount() - start < timeoutMs) {
            PROCESS_MEMORY_COUNTERS pmc = {};
            if (GetProcessMemoryInfo(pi.hProcess, &pmc, sizeof pmc))
                r.peakBytes = std::max<size_t>(r.peakBytes, pmc.PeakPagefileUsage);
            waited = WaitForSingleObject(pi.hProcess, 20);
        }
        r.seconds = (GetTickCount() - start) / 1000.0;
        if (waited != WAIT_OBJECT_0) {
            r.timedOut = true;
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &r.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// The summary line's count of frames ("vishost: N frames in ..." on stderr), -1 where none is.
long long summaryFrames(const std::string& err) {
    const size_t in = err.find(" frames in ");
    const size_t at = in == std::string::npos ? in : err.rfind("vishost: ", in);
    long long frames = -1;
    if (at != std::string::npos)
        std::sscanf(err.c_str() + at, "vishost: %lld frames", &frames);
    return frames;
}

// Standard error less the summary line: the lines a run's failures are counted by.
std::string withoutSummary(const std::string& err) {
    const size_t in = err.find(" frames in ");
    const size_t at = in == std::string::npos ? in : err.rfind("vishost: ", in);
    if (at == std::string::npos)
        return err;
    return err.substr(0, at) + err.substr(err.find('\n', at) + 1);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A WAV of noise, the same in both channels: each part is (seconds, noise amplitude), 0 for
// silence.
void writeTrack(const std::string& path, std::initializer_list<std::pair<double, double>> parts,
                int rate = 44100) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<float> s;
    for (auto [seconds, amplitude] : parts)
        for (int i = 0; i < static_cast<int>(seconds * rate); ++i) {
            const float v = static_cast<float>(amplitude * noise(rng));
            s.push_back(v);
            s.push_back(v);
        }
    WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.open(path, rate, true, error) && wav.write(s.data(), s.size() / 2, error) &&
                wav.close(error))
        << error;
}

// Every pixel of the PNG is this colour.
::testing::AssertionResult frameIsAll(const std::string& path, uint32_t rgb) {
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px)
        return ::testing::AssertionFailure() << "cannot read " << path;
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (px[3 * i] << 16) | (px[3 * i + 1] << 8) | px[3 * i + 2];
    stbi_image_free(px);
    return allPixelsAre(pixels, rgb) << " in " << path;
}

HWND waitForWindow(const char* cls, DWORD ms) {
    for (DWORD t = 0; t < ms; t += 50) {
        if (HWND w = FindWindowA(cls, nullptr); w && IsWindowVisible(w))
            return w;
        Sleep(50);
    }
    return nullptr;
}

class HostRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeScratchDir("host");
        plugin = "--plugin \"" + copyPlugin(dir) + "\"";
    }
    std::string dir;
    std::string plugin;
};

TEST_F(HostRun, FramesAreWhiteInSilenceAndBlackWhenLoud) {
    writeTrack(dir + "track.wav", {{1.0, 0.0}, {1.0, 0.5}, {1.0, 0.0}});
    HostResult r = runHost(dir, "--frames 120 --fps 40 --mute --quiet --capture frames " + plugin +
                                    " track.wav");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.err.find("120 frames"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ended: all frames rendered"), std::string::npos) << r.err;
    char name[64];
    for (int frame : {0, 10, 30, 100, 110}) {
        std::snprintf(name, sizeof name, "frames\\frame%05d.png", frame);
        EXPECT_TRUE(frameIsAll(dir + name, 0xFFFFFF)) << "silent frame " << frame;
    }
    for (int frame : {45, 60, 75}) {
        std::snprintf(name, sizeof name, "frames\\frame%05d.png", frame);
        EXPECT_TRUE(frameIsAll(dir + name, 0x000000)) << "loud frame " << frame;
    }
}

TEST_F(HostRun, ClosingThePluginWindowEndsTheRunWithOneQuit) {
    HWND seen = nullptr;
    HostResult r = runHost(dir, "--verbose --mute --quiet " + plugin, 30000, [&] {
        seen = waitForWindow("Tessaflare Build 2", 15000);
        if (seen)
            PostMessageA(seen, WM_SYSCOMMAND, SC_CLOSE, 0);
    });
    ASSERT_NE(seen, nullptr) << "the plug-in's window never appeared";
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(count(r.err, "call Init"), 1) << r.err;
    EXPECT_EQ(count(r.err, "call Quit"), 1) << r.err;
    EXPECT_NE(r.err.find("ended: the plug-in's window closed"), std::string::npos) << r.err;
    EXPECT_TRUE(fileExists(dir + "plugin.ini")) << "Quit saved the settings";
}

TEST_F(HostRun, ClosingTheHostEndsTheRunWithOneQuit) {
    HWND seen = nullptr;
    HostResult r = runHost(dir, "--verbose --mute --quiet " + plugin, 30000, [&] {
        if (waitForWindow("Tessaflare Build 2", 15000))
            seen = waitForWindow("vishost", 1000);
        if (seen)
            PostMessageA(seen, WM_CLOSE, 0, 0);
    });
    ASSERT_NE(seen, nullptr);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(count(r.err, "call Quit"), 1) << r.err;
    EXPECT_NE(r.err.find("ended: the host was closed"), std::string::npos) << r.err;
}

TEST_F(HostRun, ConfigShowsTheAboutBoxOverTheHostAndSaves) {
    std::string ownerClass;
    HostResult r = runHost(dir, "--config --verbose " + plugin, 30000, [&] {
        for (int i = 0; i < 300; ++i) {
            if (HWND box = FindWindowA("#32770", "About Tessaflare")) {
                char cls[32] = {};
                GetClassNameA(GetWindow(box, GW_OWNER), cls, sizeof cls);
                ownerClass = cls;
                PostMessageA(box, WM_COMMAND, IDOK, 0);
                return;
            }
            Sleep(50);
        }
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(ownerClass, "vishost") << "the box is owned by the host's window";
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(count(r.err, "call Config"), 1) << r.err;
    EXPECT_EQ(count(r.err, "call Init"), 0) << r.err;
    EXPECT_TRUE(fileExists(dir + "plugin.ini"));
}

TEST_F(HostRun, APlaylistPlaysEveryFormatWithOneInitAndOneQuit) {
    const std::string fixtures = exeDir() + "fixtures\\";
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.m4a"; // 日本語.m4a
    const std::string accents = "\xC3\xA7"
                                "a joue \xC3\xA9t\xC3\xA9.flac"; // ça joue été.flac
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"demo.mp3", "a.mp3"},
                                   {"demo.ogg", "b.ogg"},
                                   {"demo.m4a", japanese},
                                   {"demo.flac", accents}})
        ASSERT_TRUE(CopyFileW(widen(fixtures + from).c_str(), widen(dir + to).c_str(), FALSE));
    CreateDirectoryA((dir + "lists").c_str(), nullptr);
    // Paths relative to the playlist's folder; a missing track between the others.
    writeFile(dir + "lists\\mix.m3u8",
              "#EXTM3U\r\n#EXTINF:5,A\r\n..\\a.mp3\r\n..\\gone.wav\r\n..\\b.ogg\r\n..\\" +
                  japanese + "\r\n");
    HostResult r = runHost(dir,
                           "--verbose --mute --quiet --frames 100000 --fps 40 " + plugin +
                               " lists\\mix.m3u8 \"" + accents + "\"",
                           60000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(count(r.err, "call Init"), 1) << r.err;
    EXPECT_EQ(count(r.err, "call Quit"), 1) << r.err;
    for (const std::string& name : {std::string("a.mp3"), std::string("b.ogg"), japanese, accents})
        EXPECT_EQ(count(r.err, name + " ("), 1) << name << " played once:\n" << r.err;
    EXPECT_NE(r.err.find("track 5: " + accents), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "vishost: error: "), 1) << r.err;
    EXPECT_NE(r.err.find("gone.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ended: the track ended"), std::string::npos) << r.err;
    // Four tracks of 5 s at 40 frames a second, one after another.
    const long long frames = summaryFrames(r.err);
    EXPECT_NEAR(static_cast<double>(frames), 4 * 5 * 40, 8) << r.err;
}

// The Unix file that name (in dir, with backslashes) stands for, as the system's NT name
// "\\??\\unix\\...", by which files that Windows names cannot reach are made here.
std::wstring unixName(const std::string& dir, const std::string& name) {
    using UnixNameCall = char*(CDECL*)(const WCHAR*);
    const auto call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = call ? call(widen(dir).c_str()) : nullptr;
    if (!unix)
        return L"";
    std::wstring out = L"\\??\\unix" + widen(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    while (out.back() == L'/')
        out.pop_back();
    out += L"\\" + widen(name);
    for (wchar_t& c : out)
        if (c == L'/')
            c = L'\\';
    return out;
}

// Names a Linux user has, which Windows forbids (? " * < > | and colons: a folder a:b), play
// as any other, given on the command line or in a playlist, and are shown as they were typed;
// an output by such a name is still never an input.
// Runs vishost in dir on args (to its tracks' end, at most 100000 frames) and checks its exit
// code and, in order, what it said: for a run that ends 0, a "track N: NAME (" line for each of
// said and no error; else each of said in its error lines.
void expectPlayed(const std::string& dir, const std::string& args, DWORD code,
                  const std::vector<std::string>& said) {
    HostResult r = runHost(dir, "--verbose --mute --quiet --frames 100000 --fps 40 " + args);
    ASSERT_FALSE(r.timedOut) << args;
    EXPECT_EQ(r.exitCode, code) << args << "\n" << r.err;
    size_t at = 0;
    for (const std::string& p : said) {
        const std::string& text = r.err;
        const size_t found = text.find(code == 0 ? "track " + p + " (" : p, at);
        EXPECT_NE(found, std::string::npos) << args << ": " << p << " in\n" << text;
        at = found == std::string::npos ? at : found;
    }
    if (code == 0) {
        EXPECT_EQ(count(r.err, "vishost: error: "), 0) << args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << args;
    }
}

TEST_F(HostRun, NamesWindowsForbidsPlayAndAreShownAsTyped) {
    const std::string names[] = {
        "q?.wav",      "dq\".wav",      "st*.wav",       "lt<gt>.wav",         "pipe|.wav",
        "a:b\\in.wav", "a:b\\s?ng.mp3", "a:b\\in?.m3u8", "a:b\\c:d\\deep.wav", "esc\x1b[2J.wav"};
    ASSERT_TRUE(CreateDirectoryW(unixName(dir, "a:b").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(unixName(dir, "a:b\\c:d").c_str(), nullptr));
    writeTrack(dir + "made.wav", {{0.5, 0.2}});
    for (const std::string& name : names) {
        const std::string ext = name.substr(name.size() - 4);
        if (ext == ".mp3")
            ASSERT_TRUE(CopyFileA((exeDir() + "fixtures\\demo.mp3").c_str(), (dir + "made").c_str(),
                                  FALSE));
        else if (ext == "m3u8")
            writeFile(dir + "made", "in.wav\nc:d/deep.wav\n..\\pipe|.wav\n");
        else
            ASSERT_TRUE(CopyFileA((dir + "made.wav").c_str(), (dir + "made").c_str(), FALSE));
        ASSERT_TRUE(MoveFileW(widen(dir + "made").c_str(), unixName(dir, name).c_str())) << name;
    }
    writeFile(dir + "list.m3u", "q?.wav\na:b/in.wav\nst*.wav\nesc\x1b[2J.wav\n");
    // As a shell passes the words: quoted, a quote inside escaped.
    auto word = [](std::string w) {
        for (size_t at = w.find('"'); at != std::string::npos; at = w.find('"', at + 2))
            w.insert(at, "\\");
        return "\"" + w + "\"";
    };
    struct Case {
        std::string args;
        DWORD code;
        std::vector<std::string> played; // each "track N: NAME (" in order; or the error's text
    };
    const Case cases[] = {
        {word("q?.wav") + " " + word("dq\".wav") + " " + word("st*.wav"),
         0,
         {"1: q?.wav", "2: dq\".wav", "3: st*.wav"}},
        {word("lt<gt>.wav") + " " + word("pipe|.wav") + " a:b\\in.wav a:b/s?ng.mp3",
         0,
         {"1: lt<gt>.wav", "2: pipe|.wav", "3: a:b\\in.wav", "4: a:b/s?ng.mp3"}},
        {"list.m3u " + word("a:b\\in?.m3u8"),
         0,
         {"1: q?.wav", "2: a:b/in.wav", "3: st*.wav", "4: esc\\x1b[2J.wav", "5: a:b\\in.wav",
          "6: a:b\\c:d/deep.wav", "7: a:b\\..\\pipe|.wav"}},
        {word(dir + "a:b\\s?ng.mp3"), 0, {"1: " + dir + "a:b\\s?ng.mp3"}},
        {word("gone?.wav"), 3, {"cannot open gone?.wav: "}},
        {"--overwrite --video " + word("q?.wav") + " " + word(".\\q?.wav"),
         2,
         {"--video q?.wav names .\\q?.wav, an input of this run"}},
        {"--overwrite --final-output a:b/in.wav " + word(dir + "a:b\\in.wav"),
         2,
         {"an output never replaces an input"}},
    };
    const std::string before = readFile(dir + "made.wav");
    for (const Case& c : cases)
        expectPlayed(dir, plugin + " " + c.args, c.code, c.played);
    // The refused outputs left the tracks as they were.
    HANDLE f = CreateFileW(unixName(dir, "q?.wav").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::string bytes(before.size() + 1, '\0');
    DWORD got = 0;
    ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(f);
    bytes.resize(got);
    EXPECT_EQ(bytes, before);
}

// A Linux name reaches exactly its own file: a name in other case is another file (no input
// found through it, no output written over it, none refused for it), and names Windows keeps
// for its devices (COM1 is a serial port under Wine, where a read blocks) are plain files.
TEST_F(HostRun, LinuxNamesReachExactlyTheirOwnFiles) {
    // A folder on Linux's own drive, where names are Linux's (the scratch folders are in
    // Wine's C:).
    const std::string linux = exeDir() + "linux-names-" + std::to_string(GetCurrentProcessId()) +
                              "-" + std::to_string(GetTickCount()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(linux.c_str(), nullptr));
    writeTrack(linux + "take.wav", {{0.5, 0.2}});
    writeFile(linux + "cover.png", "my cover");
    writeFile(linux + "T.MP4", "my video");
    const std::string fixtures = exeDir() + "fixtures\\";
    const std::pair<const char*, std::string> devices[] = {
        {"Aux.mp3", fixtures + "demo.mp3"},   {"com1.ogg", fixtures + "demo.ogg"},
        {"COM1.wav", linux + "take.wav"},     {"con.mp3", fixtures + "demo.mp3"},
        {"nul.flac", fixtures + "demo.flac"}, {"prn.wav", linux + "take.wav"},
        {"LPT1.wav", linux + "take.wav"},     {"CON", linux + "take.wav"},
    };
    for (const auto& [name, from] : devices)
        ASSERT_TRUE(CopyFileW(widen(from).c_str(), unixName(linux, name).c_str(), FALSE)) << name;
    const std::string take = readFile(linux + "take.wav");
    struct Case {
        std::string args;
        DWORD code;
        std::vector<std::string> said; // in order: "track N: NAME (" lines, or the error's text
    };
    const Case cases[] = {
        {"Aux.mp3 com1.ogg COM1.wav con.mp3 nul.flac prn.wav LPT1.wav CON",
         0,
         {"1: Aux.mp3", "2: com1.ogg", "3: COM1.wav", "4: con.mp3", "5: nul.flac", "6: prn.wav",
          "7: LPT1.wav", "8: CON"}},
        {"TAKE.WAV", 3, {"cannot open TAKE.WAV: File not found"}},
        {"--overwrite --record TAKE.WAV take.wav", 0, {"1: take.wav"}},
        {"--sheet Cover.png take.wav", 0, {"1: take.wav"}},
        {"--dry-run --final-output t.mp4 take.wav", 0, {}},
        {"--dry-run --final-output T.MP4 take.wav", 2, {"T.MP4: a file already stands there"}},
        {"--video T.MP4 take.wav", 2, {"a file already stands there"}},
    };
    for (const Case& c : cases)
        expectPlayed(linux, plugin + " " + c.args, c.code, c.said);
    EXPECT_EQ(readFile(linux + "take.wav"), take) << "TAKE.WAV was written over take.wav";
    EXPECT_EQ(readFile(linux + "cover.png"), "my cover") << "Cover.png was written over cover.png";
    EXPECT_EQ(readFile(linux + "T.MP4"), "my video");
    // Each new name holds its own file, in the case it was given.
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((linux + "*").c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do
        names.push_back(found.cFileName);
    while (FindNextFileA(find, &found));
    FindClose(find);
    for (const char* made : {"TAKE.WAV", "Cover.png"})
        EXPECT_NE(std::find(names.begin(), names.end(), made), names.end()) << made;
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("t.mp4")), 0)
        << "a dry run makes nothing";
    // The folder lies beside the programs: it goes (by Unix names, which reach COM1.wav too).
    for (const std::string& name : names)
        if (name != "." && name != "..")
            DeleteFileW(unixName(linux, name).c_str());
    EXPECT_TRUE(RemoveDirectoryA(linux.c_str()));
}

// A plug-in kept in a folder whose name is outside the code page (a user's folder with accents,
// a Japanese one) loads and runs like any other.
TEST_F(HostRun, APluginInAFolderNamedOutsideTheCodePageRuns) {
    const std::string folder = dir + "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9t\xC3\xA9\\"; // 日本 été
    ASSERT_TRUE(CreateDirectoryW(widen(folder).c_str(), nullptr));
    ASSERT_TRUE(
        CopyFileW(widen(builtPluginPath()).c_str(), widen(folder + "quadspin.dll").c_str(), FALSE));
    HostResult r =
        runHost(dir, "--verbose --mute --quiet --frames 3 --plugin \"" + folder + "quadspin.dll\"");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(count(r.err, "call Init"), 1) << r.err;
    EXPECT_NE(r.err.find("vishost: 3 frames"), std::string::npos) << r.err;
}

TEST_F(HostRun, ACutShortFilePlaysWhatItHolds) {
    // The first 40 % of the demo track's MP3 and FLAC, cut in the middle of a frame.
    for (const char* name : {"demo.mp3", "demo.flac"}) {
        const std::string whole = readFile(exeDir() + "fixtures\\" + name);
        writeFile(dir + "cut-" + name, whole.substr(0, whole.size() * 2 / 5 + 7));
        HostResult r =
            runHost(dir, "--mute --quiet --frames 100000 --fps 40 " + plugin + " cut-" + name);
        ASSERT_FALSE(r.timedOut) << name;
        EXPECT_EQ(r.exitCode, 0u) << name << ": " << r.err;
        EXPECT_LE(count(r.err, "vishost: error: "), 1) << name << ": " << r.err;
        const long long frames = summaryFrames(r.err);
        // Part of the 5 seconds (FLAC packs the silent start tightly, so its part is longer).
        EXPECT_GT(frames, 60) << name << ": " << r.err;
        EXPECT_LT(frames, 150) << name << ": " << r.err;
    }
}

// The frame at time t shows the sound the module's latency ahead of t, as the player looks
// ahead so that the picture appears with its sound: noise that starts at 1 s shows first in the
// frame of about 0.95 s (25 ms of latency and half the 2048-sample window ahead), not after it.
TEST_F(HostRun, FramesShowTheSoundTheLatencyAheadOfThem) {
    writeTrack(dir + "track.wav", {{1.0, 0.0}, {0.5, 0.5}});
    const std::string probe = dir + "probe.dll";
    ASSERT_TRUE(CopyFileA((exeDir() + "fake_record.dll").c_str(), probe.c_str(), FALSE));
    HostResult r =
        runHost(dir, "--mute --quiet --frames 300 --fps 200 --plugin probe.dll track.wav");
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    const std::string frames = readFile(dir + kProbeFileName);
    ASSERT_EQ(frames.size(), 300 * sizeof(ProbeRecord));
    int first = -1;
    for (size_t i = 0; i < 300 && first < 0; ++i) {
        ProbeRecord record;
        std::memcpy(&record, frames.data() + i * sizeof record, sizeof record);
        int sum = 0;
        for (unsigned char b : record.spectrum)
            sum += b;
        if (sum > 0)
            first = static_cast<int>(i);
    }
    // Frames every 5 ms: 0.955 s is the first whose window reaches the noise.
    EXPECT_GE(first * 5, 945) << "frame " << first;
    EXPECT_LE(first * 5, 985) << "frame " << first;
}

// The host's window is the player's main window: its title, and what plays with its times.
TEST_F(HostRun, TheHostWindowShowsItsTitleAndWhatPlays) {
    writeTrack(dir + "track.wav", {{4.0, 0.2}});
    std::wstring title, shown;
    HostResult r = runHost(dir, "--mute --quiet " + plugin + " track.wav", 30000, [&] {
        HWND host = nullptr;
        if (waitForWindow("Tessaflare Build 2", 15000))
            host = waitForWindow("vishost", 1000);
        if (!host)
            return;
        wchar_t text[256] = {};
        GetWindowTextW(host, text, 256);
        title = text;
        for (int i = 0; i < 40 && shown.find(L"left") == std::wstring::npos; ++i) {
            Sleep(100);
            if (HWND label = FindWindowExW(host, nullptr, L"STATIC", nullptr)) {
                GetWindowTextW(label, text, 256);
                shown = text;
            }
        }
        PostMessageA(host, WM_CLOSE, 0, 0);
    });
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(title, L"vishost - Tessaflare Build 2");
    EXPECT_EQ(shown.rfind(L"1. track.wav\n0:0", 0), 0u) << narrow(shown);
    EXPECT_NE(shown.find(L" of 0:04, 0:0"), std::wstring::npos) << narrow(shown);
}

// The frames of a YUV4MPEG2 file: its size and each frame's luma plane.
struct Y4m {
    int width = 0, height = 0;
    std::vector<std::string> luma;
};

Y4m readY4m(const std::string& path) {
    const std::string data = readFile(path);
    Y4m v;
    const size_t eol = data.find('\n');
    if (eol == std::string::npos ||
        std::sscanf(data.c_str(), "YUV4MPEG2 W%d H%d", &v.width, &v.height) != 2)
        return v;
    const size_t frame = static_cast<size_t>(v.width) * v.height * 3 / 2;
    for (size_t at = eol + 1; at + 6 + frame <= data.size(); at += 6 + frame)
        v.luma.push_back(data.substr(at + 6, static_cast<size_t>(v.width) * v.height));
    return v;
}

// A WAV of 32-bit float stereo: its rate and its left channel.
struct Wav {
    uint32_t rate = 0;
    std::vector<float> left;
};

Wav readWav(const std::string& path) {
    const std::string data = readFile(path);
    const size_t fmt = data.find("fmt "), chunk = data.find("data");
    Wav w;
    if (fmt == std::string::npos || chunk == std::string::npos || data.size() < chunk + 8)
        return w;
    uint32_t size = 0;
    std::memcpy(&w.rate, data.data() + fmt + 12, 4);
    std::memcpy(&size, data.data() + chunk + 4, 4);
    for (size_t at = chunk + 8; at + 8 <= chunk + 8 + size && at + 8 <= data.size(); at += 8) {
        float v = 0;
        std::memcpy(&v, data.data() + at, 4);
        w.left.push_back(v);
    }
    return w;
}

// When sound starts after half a second of silence, in seconds; -1 if it never does.
double burstAfterSilence(const Wav& w) {
    size_t quiet = 0;
    for (size_t i = 0; i < w.left.size(); ++i) {
        const float a = std::fabs(w.left[i]);
        if (a > 0.05f && quiet >= w.rate / 2)
            return static_cast<double>(i) / w.rate;
        quiet = a <= 0.05f ? quiet + 1 : 0;
    }
    return -1;
}

// The time of the first dark frame after a white one, at 40 frames a second; -1 if none.
double darkAfterWhite(const Y4m& v) {
    auto mean = [](const std::string& y) {
        double sum = 0;
        for (unsigned char c : y)
            sum += c;
        return sum / static_cast<double>(y.size());
    };
    for (size_t k = 1; k < v.luma.size(); ++k)
        if (mean(v.luma[k]) < 200 && mean(v.luma[k - 1]) >= 230)
            return static_cast<double>(k) / 40;
    return -1;
}

// A video's picture and the sound recorded beside it cover the same frames, whatever the tracks
// hold: tracks of two rates, a track that is skipped, a run cut short by --seconds; and they are
// in step: noise after silence darkens the picture within a frame of where it starts in the
// video's own sound, in the first track or the second. Its first frame is a clean frame of the
// asked size (white: the tracks start silent).
TEST_F(HostRun, AVideoAndItsRecordedSoundCoverTheSameTime) {
    writeTrack(dir + "a.wav", {{1.0, 0.0}, {0.5, 0.5}});
    writeTrack(dir + "b.wav", {{0.8, 0.3}}, 48000);
    writeFile(dir + "bad.wav", "not a track");
    struct Case {
        std::string args;
        int frames; // at 40 a second
    };
    const Case cases[] = {
        {"a.wav bad.wav b.wav", 92},        // 1.5 s and 0.8 s
        {"--seconds 1.3 a.wav b.wav", 52},  // cut short
        {"--size 161x121 b.wav a.wav", 92}, // rounded up to even, the other way round
    };
    for (const Case& c : cases) {
        DeleteFileA((dir + "v.y4m").c_str());
        DeleteFileA((dir + "r.wav").c_str());
        HostResult r = runHost(dir, "--mute --quiet --overwrite --video v.y4m --record r.wav " +
                                        plugin + " " + c.args);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, 0u) << c.args << "\n" << r.err;
        const Y4m v = readY4m(dir + "v.y4m");
        EXPECT_EQ(static_cast<int>(v.luma.size()), c.frames) << c.args;
        const Wav sound = readWav(dir + "r.wav");
        ASSERT_GT(sound.rate, 0u) << c.args;
        EXPECT_NEAR(static_cast<double>(sound.left.size()) / sound.rate, c.frames / 40.0, 0.001)
            << c.args << ": the sound's length";
        const double burst = burstAfterSilence(sound), dark = darkAfterWhite(v);
        EXPECT_GT(burst, 0.9) << c.args;
        EXPECT_NEAR(dark, burst, 1 / 40.0 + 0.001) << c.args << ": the picture against its sound";
        const bool odd = c.args.find("161x121") != std::string::npos;
        EXPECT_EQ(v.width, odd ? 162 : 640) << c.args;
        EXPECT_EQ(v.height, odd ? 122 : 480) << c.args;
        if (!v.luma.empty() && c.args[0] == 'a') {
            const std::string& y = v.luma[0];
            EXPECT_EQ(y.find_first_not_of(y[0]), std::string::npos) << c.args << ": frame 0";
            EXPECT_EQ(static_cast<unsigned char>(y[0]), 235) << c.args << ": white";
        }
    }
}

// --sound-only writes, byte for byte, the sound a drawn run's --record holds for the same words:
// a whole track, one cut by --seconds, a list whose second track is resampled to the first's
// rate, a piece from --from-frame (with --frames, and to the end), a rate given by --fps. A
// sample dropped, a frame's sound missed or a frame too many differs.
TEST_F(HostRun, SoundOnlyWritesTheRecordOfADrawnRunOfTheSameWords) {
    writeTrack(dir + "a.wav", {{1.0, 0.0}, {1.3, 0.5}});
    writeTrack(dir + "b.wav", {{0.6, 0.3}}, 48000);
    const char* const cases[] = {
        "a.wav",
        "--seconds 1.37 a.wav",
        "a.wav b.wav",
        "--from-frame 17 --frames 31 a.wav b.wav",
        "--from-frame 83 a.wav",
        "--fps 33 b.wav",
        "--seconds 0.5", // no track: silence
    };
    for (const char* args : cases) {
        DeleteFileA((dir + "drawn.wav").c_str());
        DeleteFileA((dir + "sound.wav").c_str());
        const std::string words = plugin + " " + args;
        HostResult drawn =
            runHost(dir, "--mute --quiet --overwrite --video v.y4m --record drawn.wav " + words);
        ASSERT_FALSE(drawn.timedOut) << args;
        EXPECT_EQ(drawn.exitCode, 0u) << args << "\n" << drawn.err;
        HostResult alone = runHost(dir, "--quiet --sound-only --record sound.wav " + words);
        ASSERT_FALSE(alone.timedOut) << args;
        EXPECT_EQ(alone.exitCode, 0u) << args << "\n" << alone.err;
        const std::string expected = readFile(dir + "drawn.wav");
        EXPECT_GT(expected.size(), 44u) << args;
        EXPECT_TRUE(readFile(dir + "sound.wav") == expected)
            << args << ": " << readFile(dir + "sound.wav").size() << " bytes, the drawn run's "
            << expected.size();
    }
}

// A GL whose back buffer stops holding the frame after the swap, long after the run's first
// frames, is found by a later check against the screen, and from there on the frames are the
// screen's: each the grey the plug-in drew (luma 16 + 220 / 256 of it).
TEST_F(HostRun, ABackBufferThatStopsHoldingTheFrameIsFoundLaterAndTheScreenRead) {
    HostResult r = runHost(dir, "--mute --verbose --frames 260 --size 64x48 --video v.y4m "
                                "--plugin \"" +
                                    exeDir() + "fake_stale_back.dll\"");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    long long found = -1;
    const size_t at = r.err.find("the back buffer differs from the screen");
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t line = r.err.rfind("frame ", at);
    ASSERT_EQ(std::sscanf(r.err.c_str() + line, "frame %lld:", &found), 1) << r.err;
    EXPECT_GE(found, 119) << "the back buffer held the frame until 119";
    EXPECT_LE(found, 200) << "found only at frame " << found;
    const Y4m v = readY4m(dir + "v.y4m");
    ASSERT_EQ(v.luma.size(), 260u);
    for (long long frame = std::max(found, 0LL); frame < 260; ++frame) {
        // The plug-in's first drawing settles the window's new size, shown to nobody.
        const int grey = static_cast<int>((frame + 1) % 50 * 4 + 22);
        const std::string& y = v.luma[static_cast<size_t>(frame)];
        ASSERT_EQ(y.find_first_not_of(y[0]), std::string::npos) << "frame " << frame;
        ASSERT_EQ(static_cast<unsigned char>(y[0]), ((220 * grey + 128) >> 8) + 16)
            << "frame " << frame;
    }
}

// The names in dir that a run left behind half-written: its temporary files.
std::vector<std::string> temporaryFiles(const std::string& dir) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA f;
    HANDLE h = FindFirstFileA((dir + "*.tmp").c_str(), &f);
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileA(h, &f))
        names.push_back(f.cFileName);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    return names;
}

// A --size below the smallest the plug-in's window can be is refused, naming that smallest
// size, and nothing is written; the size it names gives a video of just that size.
TEST_F(HostRun, ASizeBelowTheWindowsSmallestIsRefusedNamingIt) {
    writeTrack(dir + "a.wav", {{0.5, 0.1}});
    const std::string args = "--mute --quiet --frames 3 --video v.y4m " + plugin + " a.wav --size ";
    HostResult r = runHost(dir, args + "15x15");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 2u) << r.err;
    const std::string said = "vishost: error: --size 15x15 is smaller than the plug-in's window "
                             "can be: the smallest is ";
    ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
    EXPECT_FALSE(fileExists(dir + "v.y4m"));
    EXPECT_TRUE(temporaryFiles(dir).empty());
    // A refused run writes nothing: a recording it may replace is left as it was.
    writeFile(dir + "keep.wav", "my recording");
    HostResult kept = runHost(dir, args + "15x15 --overwrite --record keep.wav --sheet s.png");
    ASSERT_FALSE(kept.timedOut);
    EXPECT_EQ(kept.exitCode, 2u) << kept.err;
    EXPECT_EQ(readFile(dir + "keep.wav"), "my recording");
    EXPECT_FALSE(fileExists(dir + "s.png"));
    EXPECT_EQ(kept.out.find("wrote"), std::string::npos) << kept.out;
    EXPECT_TRUE(temporaryFiles(dir).empty());
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + said.size(), "%dx%d", &w, &h), 2) << r.err;
    EXPECT_GT(w, 16) << r.err;
    EXPECT_EQ(w % 2, 0) << "a video's sides are even: " << r.err;
    r = runHost(dir, args + std::to_string(w) + "x" + std::to_string(std::max(h, 16)));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const Y4m v = readY4m(dir + "v.y4m");
    EXPECT_EQ(v.width, w);
    EXPECT_EQ(v.height, std::max(h, 16));
    EXPECT_EQ(v.luma.size(), 3u);
}

TEST_F(HostRun, EachOutputIsNamedWhenWrittenAndTheSheetStaysBounded) {
    writeTrack(dir + "track.wav", {{8.0, 0.3}});
    HostResult r = runHost(dir, "--frames 250 --fps 40 --mute --quiet --size 320x240 "
                                "--capture frames --every 100 --sheet sheet.png --video v.y4m " +
                                    plugin + " track.wav");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    for (const char* line : {"vishost: wrote v.y4m\n", "vishost: wrote sheet.png\n",
                             "vishost: wrote frames (3 frames)\n"})
        EXPECT_EQ(count(r.err, line), 1) << line << " in\n" << r.err;
    // Messages go to standard error: standard output carries data alone.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(dir + "v.y4m").rfind("YUV4MPEG2 W320 H240 ", 0), 0u);
    // 250 frames: every 4th of them once the sheet has halved its tiles twice, 63 tiles in
    // rows of 10 (tiles of 160 x 120 with 4 pixels between).
    int w = 0, h = 0, n = 0;
    ASSERT_TRUE(stbi_info((dir + "sheet.png").c_str(), &w, &h, &n));
    EXPECT_EQ(w, 10 * 164 + 4);
    EXPECT_EQ(h, 7 * 124 + 4);
    EXPECT_TRUE(temporaryFiles(dir).empty());
    EXPECT_TRUE(temporaryFiles(dir + "frames\\").empty());
}

TEST_F(HostRun, AFailedInitLeavesNoOutputBehind) {
    writeTrack(dir + "track.wav", {{0.5, 0.0}});
    HostResult r = runHost(dir, "--mute --quiet --frames 5 --video v.y4m --sheet sheet.png "
                                "--plugin \"" +
                                    exeDir() + "fake_init_fails.dll\" track.wav");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 5u) << r.err;
    EXPECT_FALSE(fileExists(dir + "v.y4m"));
    EXPECT_FALSE(fileExists(dir + "sheet.png"));
    EXPECT_TRUE(temporaryFiles(dir).empty());
    EXPECT_EQ(count(r.err, "vishost: wrote"), 0) << r.err;
}

// The progress for programs (--progress): a supervisor that read the blocks wrongly would take a
// run for another ending, or miss the outputs it wrote. Each run's feed opens with a starting
// block, ends with one that tells its ending, exit code and outputs, and nothing else ends.
TEST_F(HostRun, TheProgressFeedTellsEachRunsEndingCodeAndOutputs) {
    writeTrack(dir + "track.wav", {{3.0, 0.3}});
    writeFile(dir + "text.wav", "hello, not audio");
    struct Case {
        std::string args;
        DWORD code;
        const char* ending;
        const char* frame;   // the last block's frame= line
        const char* outputs; // its output= lines
    };
    const Case cases[] = {
        {plugin + " --frames 50 --fps 40 --video v.y4m --sheet s.png track.wav", 0,
         "ending=all frames rendered\n", "frame=50\n", "output=v.y4m\noutput=s.png\n"},
        {"--plugin \"" + exeDir() + "fake_init_fails.dll\" --frames 5 --video v2.y4m track.wav", 5,
         "ending=Init failed\n", "frame=0\n", ""},
        {plugin + " text.wav", 3, "ending=none\n", "frame=0\n", ""},
    };
    for (const Case& c : cases) {
        DeleteFileA((dir + "p.txt").c_str());
        HostResult r = runHost(dir, "--mute --quiet --progress p.txt " + c.args);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, c.code) << c.args << "\n" << r.err;
        const std::string feed = readFile(dir + "p.txt");
        EXPECT_EQ(feed.rfind("frame=0\nseconds=0.000\nstate=starting\nprogress=continue\n", 0), 0u)
            << c.args << ": " << feed;
        const size_t last = feed.rfind("state=ended\n");
        ASSERT_NE(last, std::string::npos) << c.args << ": " << feed;
        const std::string tail = feed.substr(feed.rfind("progress=continue\n", last) + 18);
        EXPECT_EQ(tail.rfind(c.frame, 0), 0u) << c.args << ": " << tail;
        EXPECT_NE(tail.find(std::string("state=ended\n") + c.ending + "exit_code=" +
                            std::to_string(c.code) + "\n" + c.outputs + "progress=end\n"),
                  std::string::npos)
            << c.args << ": " << tail;
        EXPECT_EQ(count(feed, "progress=end\n"), 1) << c.args << ": " << feed;
        EXPECT_EQ(feed.substr(feed.size() - 13), "progress=end\n") << c.args;
        EXPECT_EQ(count(feed, "state="), count(feed, "progress=")) << c.args << ": " << feed;
        EXPECT_TRUE(temporaryFiles(dir).empty()) << c.args;
    }
    // The feed is an output of the run: it never replaces an input, nor a file without
    // --overwrite.
    for (const char* target : {"track.wav", "p.txt"}) {
        HostResult r = runHost(dir, "--mute --quiet --frames 5 " + plugin + " --progress " +
                                        target + " track.wav");
        EXPECT_EQ(r.exitCode, 2u) << target << ": " << r.err;
    }
}

TEST_F(HostRun, BadInputGetsOneLineAndItsExitCode) {
    writeFile(dir + "text.wav", "hello, not audio");
    writeFile(dir + "cut.wav", std::string("RIFF\0\0\0\0WAVE", 12));
    writeFile(dir + "bad.ogg", "OggS" + std::string(200, '\x5a'));
    writeFile(dir + "empty.mp3", "");
    writeFile(dir + "noise.mp3", std::string(5000, '\x33'));
    writeFile(dir + "notadll.dll", "MZ but nothing more");
    writeFile(dir + "missing.m3u", "gone.mp3\nalso-gone.flac\n");
    writeFile(dir + "self.m3u8", "self.m3u8\n");
    writeFile(dir + "empty.m3u", "#EXTM3U\n");
    CreateDirectoryA((dir + "folder.mp3").c_str(), nullptr);
    CopyFileA((exeDir() + "fixtures\\silent-film.mp4").c_str(), (dir + "film.m4a").c_str(), FALSE);
    writeTrack(dir + "ok.wav", {{0.2, 0.0}});
    writeTrack(dir + "soundless.wav", {});
    for (const char* name : {"huge-codebook.ogg", "leaky-setup.ogg", "theora.ogg"})
        CopyFileA((exeDir() + "fixtures\\" + name).c_str(), (dir + name).c_str(), FALSE);
    std::string leaky;
    for (int i = 0; i < 300; ++i)
        leaky += "leaky-setup.ogg\n";
    writeFile(dir + "leaky.m3u", leaky + "ok.wav\n");
    // A file in the place of the capture folder.
    writeFile(dir + "taken", "");
    // Playlists in which every track fails, one of them because it is the run's own output.
    writeFile(dir + "allbad.m3u", "text.wav\nnoise.mp3\ngone.wav\n");
    writeFile(dir + "outer.m3u", "allbad.m3u\nfolder.mp3\n");
    writeFile(dir + "onlyout.m3u", "skipped.y4m\n");
    CreateDirectoryA((dir + "folder.m3u").c_str(), nullptr);
    const std::string bin = "--plugin \"" + exeDir();
    struct Case {
        std::string args;
        DWORD exitCode;
        const char* message;
        int lines = 1;
        const char* also = nullptr; // a second text the line holds
    };
    const Case cases[] = {
        {plugin + " missing.wav", 3, "cannot open"},
        {plugin + " text.wav", 3, "not a file the system can decode"},
        {plugin + " cut.wav", 3, "no format or no data chunk"},
        {plugin + " bad.ogg", 3, "Ogg headers are cut short"},
        {plugin + " empty.mp3", 3, "is empty"},
        {plugin + " noise.mp3", 3, "not a file the system can decode"},
        {plugin + " folder.mp3", 3, "is a folder"},
        {plugin + " film.m4a", 3, "has no audio stream"},
        {plugin + " theora.ogg", 3, "has no audio stream"},
        {plugin + " huge-codebook.ogg", 3, "out of memory while reading the Ogg setup"},
        // 300 failed opens that each leaked 16 MiB, and then the good track plays.
        {plugin + " leaky.m3u", 0, "out of memory while reading the Ogg setup", 300},
        {plugin + " missing.m3u", 3, "cannot open", 2},
        {plugin + " self.m3u8", 3, "names itself"},
        {plugin + " empty.m3u", 3, "names no tracks"},
        {plugin + " allbad.m3u", 3, "not a file the system can decode", 3},
        {plugin + " outer.m3u", 3, "is a folder", 4},
        {"--video skipped.y4m " + plugin + " onlyout.m3u", 3, "skipping", 1, "--video output"},
        {plugin + " folder.m3u", 3, "the playlist folder.m3u is a folder"},
        {plugin + " \"\" ok.wav", 0, "an empty track name on the command line"},
        {"--plugin missing.dll ok.wav", 4, "no such plug-in file"},
        {"--plugin notadll.dll ok.wav", 4, "is not a loadable 32-bit DLL", 1,
         "no program file the system can load"},
        {"--plugin text.wav ok.wav", 4, "is not a loadable 32-bit DLL", 1,
         "no program file the system can load"},
        {bin + "fake_no_export.dll\" ok.wav", 4, "does not export winampVisGetHeader"},
        {bin + "fake_version.dll\" ok.wav", 4, "header version 256, expected 257"},
        {bin + "fake_no_module.dll\" ok.wav", 4, "the module getter yields no module"},
        {"--module 3 " + plugin + " ok.wav", 4, "there is no module 3"},
        {"--module 1 " + plugin + " ok.wav", 4,
         "the plug-in has 1 module(s); there is no module 1"},
        {bin + "fake_init_fails.dll\" ok.wav", 5, "the plug-in's Init failed"},
        {bin + "fake_crash.dll\" ok.wav", 9, "the plug-in crashed: access violation at 0x", 1,
         "in fake_crash.dll (writing 0x00000000)"},
        {"--capture taken " + plugin + " ok.wav", 6, "cannot make the capture folder"},
        {"--sheet nofolder\\sheet.png " + plugin + " ok.wav", 6, "cannot write the contact sheet"},
        {"--video nofolder\\v.y4m " + plugin + " ok.wav", 6, "cannot write the video"},
        {"--size 0x10 " + plugin + " ok.wav", 2, "--size needs WxH"},
        // A run that draws no frame has nothing to write: its own ending counts, not its outputs.
        {"--sheet s.png --video v.y4m " + plugin + " soundless.wav", 3, "holds no sound"},
        {"--capture cap --sheet cap\\frame00000.png " + plugin + " ok.wav", 2,
         "is a file that --capture cap writes"},
    };
    for (const Case& c : cases) {
        HostResult r = runHost(dir, "--mute --quiet --frames 5 " + c.args, 20000);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("vishost: error: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.also) {
            EXPECT_NE(r.err.find(c.also), std::string::npos) << c.args << "\n" << r.err;
        }
        EXPECT_EQ(r.err.find("%1"), std::string::npos) << "a system message's insert: " << r.err;
        if (c.exitCode != 2) {
            EXPECT_EQ(count(withoutSummary(r.err), "\n"), c.lines) << c.args << ": " << r.err;
        }
    }
    HostResult usage = runHost(dir, "--frames");
    EXPECT_EQ(usage.exitCode, 2u);
    EXPECT_NE(usage.err.find("--frames needs a whole number"), std::string::npos) << usage.err;
}

// A usage error names the command the user typed (VISHOST_COMMAND, made safe to print), and a
// word with a dash that is no option, perhaps a track's name, gets the hint that plays it.
TEST_F(HostRun, UsageErrorsNameTheCommandTypedWithTheirHint) {
    writeFile(dir + "--live.mp3", "");
    struct Case {
        const char* command; // VISHOST_COMMAND; null: not set
        std::string args;
        std::string line;
    };
    const std::string hint = " (put -- before a track whose name starts with a dash)";
    const Case cases[] = {
        {nullptr, "--nosuch", "unknown option --nosuch; vishost --help lists the options"},
        {"run-vis", "-Bonus.mp3",
         "unknown option -Bonus.mp3" + hint + "; run-vis --help lists the options"},
        {"run-vis", "--live.mp3",
         "unknown option --live.mp3" + hint + "; run-vis --help lists the options"},
        {"run\x1b[2J-vis", "--frames=x",
         "--frames needs a whole number from 1 to 1000000000, not x; "
         "run\\x1b[2J-vis --help lists the options"},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableA("VISHOST_COMMAND", c.command);
        HostResult r = runHost(dir, c.args);
        SetEnvironmentVariableA("VISHOST_COMMAND", nullptr);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, 2u) << c.args;
        EXPECT_EQ(r.err, "vishost: error: " + c.line + "\n") << c.args;
    }
}

// An output never replaces an input of the run (by any spelling of its name), two outputs never
// name one file, and a file already standing at an output's path stays unless --overwrite.
TEST_F(HostRun, OutputsNeverDestroyTheUsersFiles) {
    writeTrack(dir + "a.wav", {{0.2, 0.1}});
    writeTrack(dir + "b.wav", {{0.2, 0.2}});
    writeTrack(dir + "c.wav", {{0.2, 0.3}});
    writeFile(dir + "notes.txt", "my notes");
    writeFile(dir + "list.m3u", "a.wav\n");
    copyPlugin(dir, "plug.dll");
    // Another name of a.wav that no rewriting of the text of its path reaches.
    ASSERT_TRUE(CreateHardLinkA((dir + "linked.wav").c_str(), (dir + "a.wav").c_str(), nullptr));
    CreateDirectoryA((dir + "frames").c_str(), nullptr);
    writeFile(dir + "frames\\frame00000.png", "an earlier run's frame");
    struct Case {
        std::string args;
        const char* message;
        const char* kept; // the file that must be left as it was
    };
    const Case cases[] = {
        {"--video notes.txt a.wav", "pass --overwrite to replace it", "notes.txt"},
        {"--sheet notes.txt a.wav", "pass --overwrite to replace it", "notes.txt"},
        {"--video b.wav a.wav b.wav", "names b.wav, an input of this run", "b.wav"},
        {"--overwrite --video .\\B.WAV a.wav b.wav", "an output never replaces an input", "b.wav"},
        {"--overwrite --video \"\\\\?\\" + dir + "a.wav\" a.wav", "names a.wav", "a.wav"},
        {"--overwrite --video linked.wav a.wav", "names a.wav", "a.wav"},
        {"--overwrite --video list.m3u list.m3u", "names list.m3u", "list.m3u"},
        // The run skips a playlist's entry that is its output, but would still write over it.
        {"--overwrite --video a.wav list.m3u b.wav",
         "names a.wav, a track of a playlist of this run", "a.wav"},
        {"--overwrite --track 9 --record a.wav list.m3u", "a track of a playlist", "a.wav"},
        {"--overwrite --sheet c.wav c.wav", "names c.wav", "c.wav"},
        {"--overwrite --record plug.dll a.wav", "the plug-in of this run", "plug.dll"},
        {"--capture frames a.wav", "already holds frames (frame00000.png)",
         "frames\\frame00000.png"},
        {"--overwrite --capture frames frames\\frame00000.png", "would write over",
         "frames\\frame00000.png"},
        {"--overwrite --video notes.txt --sheet .\\NOTES.TXT a.wav", "name the same file",
         "notes.txt"},
        // The file a wrapper makes from the run's streams is checked as the run's own are.
        {"--final-output notes.txt a.wav", "pass --overwrite to replace it", "notes.txt"},
        {"--overwrite --final-output .\\B.WAV a.wav b.wav", "names b.wav", "b.wav"},
        {"--overwrite --final-output linked.wav a.wav", "names a.wav", "a.wav"},
        {"--overwrite --final-output=list.m3u list.m3u", "names list.m3u", "list.m3u"},
        {"--overwrite --final-output plug.dll a.wav", "the plug-in of this run", "plug.dll"},
        {"--overwrite --final-output c.wav --default-track c.wav", "names c.wav", "c.wav"},
        {"--overwrite --final-output c.wav --default-track c.wav a.wav",
         "the default track of this run", "c.wav"},
        {"--overwrite --final-output notes.txt --video .\\NOTES.TXT a.wav", "name the same file",
         "notes.txt"},
    };
    for (const Case& c : cases) {
        const std::string before = readFile(dir + c.kept);
        HostResult r = runHost(dir, "--mute --quiet --frames 5 --plugin plug.dll " + c.args, 20000);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, 2u) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("vishost: error: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1) << c.args << ": " << r.err;
        EXPECT_EQ(count(r.err, "call Init"), 0) << c.args << ": refused before anything started";
        EXPECT_EQ(readFile(dir + c.kept), before) << c.args << ": " << c.kept << " changed";
    }
    // vishost never writes the wrapper's file, not even with --overwrite.
    HostResult f = runHost(dir, "--mute --quiet --frames 5 --plugin plug.dll --overwrite "
                                "--final-output notes.txt a.wav");
    ASSERT_FALSE(f.timedOut);
    EXPECT_EQ(f.exitCode, 0u) << f.err;
    EXPECT_EQ(readFile(dir + "notes.txt"), "my notes");
    EXPECT_TRUE(temporaryFiles(dir).empty());
    // With --overwrite a file that is no input is replaced.
    HostResult r = runHost(dir, "--mute --quiet --frames 5 --plugin plug.dll --overwrite "
                                "--video notes.txt --capture frames a.wav");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(readFile(dir + "notes.txt").rfind("YUV4MPEG2 ", 0), 0u);
    EXPECT_EQ(readFile(dir + "frames\\frame00000.png").rfind("\x89PNG", 0), 0u);
}

// --dry-run ends as the run would before it loads the plug-in, with the same code and line, and
// makes nothing: every output is checked against every input, the tracks reached inside
// playlists too, and each output's folder must stand.
TEST_F(HostRun, ADryRunEndsAsTheRunWouldAndMakesNothing) {
    writeTrack(dir + "a.wav", {{0.2, 0.1}});
    writeFile(dir + "list.m3u", "gone.wav\na.wav\n");
    writeFile(dir + "gone.m3u", "gone.wav\nalso-gone.wav\n");
    writeFile(dir + "taken", "");
    writeFile(dir + "-", "");
    const std::string crash = "--plugin \"" + exeDir() + "fake_crash.dll\"";
    struct Case {
        std::string args;
        DWORD code;
        const char* message;   // in the one error line; null: none
        bool sameAsRun = true; // the run itself ends with the same code
    };
    const Case cases[] = {
        {plugin + " --video v.y4m --sheet s.png --record r.wav --capture cap a.wav", 0, nullptr},
        {plugin + " --final-output f.mp4 --video - list.m3u", 0, nullptr},
        // Standard output, where the wrapper writes what it makes, is no file: "-" stays.
        {plugin + " --final-output - a.wav", 0, nullptr},
        // The plug-in is not loaded: one that crashes at its load gives no crash.
        {crash + " a.wav", 0, nullptr, false},
        {plugin + " --frames", 2, "--frames needs a whole number"},
        {plugin + " --overwrite --final-output a.wav a.wav", 2, "names a.wav"},
        {plugin + " --overwrite --final-output a.wav list.m3u", 2,
         "a track of a playlist of this run"},
        {plugin + " --final-output=nofolder\\f.mp4 a.wav", 6,
         "cannot write the final output to nofolder\\f.mp4: "},
        {plugin + " --video nofolder\\v.y4m a.wav", 6, "cannot write the video to nofolder"},
        {plugin + " --record . a.wav", 6, "cannot write the recording to .: it is a folder"},
        {plugin + " --capture taken a.wav", 6, "cannot make the capture folder taken"},
        {plugin + " --capture nofolder\\cap a.wav", 6, "cannot make the capture folder"},
        {plugin + " gone.m3u", 3, "cannot open", false},
        {plugin + " --track 3 list.m3u", 3, "--track 3: the list has only 2 track(s)"},
        {plugin + " --track 2 list.m3u", 0, nullptr},
        {plugin + " --track 1 --overwrite --final-output a.wav list.m3u", 2,
         "a track of a playlist of this run"},
        {"--plugin missing.dll a.wav", 4, "no such plug-in file: missing.dll"},
    };
    for (const Case& c : cases) {
        HostResult r = runHost(dir, "--mute --quiet --frames 5 --dry-run " + c.args, 20000);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, c.code) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        if (c.message) {
            EXPECT_EQ(r.err.rfind("vishost: error: ", 0), 0u) << c.args << "\n" << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
            EXPECT_EQ(count(r.err, "\n"), 1) << c.args << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.args;
        }
        for (const char* made : {"v.y4m", "s.png", "r.wav", "cap", "f.mp4", "plugin.ini"})
            EXPECT_FALSE(fileExists(dir + made)) << c.args << ": made " << made;
        EXPECT_TRUE(temporaryFiles(dir).empty()) << c.args;
        if (!c.sameAsRun)
            continue;
        HostResult run = runHost(dir, "--mute --quiet --frames 5 " + c.args, 20000);
        ASSERT_FALSE(run.timedOut) << c.args;
        EXPECT_EQ(run.exitCode, c.code) << c.args << ": the run itself\n" << run.err;
        if (c.message) {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
        }
        for (const char* made : {"v.y4m", "s.png", "r.wav", "plugin.ini"})
            DeleteFileA((dir + made).c_str());
        for (int i = 0; i < 5; ++i)
            DeleteFileA((dir + "cap\\frame0000" + std::to_string(i) + ".png").c_str());
        RemoveDirectoryA((dir + "cap").c_str());
    }
}

// Playlists cost in proportion to what has played: lists that name the next list a thousand
// times over (10^9 entries from 29 KB) or ten times over seven levels (10^7 from under 600
// bytes) start their first track at once, in little memory.
TEST_F(HostRun, HugePlaylistsStartTheirFirstTrackAtOnce) {
    writeTrack(dir + "ok.wav", {{1.0, 0.2}});
    auto lists = [&](const std::string& name, int levels, int lines) {
        for (int level = 1; level <= levels; ++level) {
            const std::string entry =
                level == levels ? std::string("ok.wav") : name + std::to_string(level + 1) + ".m3u";
            std::string text;
            for (int i = 0; i < lines; ++i)
                text += entry + "\n";
            writeFile(dir + name + std::to_string(level) + ".m3u", text);
        }
        return name + "1.m3u";
    };
    const std::string cases[] = {lists("fan", 3, 1000), lists("chain", 7, 10)};
    for (const std::string& list : cases) {
        HostResult r = runHost(
            dir, "--mute --quiet --verbose --frames 20 --fps 40 " + plugin + " " + list, 30000);
        ASSERT_FALSE(r.timedOut) << list;
        EXPECT_EQ(r.exitCode, 0u) << list << ": " << r.err;
        EXPECT_NE(r.err.find("track 1: ok.wav"), std::string::npos) << list << ": " << r.err;
        EXPECT_NE(r.err.find("vishost: 20 frames"), std::string::npos) << list << ": " << r.err;
        EXPECT_LT(r.seconds, 10.0) << list;
        EXPECT_LT(r.peakBytes, 64u << 20) << list << ": " << r.peakBytes / 1048576 << " MB";
    }
}

// --list-tracks numbers the entries of the list as --track takes them, with their lengths, and
// --track plays that one entry alone: the one a per-track export job is given.
TEST_F(HostRun, TracksAreListedWithTheNumbersThatTrackPlays) {
    writeTrack(dir + "a.wav", {{1.0, 0.2}});
    writeTrack(dir + "b.wav", {{2.0, 0.2}});
    CreateDirectoryA((dir + "lists").c_str(), nullptr);
    writeFile(dir + "lists\\l.m3u", "..\\a.wav\r\n..\\gone.wav\r\n..\\b.wav\r\n");
    const std::string list = " lists\\l.m3u a.wav";
    HostResult r = runHost(dir, "--list-tracks" + list);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // Lines end in "\n" alone, for the scripts that cut the list into fields.
    EXPECT_EQ(r.out, "1\t1.000\tlists\\..\\a.wav\n3\t2.000\tlists\\..\\b.wav\n4\t1.000\ta.wav\n");
    EXPECT_EQ(count(r.err, "vishost: error: "), 1) << r.err;
    EXPECT_NE(r.err.find("gone.wav"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    r = runHost(dir, "--list-tracks --track 3" + list);
    EXPECT_EQ(r.out, "3\t2.000\tlists\\..\\b.wav\n") << r.err;

    struct Case {
        int track;
        DWORD code;
        const char* says; // in the one error line, or in --verbose's track line
        long long frames; // at 40 a second
    };
    for (const Case& c :
         {Case{3, 0, "track 3: lists\\..\\b.wav", 80}, Case{4, 0, "track 4: a.wav", 40},
          Case{2, 3, "gone.wav", 0}, Case{9, 3, "--track 9: the list has only 4 track(s)", 0}}) {
        r = runHost(dir, "--verbose --mute --quiet --frames 100000 --fps 40 --track " +
                             std::to_string(c.track) + " " + plugin + list);
        ASSERT_FALSE(r.timedOut) << c.track;
        EXPECT_EQ(r.exitCode, c.code) << c.track << ": " << r.err;
        EXPECT_EQ(count(r.err, "\ntrack "), c.code == 0 ? 1 : 0) << c.track << ": " << r.err;
        if (c.code != 0) {
            EXPECT_EQ(count(r.err, "vishost: error: "), 1) << c.track << ": " << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.track << ": " << r.err;
            continue;
        }
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.track << ": " << r.err;
        const long long frames = summaryFrames(r.err);
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(c.frames), 2)
            << c.track << ": " << r.err;
    }
}

// --list-tracks hands on each line as it prints it: a reader has the list's first entries while
// later ones are still being read. Here a track the list names last is made only once the
// first line has come; it is listed only if that line came before vishost reached it.
TEST_F(HostRun, TheTrackListReachesItsReaderLineByLine) {
    writeTrack(dir + "a.wav", {{0.5, 0.1}});
    std::string list = "a.wav\n";
    for (int i = 0; i < 100000; ++i)
        list += "gone.wav\n";
    writeFile(dir + "list.m3u", list + "late.wav\n");
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readOut = nullptr, writeOut = nullptr;
    ASSERT_TRUE(CreatePipe(&readOut, &writeOut, &sa, 0));
    SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    HANDLE err = CreateFileA((dir + "stderr.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeOut;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = widen("\"" + exeDir() + "vishost.exe\" --list-tracks list.m3u");
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               widen(dir).c_str(), &si, &pi));
    CloseHandle(writeOut);
    CloseHandle(err);
    // Everything vishost prints, read until it ends (bounded); late.wav made at the first line.
    std::string out;
    bool made = false;
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 30000) {
        DWORD ready = 0;
        if (!PeekNamedPipe(readOut, nullptr, 0, nullptr, &ready, nullptr))
            break; // vishost has ended and closed its end
        if (ready == 0) {
            Sleep(5);
            continue;
        }
        std::string chunk(ready, '\0');
        DWORD got = 0;
        ReadFile(readOut, chunk.data(), ready, &got, nullptr);
        out.append(chunk, 0, got);
        if (!made && out.find('\n') != std::string::npos) {
            writeTrack(dir + "late.wav", {{0.25, 0.1}});
            made = true;
        }
    }
    if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readOut);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(out, "1\t0.500\ta.wav\n100002\t0.250\tlate.wav\n");
}

// The width a wrapper says standard error's terminal has, for the runs while this lives.
struct TerminalColumns {
    explicit TerminalColumns(const char* columns) {
        SetEnvironmentVariableA("VISHOST_TERMINAL_COLUMNS", columns);
    }
    ~TerminalColumns() {
        SetEnvironmentVariableA("VISHOST_TERMINAL_COLUMNS", nullptr);
    }
};

// On a terminal the progress line is drawn in place and fits its width, a long name giving way;
// it is ended before any other line (an error, "wrote", the summary), so that none is printed
// onto it. Elsewhere no carriage return is written, and a progress line only now and then.
TEST_F(HostRun, TheProgressLineFitsTheTerminalAndEndsBeforeOtherLines) {
    const std::string name = "a track whose name is longer than the terminal is wide.wav";
    writeTrack(dir + name, {{80.0, 0.1}});
    writeTrack(dir + "b.wav", {{20.0, 0.1}});
    writeFile(dir + "bad.wav", "not a track");
    const std::string args = "--mute --frames 1000000000 --fps 40 --size 160x120 --sheet s.png "
                             "--overwrite " +
                             plugin + " \"" + name + "\" bad.wav b.wav";
    struct Case {
        const char* columns; // null: no terminal
        size_t width;
    };
    for (const Case c : {Case{"80", 79}, Case{"30", 29}, Case{nullptr, 0}}) {
        const std::string label = c.columns ? c.columns : "no terminal";
        std::unique_ptr<TerminalColumns> terminal;
        if (c.columns)
            terminal = std::make_unique<TerminalColumns>(c.columns);
        HostResult r = runHost(dir, args, 60000, nullptr, true);
        ASSERT_FALSE(r.timedOut) << label;
        ASSERT_EQ(r.exitCode, 0u) << label << ": " << r.err;
        int drawn = 0, progress = 0;
        for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
            end = std::min(r.err.find('\n', at), r.err.size());
            const std::string line = r.err.substr(at, end - at);
            const size_t cr = line.rfind('\r');
            // A message stands at the start of a line of its own.
            const size_t message = line.find("vishost:");
            if (message != std::string::npos) {
                EXPECT_EQ(message, 0u) << label << ": printed onto the progress line: " << line;
                EXPECT_EQ(cr, std::string::npos) << label << ": " << line;
            }
            for (size_t from = 0, to; from <= line.size(); from = to + 1) {
                to = std::min(line.find('\r', from), line.size());
                const std::string piece = line.substr(from, to - from);
                if (piece.find("frame ") == std::string::npos)
                    continue;
                ++progress;
                drawn += cr != std::string::npos;
                if (c.columns) {
                    EXPECT_LE(piece.size(), c.width) << label << ": " << piece;
                }
            }
        }
        EXPECT_NE(r.err.find("vishost: wrote s.png\n"), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "vishost: error: "), 1) << r.err;
        if (c.columns) {
            EXPECT_GE(drawn, 1) << label << ": drawn in place\n" << r.err;
            if (c.width > 60) {
                EXPECT_NE(r.err.find("\ra track whose name"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("...  frame "), std::string::npos) << label << ": " << r.err;
            }
        } else {
            EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
            EXPECT_LE(progress, r.seconds / 5 + 2) << r.err;
        }
    }
}

// Where text holds a byte or character that a terminal acts on (a control, DEL, C1, a bidi
// control) other than each line's end and, with tabs, the tab separators: an empty text when
// there is none.
std::string firstRawControl(const std::string& text, bool tabs) {
    const std::wstring wide = widen(text);
    for (size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        const bool lineEnd =
            c == L'\n' || (c == L'\r' && i + 1 < wide.size() && wide[i + 1] == L'\n');
        if (lineEnd || (tabs && c == L'\t'))
            continue;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            return "U+" + std::to_string(static_cast<unsigned>(c)) + " at " + std::to_string(i);
    }
    return {};
}

// Names that hold escape sequences, C1 controls and bidi controls, from a playlist and a folder,
// reach no terminal raw: an error line, the verbose track line and --list-tracks show them
// written out, each on its one line.
TEST_F(HostRun, NamesReachTheTerminalWithNoControlInThem) {
    writeTrack(dir + "ok.wav", {{0.2, 0.0}});
    // DEL, U+009B (the one-byte CSI) and U+202E are allowed in a file's name; C0 is not.
    const std::string named = "odd\x7f\xc2\x9b"
                              "2J\xe2\x80\xae.wav";
    CopyFileW(widen(dir + "ok.wav").c_str(), widen(dir + named).c_str(), FALSE);
    writeFile(dir + "esc.m3u8",
              "\x1b[2J\x1b[H\x1b]0;owned\x07\tgone\x01\x7f\xc2\x9b\xe2\x81\xa6\xff.wav\n" + named +
                  "\n");
    struct Case {
        std::string args;
        bool tabs;  // on stdout, the separators of --list-tracks
        int errors; // error lines
        int outLines;
        const char* shown; // how stdout shows the playable name
    };
    const char* const written = "odd\\x7f\\u009b2J\\u202e.wav";
    const Case cases[] = {
        {"--list-tracks esc.m3u8", true, 1, 1, written},
        // For a program that reads the list: the name exactly, every odd byte as %XX.
        {"--list-tracks --encoded-paths esc.m3u8", true, 1, 1,
         "2\t0.200\todd%7F%C2%9B2J%E2%80%AE.wav\n"},
        {"--verbose --mute --quiet --frames 3 " + plugin + " esc.m3u8", false, 1, -1, written},
    };
    for (const Case& c : cases) {
        HostResult r = runHost(dir, c.args);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, 0u) << c.args << ": " << r.err;
        EXPECT_EQ(firstRawControl(r.err, false), "") << c.args << ": " << r.err;
        EXPECT_EQ(firstRawControl(r.out, c.tabs), "") << c.args << ": " << r.out;
        EXPECT_EQ(count(r.err, "vishost: error: "), c.errors) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find("\\x1b[2J\\x1b[H\\x1b]0;owned\\x07\\x09gone\\x01\\x7f\\u009b\\u2066"),
                  std::string::npos)
            << c.args << ": " << r.err;
        // The listings are data, on stdout; the verbose track line is a message, on stderr.
        const std::string& shownIn = c.tabs ? r.out : r.err;
        EXPECT_NE(shownIn.find(c.shown), std::string::npos) << c.args << ": " << shownIn;
        if (c.outLines > 0) {
            EXPECT_EQ(count(r.out, "\n"), c.outLines) << c.args << ": " << r.out;
            EXPECT_EQ(count(r.out, "\t"), 2 * c.outLines) << c.args << ": " << r.out;
        }
    }
}

// Chained Ogg files play every part, and --list-tracks gives their parts' sum; a length that a
// file cannot hold is listed as unknown; a damaged stretch before the headers costs no time.
TEST_F(HostRun, ChainedDamagedAndLyingOggFilesAreListedAndPlayedWhole) {
    const char* const names[] = {"chained.ogg", "chained-one-serial.ogg", "lying-granule.ogg",
                                 "fake-headers-first.ogg", "spanning-bad-crc.ogg"};
    std::string list;
    for (const char* name : names) {
        CopyFileA((exeDir() + "fixtures\\" + name).c_str(), (dir + name).c_str(), FALSE);
        list += std::string(" ") + name;
    }
    HostResult r = runHost(dir, "--list-tracks" + list);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "1\t3.000\tchained.ogg\n2\t3.000\tchained-one-serial.ogg\n"
                     "3\t-\tlying-granule.ogg\n4\t10.000\tfake-headers-first.ogg\n"
                     "5\t10.000\tspanning-bad-crc.ogg\n")
        << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* name : {"chained.ogg", "chained-one-serial.ogg"}) {
        DeleteFileA((dir + "r.wav").c_str());
        r = runHost(dir, "--mute --quiet --record r.wav " + plugin + " " + name);
        ASSERT_FALSE(r.timedOut) << name;
        EXPECT_EQ(r.exitCode, 0u) << name << ": " << r.err;
        EXPECT_EQ(count(r.err, "vishost: error: "), 0) << name << ": " << r.err;
        const Wav sound = readWav(dir + "r.wav");
        ASSERT_EQ(sound.rate, 44100u) << name;
        EXPECT_NEAR(static_cast<double>(sound.left.size()) / sound.rate, 3.0, 0.05) << name;
    }
}

// The progress line's time left is the whole list's, not the playing track's: near the end of
// the first of two equal tracks, about as long as the first took is still to come (the line
// says how long that was: its frame over its rate).
TEST_F(HostRun, TheTimeLeftCoversTheWholeList) {
    writeTrack(dir + "a.wav", {{120.0, 0.0}});
    writeTrack(dir + "b.wav", {{120.0, 0.0}});
    const TerminalColumns terminal("200");
    HostResult r =
        runHost(dir, "--mute --frames 1000000000 --fps 40 " + plugin + " a.wav b.wav", 60000);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    std::string last; // the last progress line of the first track
    for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = std::min(r.err.find_first_of("\r\n", at), r.err.size());
        const std::string line = r.err.substr(at, end - at);
        if (line.find("(track 1)") != std::string::npos)
            last = line;
    }
    int minutes = 0, seconds = 0;
    const size_t fps = last.find(" fps  ");
    ASSERT_NE(fps, std::string::npos) << r.err;
    ASSERT_EQ(std::sscanf(last.c_str() + fps, " fps %d:%d left", &minutes, &seconds), 2) << last;
    long frame = 0;
    double rate = 0, audio = 0;
    const size_t at = last.find("frame ");
    ASSERT_NE(at, std::string::npos) << last;
    ASSERT_EQ(
        std::sscanf(last.c_str() + at, "frame %ld %lf s of %*d s %lf fps", &frame, &audio, &rate),
        3)
        << last;
    ASSERT_GT(rate, 0.0) << last;
    // Shown in whole seconds: within a second (or half) of what the first track took (a
    // machine fast enough to play it in under a second shows 0:00 rightly).
    const double took = static_cast<double>(frame) / rate;
    EXPECT_NEAR(minutes * 60 + seconds, took, std::max(1.0, took * 0.5)) << last;
    EXPECT_EQ(last.find("+ left"), std::string::npos) << last;
}

} // namespace
