// Catches settings that are lost, misplaced, mis-keyed or that damage the rest of the file.
#include "plugin/settings.h"
#include "plugin_fixture.h"

#include <algorithm>
#include <optional>
#include <sstream>

// Kept outside the unnamed namespace, beside the global WindowSettings, because GoogleTest's
// templates find operators through the namespace of the type.
bool operator==(const WindowSettings& a, const WindowSettings& b) {
    return a.screen_x == b.screen_x && a.screen_y == b.screen_y && a.screen_w == b.screen_w &&
           a.screen_h == b.screen_h;
}

// Lets a failed comparison print the four values instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const WindowSettings& s) {
    return os << "{" << s.screen_x << ", " << s.screen_y << ", " << s.screen_w << ", " << s.screen_h
              << "}";
}

namespace {

// The lines of a profile file without their line ends.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Line ends are \r\n and getline removes only the \n. Blank lines are dropped below, so
        // spacing that the platform puts between sections does not matter.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
    }
    return out;
}

TEST(SettingsPath, IsTheModuleDirectoryPlusPluginIni) {
    // "C:\" plus 245 letters and a backslash is 249 characters. With the 10 of "plugin.ini" that
    // is 259, which with the closing zero fills MAX_PATH (260) exactly. One letter more does not
    // fit, although the module path itself, with its shorter file name, still does.
    const std::string dir249 = "C:\\" + std::string(245, 'd') + "\\";
    const std::string dir250 = "C:\\" + std::string(246, 'd') + "\\";
    struct Case {
        std::string module;
        std::string want; // empty: no usable path
    };
    const Case cases[] = {
        {"D:\\apps\\vis\\a.dll", "D:\\apps\\vis\\plugin.ini"},
        {"a.dll", "plugin.ini"},
        {"D:/apps/vis/a.dll", "plugin.ini"}, // only the backslash separates
        {"C:\\x.dll", "C:\\plugin.ini"},
        {dir249 + "q.dll", dir249 + "plugin.ini"}, // 259 characters and the zero: fits
        {dir250 + "q.dll", ""},                    // one more: never a truncated path
    };
    for (const Case& c : cases) {
        // The function edits its argument in place, so each case gets a fresh buffer of full size.
        char path[MAX_PATH] = {};
        lstrcpynA(path, c.module.c_str(), MAX_PATH);
        const bool ok = iniPathFromModulePath(path);
        EXPECT_EQ(ok, !c.want.empty()) << c.module;
        // After a failure the buffer's content is not checked; only the false result counts.
        if (ok) {
            EXPECT_EQ(std::string(path), c.want);
        }
    }
}

class Settings : public PluginFixture {};

TEST_F(Settings, PathIsBesideTheLoadedDll) {
    char path[MAX_PATH];
    ASSERT_TRUE(buildIniPath(mod, path));
    // Compared without regard to case, as Windows paths may be spelled either way.
    EXPECT_EQ(lstrcmpiA(path, iniPath().c_str()), 0) << path;
}

TEST_F(Settings, NoFileKeepsTheValuesAndSaveWritesAllFourKeysInOrder) {
    // With no file, the load has to leave the starting values of 50, 50, 320 and 240 alone.
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{50, 50, 320, 240}));
    EXPECT_FALSE(fileExists(iniPath())) << "a load writes nothing";

    saveWindowSettings(mod);
    const std::vector<std::string> want = {"[Tessaflare Build 2]", "screen_x=50", "screen_y=50",
                                           "screen_w=320", "screen_h=240"};
    EXPECT_EQ(lines(readFile(iniPath())), want);
}

TEST_F(Settings, TheSectionIsTheDescriptionAtTheTimeOfTheCall) {
    // The record belongs to the plug-in, so the pointer is saved here and put back before the
    // checks.
    const char* const kept = mod->description;
    mod->description = "Another Name";
    windowSettings = {1, 2, 3, 4};
    saveWindowSettings(mod);
    // Adds a section under the usual name with another width. A load that used a fixed name would
    // then bring in 999 instead of 3.
    writeFile(iniPath(), readFile(iniPath()) + "[Tessaflare Build 2]\r\nscreen_w=999\r\n");
    windowSettings = {50, 50, 320, 240};
    loadWindowSettings(mod);
    const WindowSettings loaded = windowSettings;
    mod->description = kept;
    EXPECT_EQ(loaded, (WindowSettings{1, 2, 3, 4}));
    const std::vector<std::string> want = {"[Another Name]", "screen_x=1", "screen_y=2",
                                           "screen_w=3",     "screen_h=4", "[Tessaflare Build 2]",
                                           "screen_w=999"};
    EXPECT_EQ(lines(readFile(iniPath())), want);
}

