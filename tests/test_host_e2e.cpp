// Catches a host run that draws the wrong frames, ends uncleanly, or meets bad input with a crash.
#include "checks.h"
#include "files.h"
#include "system/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <functional>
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
};

// Runs vishost with args (UTF-8, passed on as the wide-character command line, as a shell
// passes names outside the code page); whileRunning, if given, runs once the process has
// started.
HostResult runHost(const std::string& dir, const std::string& args, DWORD timeoutMs = 30000,
                   const std::function<void()>& whileRunning = nullptr) {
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
    si.hStdOutput = out;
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
        if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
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

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A 16-bit mono WAV: each part is (seconds, noise amplitude), 0 for silence.
void writeTrack(const std::string& path, std::initializer_list<std::pair<double, double>> parts) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<int16_t> s;
    for (auto [seconds, amplitude] : parts)
        for (int i = 0; i < static_cast<int>(seconds * 44100); ++i)
            s.push_back(static_cast<int16_t>(std::lround(amplitude * noise(rng) * 32767)));
    std::string b = "RIFF";
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    u32(static_cast<uint32_t>(36 + s.size() * 2));
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(44100);
    u32(88200);
    u16(2);
    u16(16);
    b += "data";
    u32(static_cast<uint32_t>(s.size() * 2));
    b.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
    writeFile(path, b);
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
    EXPECT_NE(r.out.find("120 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ended: all frames rendered"), std::string::npos) << r.out;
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
    EXPECT_EQ(count(r.out, "call Init"), 1) << r.out;
    EXPECT_EQ(count(r.out, "call Quit"), 1) << r.out;
    EXPECT_NE(r.out.find("ended: the plug-in's window closed"), std::string::npos) << r.out;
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
    EXPECT_EQ(count(r.out, "call Quit"), 1) << r.out;
    EXPECT_NE(r.out.find("ended: the host was closed"), std::string::npos) << r.out;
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
    EXPECT_EQ(count(r.out, "call Config"), 1) << r.out;
    EXPECT_EQ(count(r.out, "call Init"), 0) << r.out;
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
    EXPECT_EQ(count(r.out, "call Init"), 1) << r.out;
    EXPECT_EQ(count(r.out, "call Quit"), 1) << r.out;
    for (const std::string& name : {std::string("a.mp3"), std::string("b.ogg"), japanese, accents})
        EXPECT_EQ(count(r.out, name + " ("), 1) << name << " played once:\n" << r.out;
    EXPECT_NE(r.out.find("track 5: " + accents), std::string::npos) << r.out;
    EXPECT_EQ(count(r.err, "vishost: error: "), 1) << r.err;
    EXPECT_NE(r.err.find("gone.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("ended: the track ended"), std::string::npos) << r.out;
    // Four tracks of 5 s at 40 frames a second, one after another.
    long long frames = 0;
    ASSERT_EQ(
        std::sscanf(r.out.substr(r.out.find("vishost: ")).c_str(), "vishost: %lld frames", &frames),
        1);
    EXPECT_NEAR(static_cast<double>(frames), 4 * 5 * 40, 8) << r.out;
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
    EXPECT_EQ(count(r.out, "call Init"), 1) << r.out;
    EXPECT_NE(r.out.find("vishost: 3 frames"), std::string::npos) << r.out;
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
        long long frames = 0;
        const size_t at = r.out.find("vishost: ");
        ASSERT_NE(at, std::string::npos) << name << ": " << r.out;
        std::sscanf(r.out.c_str() + at, "vishost: %lld frames", &frames);
        // Part of the 5 seconds (FLAC packs the silent start tightly, so its part is longer).
        EXPECT_GT(frames, 60) << name << ": " << r.out;
        EXPECT_LT(frames, 150) << name << ": " << r.out;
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
    for (const char* name : {"huge-codebook.ogg", "leaky-setup.ogg", "theora.ogg"})
        CopyFileA((exeDir() + "fixtures\\" + name).c_str(), (dir + name).c_str(), FALSE);
    std::string leaky;
    for (int i = 0; i < 300; ++i)
        leaky += "leaky-setup.ogg\n";
    writeFile(dir + "leaky.m3u", leaky + "ok.wav\n");
    // A file in the place of the capture folder.
    writeFile(dir + "taken", "");
    const std::string bin = "--plugin \"" + exeDir();
    struct Case {
        std::string args;
        DWORD exitCode;
        const char* message;
        int lines = 1;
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
        {"--plugin missing.dll ok.wav", 4, "no such plug-in file"},
        {"--plugin notadll.dll ok.wav", 4, "is not a loadable 32-bit DLL"},
        {bin + "fake_no_export.dll\" ok.wav", 4, "does not export winampVisGetHeader"},
        {bin + "fake_version.dll\" ok.wav", 4, "header version 256, expected 257"},
        {bin + "fake_no_module.dll\" ok.wav", 4, "the module getter yields no module"},
        {"--module 3 " + plugin + " ok.wav", 4, "there is no module 3"},
        {bin + "fake_init_fails.dll\" ok.wav", 5, "the plug-in's Init failed"},
        {"--capture taken " + plugin + " ok.wav", 6, "cannot make the capture folder"},
        {"--sheet nofolder\\sheet.png " + plugin + " ok.wav", 6, "cannot write the contact sheet"},
        {"--video nofolder\\v.y4m " + plugin + " ok.wav", 6, "cannot write the video"},
        {"--size 0x10 " + plugin + " ok.wav", 2, "--size needs WxH"},
    };
    for (const Case& c : cases) {
        HostResult r = runHost(dir, "--mute --quiet --frames 5 " + c.args, 20000);
        ASSERT_FALSE(r.timedOut) << c.args;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("vishost: error: ", 0), 0u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.exitCode != 2) {
            EXPECT_EQ(count(r.err, "\n"), c.lines) << c.args << ": " << r.err;
        }
    }
    HostResult usage = runHost(dir, "--frames");
    EXPECT_EQ(usage.exitCode, 2u);
    EXPECT_NE(usage.err.find("--frames needs a whole number"), std::string::npos) << usage.err;
}

} // namespace