TEST_F(Settings, LoadReplacesOnlyTheKeysPresent) {
    writeFile(iniPath(), "[Tessaflare Build 2]\r\nscreen_w=500\r\n");
    // Values unlike the defaults, so a key reset to its default would be told apart from one left
    // alone.
    windowSettings = {1, 2, 3, 4};
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{1, 2, 500, 4}));
}

TEST_F(Settings, NegativeValuesRoundTrip) {
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int, so
    // negating it would not give an int constant.
    windowSettings = {-20, -1, 0, -2147483647 - 1};
    saveWindowSettings(mod);
    const std::vector<std::string> want = {"[Tessaflare Build 2]", "screen_x=-20", "screen_y=-1",
                                           "screen_w=0", "screen_h=-2147483648"};
    EXPECT_EQ(lines(readFile(iniPath())), want);
    windowSettings = {50, 50, 320, 240};
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{-20, -1, 0, -2147483647 - 1}));
}

TEST_F(Settings, OtherSectionsAndKeysAreNeitherReadNorChanged) {
    // The neighbouring sections reuse the plug-in's own key names. A load that ignored sections
    // would pick up 7 for screen_x or 9 for screen_w.
    writeFile(iniPath(), "[Other]\r\nscreen_x=7\r\nfoo=bar\r\n"
                         "[Tessaflare Build 2]\r\nscreen_y=11\r\nextra=kept\r\n"
                         "[Last]\r\nscreen_w=9\r\n");
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{50, 11, 320, 240}));
    windowSettings = {1, 2, 3, 4};
    saveWindowSettings(mod);
    const std::vector<std::string> want = {
        "[Other]",    "screen_x=7", "foo=bar",    "[Tessaflare Build 2]",
        "screen_y=2", "extra=kept", "screen_x=1", "screen_w=3",
        "screen_h=4", "[Last]",     "screen_w=9"};
    std::vector<std::string> got = lines(readFile(iniPath()));
    // The platform decides where new keys go inside the section; the rest must stand as it was.
    std::vector<std::string> sortedGot = got, sortedWant = want;
    // Sorting compares the lines as a collection without regard to place. The two checks after it
    // then pin the first three and last two lines, which are the other sections, in their original
    // order.
    std::sort(sortedGot.begin(), sortedGot.end());
    std::sort(sortedWant.begin(), sortedWant.end());
    EXPECT_EQ(sortedGot, sortedWant);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              std::vector<std::string>(want.begin(), want.begin() + 3));
    EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
              std::vector<std::string>(want.end() - 2, want.end()));
}

TEST_F(Settings, AFileThatCannotBeWrittenIsSilentlySkipped) {
    // A folder in the file's place: every write fails, every read finds nothing.
    ASSERT_TRUE(CreateDirectoryA(iniPath().c_str(), nullptr));
    // Both the save and the load after it must fail quietly and leave these values, which are not
    // the defaults, in memory.
    windowSettings = {5, 6, 7, 8};
    saveWindowSettings(mod);
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{5, 6, 7, 8}));
    EXPECT_EQ(GetFileAttributesA(iniPath().c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(Settings, NoModuleFileNameTouchesNoFile) {
    // With no module file name there is no folder to build a path from, so neither save nor load
    // may fall back to a relative file name.
    mod->hDllInstance = reinterpret_cast<HINSTANCE>(0x10); // names no module
    char path[MAX_PATH];
    EXPECT_FALSE(buildIniPath(mod, path));
    windowSettings = {5, 6, 7, 8};
    saveWindowSettings(mod);
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{5, 6, 7, 8}));
    EXPECT_FALSE(fileExists("plugin.ini")) << "nothing written to a bare name in the work folder";
}

} // namespace

namespace {

// Files that the platform reads in its own way: the plug-in takes what it reads, never crashes,
// and a save keeps the other sections as they were.
TEST_F(Settings, OddFilesGiveWhatThePlatformReadsAndKeepOtherSections) {
    // The same bytes on each run. As 37 is odd, 256 steps visit every byte value once, so the 512
    // bytes hold each value twice, including zeros and line ends.
    std::string garbage;
    for (int i = 0; i < 512; ++i)
        garbage += static_cast<char>((i * 37 + 11) % 256);
    struct Case {
        const char* name;
        std::string text;
        std::optional<WindowSettings> want; // none: whatever the platform reads
    };
    const std::string other = "[Other]\r\nscreen_x=7\r\nfoo=bar\r\n";
    // The platform's reader takes the first of repeated keys, gives 0 rather than the default for
    // text without digits, and reads " 12px" as 12 by skipping the space and stopping at the p.
    // For numbers past 32 bits only the save and reload below are checked.
    const Case cases[] = {
        {"empty", "", WindowSettings{50, 50, 320, 240}},
        {"binary garbage", garbage, WindowSettings{50, 50, 320, 240}},
        {"repeated keys", other + "[Tessaflare Build 2]\r\nscreen_x=1\r\nscreen_x=2\r\n",
         WindowSettings{1, 50, 320, 240}},
        {"values past 32 bits",
         other + "[Tessaflare Build 2]\r\nscreen_w=99999999999\r\nscreen_h=-99999999999\r\n",
         std::nullopt},
        {"not numbers", other + "[Tessaflare Build 2]\r\nscreen_x=abc\r\nscreen_y= 12px\r\n",
         WindowSettings{0, 12, 320, 240}},
    };
    for (const Case& c : cases) {
        writeFile(iniPath(), c.text);
        windowSettings = {50, 50, 320, 240};
        loadWindowSettings(mod);
        if (c.want) {
            EXPECT_EQ(windowSettings, *c.want) << c.name;
        }

        windowSettings = {3, 4, 5, 6};
        saveWindowSettings(mod);
        // Zeroed between save and load, so the values checked next can only come from the file.
        windowSettings = {};
        loadWindowSettings(mod);
        EXPECT_EQ(windowSettings, (WindowSettings{3, 4, 5, 6})) << c.name << ": saved";
        // True only when the text begins with the other section, which leaves out the empty and
        // garbage cases.
        if (c.text.rfind(other, 0) == 0) {
            const std::string after = readFile(iniPath());
            EXPECT_EQ(after.substr(0, other.size()), other) << c.name << ": other section kept";
        }
    }
}

TEST_F(Settings, AReadOnlyFileIsReadButNotChanged) {
    const std::string text = "[Tessaflare Build 2]\r\nscreen_x=11\r\nscreen_y=12\r\n";
    writeFile(iniPath(), text);
    ASSERT_TRUE(SetFileAttributesA(iniPath().c_str(), FILE_ATTRIBUTE_READONLY));
    // Tries whether the read-only attribute really stops writing. OPEN_EXISTING opens without
    // emptying the file, so the probe itself changes nothing.
    HANDLE probe =
        CreateFileA(iniPath().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        SetFileAttributesA(iniPath().c_str(), FILE_ATTRIBUTE_NORMAL);
        // NOTE: Wine run as root opens read-only files for writing; Windows does not.
        GTEST_SKIP() << "this platform writes read-only files";
    }
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{11, 12, 320, 240}));
    windowSettings = {1, 2, 3, 4};
    saveWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{1, 2, 3, 4}));
    EXPECT_EQ(readFile(iniPath()), text);
    // Put back to normal so the file can be deleted afterwards, which Windows refuses for a
    // read-only one.
    SetFileAttributesA(iniPath().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Settings, AFileLockedByAnotherProcessIsSkippedSilently) {
    const std::string text = "[Other]\r\nkey=kept\r\n[Tessaflare Build 2]\r\nscreen_x=11\r\n";
    writeFile(iniPath(), text);
    // Both paths are quoted, since either may contain spaces. The command line is a std::string
    // because CreateProcessA takes a writable buffer.
    std::string cmd = "\"" + exeDir() + "hold_file.exe\" \"" + iniPath() + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    // Waits up to 200 * 25 ms = 5 seconds for the marker file that shows the other process has the
    // settings file. Without the wait, the load below could run before the lock is in place.
    for (int i = 0; i < 200 && !fileExists(iniPath() + ".held"); ++i)
        Sleep(25);
    ASSERT_TRUE(fileExists(iniPath() + ".held")) << "the other process never took the file";

    windowSettings = {1, 2, 3, 4};
    loadWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{1, 2, 3, 4})) << "nothing read from a locked file";
    saveWindowSettings(mod);
    EXPECT_EQ(windowSettings, (WindowSettings{1, 2, 3, 4}));

    // Ending a process is not immediate, so its handle is waited on; the file can be read again
    // only once the lock has gone with the process.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(readFile(iniPath()), text) << "the locked file is unchanged";
}

} // namespace
