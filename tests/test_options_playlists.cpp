// Catches options read wrongly (order, repeats, "--", "--name=value", ranges, numbers the C
// library reads that no user writes, the rules between them), an option table that wrappers
// read wrongly (its roles, a missing option), and playlists read wrongly: entries out of order,
// text decoded in the wrong encoding, a cycle through another spelling of a name let through,
// lists nested without bound, file URIs not decoded, URLs taken for files, Windows's
// backslashes kept in a Linux list, failures that do not say their cause.
#include "audio/playlist.h"
#include "files.h"
#include "cli/options.h"
#include "plugin/plugin_loader.h"
#include "system/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

namespace {

TEST(Options, CountsAreWholeNumbersInRangeAndSizesAreSound) {
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: parses
    };
    const std::string lastModule = std::to_string(kMaxModules - 1);
    const Case cases[] = {
        {{"--frames", "2.5", "x.wav"}, "--frames needs a whole number"},
        {{"--module", "1e12", "x.wav"}, "--module needs a whole number from 0 to " + lastModule},
        {{"--module", std::to_string(kMaxModules), "x.wav"},
         "--module needs a whole number from 0 to " + lastModule},
        {{"--module", "99999999999999999999", "x.wav"}, "--module needs a whole number"},
        // Empty: strtoll reads "" as 0, which --module's range holds.
        {{"--module", "", "x.wav"}, "--module needs a whole number from 0 to " + lastModule},
        {{"--every", "0", "x.wav"}, "--every needs a whole number from 1"},
        {{"--fps", "nan", "x.wav"}, "--fps needs a number"},
        // Decimal alone: the C library would read hexadecimal, infinities and leading spaces.
        {{"--seconds=0x10", "x.wav"}, "--seconds needs a number from 0 to"},
        {{"--fps", "inf", "x.wav"}, "--fps needs a number"},
        {{"--frames", " 5", "x.wav"}, "--frames needs a whole number"},
        {{"--frames", "0x10", "x.wav"}, "--frames needs a whole number"},
        {{"--size", "0x480", "x.wav"}, "--size needs WxH"},
        {{"--size", "-640x480", "x.wav"}, "--size needs WxH"},
        {{"--size", "5000x480", "x.wav"}, "--size needs WxH"},
        {{"--size", "640", "x.wav"}, "--size needs WxH"},
        {{"--silent", "x.wav"}, "unknown option --silent"},
        {{"--frames"}, "--frames needs a whole number"},
        {{"--plugin"}, "--plugin needs a plug-in file"},
        {{"--frames", "12", "a.mp3", "--size", "641x481", "--video", "-", "--plugin", "p.dll",
          "b.m3u"},
         ""},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        const bool ok = parseOptions(c.args, o, error);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(o.frames, 12);
            EXPECT_EQ(o.width, 642) << "odd sizes round up to even for 4:2:0 video";
            EXPECT_EQ(o.height, 482);
            EXPECT_EQ(o.plugin, "p.dll");
            EXPECT_EQ(o.audio, (std::vector<std::string>{"a.mp3", "b.m3u"}));
            continue;
        }
        EXPECT_FALSE(ok) << c.error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// Options in any order, a later value replacing an earlier one (a wrapper puts its defaults
// first), "--" before names that look like options, and the rules between options.
TEST(Options, ComeInAnyOrderAndTheLastValueCounts) {
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: parses to what follows
        std::vector<std::string> audio = {};
        long long frames = -1;
        std::string plugin = "";
        std::string device = "";
        std::string record = "";
        bool overwrite = false;
    };
    const Case cases[] = {
        {{"a.wav", "--frames", "5", "--plugin", "p.dll", "b.wav"},
         "",
         {"a.wav", "b.wav"},
         5,
         "p.dll"},
        {{"--plugin", "p.dll", "a.wav", "b.wav", "--frames", "5"},
         "",
         {"a.wav", "b.wav"},
         5,
         "p.dll"},
        {{"--frames", "5", "--plugin", "q.dll", "a.wav", "--frames", "7", "--plugin", "p.dll"},
         "",
         {"a.wav"},
         7,
         "p.dll"},
        {{"--frames", "3", "--", "-x.wav", "--frames"}, "", {"-x.wav", "--frames"}, 3},
        {{"-x.wav"}, "unknown option -x.wav"},
        {{"--default-track", "demo.wav", "--frames", "3"}, "", {"demo.wav"}, 3},
        {{"--default-track", "demo.wav", "a.wav"}, "", {"a.wav"}},
        {{"--default-track", "demo.wav", "--live"}, "", {}},
        {{"--live", "Monitor", "--seconds", "2"}, "", {}, -1, "", "Monitor"},
        {{"--live", "a", "b"}, "--live takes at most one DEVICE"},
        {{"--frames", "5", "--live"}, "--live runs in real time and takes no --frames"},
        {{"--record", "r.wav", "a.wav"}, "", {"a.wav"}, -1, "", "", "r.wav"},
        {{"a.wav", "--overwrite"}, "", {"a.wav"}, -1, "", "", "", true},
        {{"--video", "v.y4m"}, "--video with no track needs --frames or --seconds"},
        // --every says which frames --capture writes: alone it would do nothing.
        {{"--every", "5", "--sheet", "s.png", "a.wav"}, "--every is for --capture"},
        {{"--every", "5", "--capture", "f", "a.wav"}, "", {"a.wav"}},
        {{"--video", "v.y4m", "--default-track", "demo.wav"}, "", {"demo.wav"}},
        // --sound-only writes --record's sound alone, and draws nothing to write elsewhere.
        {{"--sound-only", "a.wav"}, "--sound-only needs --record FILE"},
        {{"--sound-only", "--record", "r.wav", "--video", "-", "a.wav"},
         "--sound-only draws nothing: it takes no --video"},
        {{"--sound-only", "--record", "r.wav", "a.wav"}, "", {"a.wav"}, -1, "", "", "r.wav"},
        {{"--sound-only", "--record", "r.wav", "--live"}, "--sound-only draws nothing"},
        {{"--sound-only", "--record", "r.wav"}, "--sound-only with no track needs --frames"},
        // --name=value for every option that takes one; the value may hold "=" and "-".
        {{"--frames=5", "--plugin=p=q.dll", "a.wav", "--record=-r.wav"},
         "",
         {"a.wav"},
         5,
         "p=q.dll",
         "",
         "-r.wav"},
        {{"--frames=5", "--frames", "6", "--", "--frames=7"}, "", {"--frames=7"}, 6},
        {{"--frames=x"}, "--frames needs a whole number"},
        {{"--frames="}, "--frames needs a whole number"},
        {{"--mute=yes"}, "--mute takes no value, not --mute=yes"},
        {{"--nosuch=1"}, "unknown option --nosuch;"},
        {{"--nosuch"}, "unknown option --nosuch;"},
        {{"-Bonus.mp3"},
         "unknown option -Bonus.mp3 (put -- before a track whose name starts with a dash)"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        Options o;
        std::string error;
        const bool ok = parseOptions(c.args, o, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << line;
            // A trailing ";" asks for the whole line: no hint after it.
            if (c.error.back() == ';')
                EXPECT_EQ(error + ";", c.error) << line;
            else
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << line << ": " << error;
            continue;
        }
        ASSERT_TRUE(ok) << line << ": " << error;
        EXPECT_EQ(o.audio, c.audio) << line;
        EXPECT_EQ(o.frames, c.frames) << line;
        EXPECT_EQ(o.plugin, c.plugin) << line;
        EXPECT_EQ(o.liveDevice, c.device) << line;
        EXPECT_EQ(o.record, c.record) << line;
        EXPECT_EQ(o.overwrite, c.overwrite) << line;
    }
}

// The table wrappers read: a line per option and alias, each with its value's name and what
// the value names, so that a wrapper can tell the run's outputs from its other words.
TEST(Options, TheListForWrappersNamesEveryOptionWithItsRole) {
    const std::string list = optionListText();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(list.substr(at, end - at));
    const std::string expected[] = {
        "--video\tFILE\toutput",
        "--capture\tDIR\toutput",
        "--sheet\tFILE\toutput",
        "--record\tFILE\toutput",
        "--final-output\tFILE\toutput",
        "--plugin\tFILE\tinput",
        "--default-track\tFILE\tinput",
        "--size\tWxH\t-",
        "--frames\tN\t-",
        "--mute\t-\t-",
        "-h\t-\t-",
        "--help\t-\t-",
    };
    for (const std::string& line : expected)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << " in\n" << list;
    // Every option --help shows is listed, and each name the list gives parses as an option.
    const std::string help = usageText();
    for (const std::string& line : lines) {
        const std::string name = line.substr(0, line.find('\t'));
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
        EXPECT_NE(help.find(" " + name), std::string::npos) << name;
        const bool flag = line.find("\t-\t") != std::string::npos;
        Options o;
        std::string error;
        parseOptions(flag ? std::vector<std::string>{name} : std::vector<std::string>{name, "1"}, o,
                     error);
        EXPECT_EQ(error.find("unknown option"), std::string::npos) << name << ": " << error;
    }
    size_t shown = 0;
    for (size_t at = help.find("\n  -"); at != std::string::npos; at = help.find("\n  -", at + 1))
        ++shown;
    EXPECT_EQ(shown + 1, lines.size()) << "one line an option, and one for -h:\n" << list;
}

class Playlists : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeScratchDir("playlists");
        ASSERT_FALSE(dir.empty());
    }
    void put(const std::string& name, const std::string& bytes) {
        writeFile(dir + name, bytes);
    }
    std::string dir;
};

// The Unix name of the Windows folder dir, with a slash at its end, as a Linux user names it.
std::string unixPath(const std::string& dir) {
    using UnixNameCall = char*(CDECL*)(const WCHAR*);
    const auto call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* unix = call ? call(widen(dir).c_str()) : nullptr;
    if (!unix)
        return "";
    std::string out = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return out.back() == '/' ? out : out + "/";
}

// The entries a list hands out (at most 100).
std::vector<Track> drain(TrackList&& list) {
    std::vector<Track> out;
    Track t;
    while (out.size() < 100 && list.next(t))
        out.push_back(t);
    return out;
}

// text as UTF-16 with its byte-order mark (text is ASCII or two-byte UTF-8 only).
std::string utf16(const std::wstring& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (wchar_t c : text) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
}

TEST_F(Playlists, NameTheirTracksInOrderOrSayWhyNot) {
    CreateDirectoryA((dir + "sub").c_str(), nullptr);
    put("sub\\list.m3u8",
        "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:1,One\r\none.mp3\r\n\r\n  C:\\abs\\two.flac \r\n"
        "inner.m3u\n");
    put("sub\\inner.m3u", "three.ogg\n# nothing\n");
    put("self.m3u", "a.wav\nself.m3u\n");
    // The same list through the \\?\ spelling of its full name.
    put("alias.m3u8", "a.wav\n\\\\?\\" + dir + "alias.m3u8\n");
    put("empty.m3u8", "#EXTM3U\n\n");
    put("loop1.m3u", "loop2.m3u\n");
    put("loop2.m3u", "loop1.m3u\n");
    put("japanese.m3u8", "\xE6\x97\xA5\xE6\x9C\xAC.mp3\n");
    put("le.m3u", utf16(L"#EXTM3U\r\none.mp3\r\n\u00e9t\u00e9.mp3\r\n", false));
    put("be.m3u8", utf16(L"one.mp3\n\u00e9t\u00e9.mp3", true));
    put("zeros.m3u", std::string("o\0n\0e\0.\0m\0p\0\x33\0\n\0", 16));
    // A chain one list deeper than the bound.
    for (int i = 1; i <= kMaxPlaylistDepth + 2; ++i)
        put("deep" + std::to_string(i) + ".m3u", "deep" + std::to_string(i + 1) + ".m3u\n");
    put("deep" + std::to_string(kMaxPlaylistDepth + 3) + ".m3u", "end.wav\n");
    CreateDirectoryA((dir + "folder.m3u").c_str(), nullptr);
    {
        HANDLE f = CreateFileA((dir + "big.m3u").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<long long>(kMaxPlaylistBytes) + 1;
        SetFilePointerEx(f, end, nullptr, FILE_BEGIN);
        ASSERT_TRUE(SetEndOfFile(f));
        CloseHandle(f);
    }
    // File URIs as players write them, and URLs, which are not played.
    put("uris.m3u8", "file:///music/My%20Song.mp3\nfile://localhost/music/a%9Bb%2fc.mp3\n"
                     "file:///C:/Music/x.mp3\nhttp://example.com/stream.mp3\n"
                     "file://server/share/x.mp3\nfile:///music/nul%00.mp3\nfile:///a%zz%4\n");
    // A control byte where a URI's colon would stand: a name, not a URI.
    put("ctl.m3u8", "file\x1a/x.mp3\n");
    // Folders parted by backslashes, as players on Windows write them.
    put("sub\\slashes.m3u", "deeper\\17 track.mp3\n..\\up.mp3\n");
    const std::string linuxDir = unixPath(dir);
    ASSERT_FALSE(linuxDir.empty());
    const std::string deepest = "deep" + std::to_string(kMaxPlaylistDepth + 1) + ".m3u";
    const std::string ete = "\xC3\xA9t\xC3\xA9.mp3";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> paths; // "!" + text: an entry whose error holds the text
    };
    const Case cases[] = {
        {{"x.wav", dir + "sub\\list.m3u8", "y.ogg"},
         {"x.wav", dir + "sub\\one.mp3", "C:\\abs\\two.flac", dir + "sub\\three.ogg", "y.ogg"}},
        {{dir + "self.m3u"}, {dir + "a.wav", "!names itself"}},
        {{dir + "alias.m3u8"}, {dir + "a.wav", "!names itself"}},
        {{dir + "loop1.m3u"}, {"!names itself"}},
        {{dir + "empty.m3u8"}, {"!names no tracks"}},
        {{dir + "missing.m3u"}, {"!cannot read the playlist " + dir + "missing.m3u: "}},
        {{dir + "japanese.m3u8"}, {dir + "\xE6\x97\xA5\xE6\x9C\xAC.mp3"}},
        {{dir + "le.m3u"}, {dir + "one.mp3", dir + ete}},
        {{dir + "be.m3u8"}, {dir + "one.mp3", dir + ete}},
        {{dir + "zeros.m3u"}, {"!holds NUL characters"}},
        {{dir + "deep1.m3u"},
         {"!more than " + std::to_string(kMaxPlaylistDepth) + " deep: " + dir + deepest}},
        {{dir + "folder.m3u"}, {"!the playlist " + dir + "folder.m3u is a folder"}},
        {{dir + "big.m3u"}, {"!the playlist " + dir + "big.m3u is larger than 16 MiB"}},
        {{"", "x.wav"}, {"!an empty track name on the command line", "x.wav"}},
        {{dir + "uris.m3u8"},
         {"/music/My Song.mp3",
          "/music/a\x9b"
          "b/c.mp3",
          "C:/Music/x.mp3", "!URLs are not played, only files: http://example.com/stream.mp3",
          "!files of other hosts are not played: file://server/share/x.mp3", "!encodes a NUL byte",
          "/a%zz%4"}},
        {{dir + "ctl.m3u8"}, {dir + "file\x1a/x.mp3"}},
        // In a list named by its Linux name the backslashes are slashes; by its Windows name,
        // Windows reads them.
        {{linuxDir + "sub/slashes.m3u"},
         {linuxDir + "sub/deeper/17 track.mp3", linuxDir + "sub/../up.mp3"}},
        {{dir + "sub\\slashes.m3u"}, {dir + "sub\\deeper\\17 track.mp3", dir + "sub\\..\\up.mp3"}},
    };
    for (const Case& c : cases) {
        const std::vector<Track> got = drain(TrackList(c.args));
        EXPECT_EQ(got.size(), c.paths.size()) << c.args[0];
        for (size_t i = 0; i < std::min(got.size(), c.paths.size()); ++i) {
            if (c.paths[i][0] == '!') {
                EXPECT_NE(got[i].error.find(c.paths[i].substr(1)), std::string::npos)
                    << c.args[0] << " entry " << i << ": " << got[i].error;
            } else {
                EXPECT_EQ(got[i].path, c.paths[i]) << c.args[0] << " entry " << i;
                EXPECT_EQ(got[i].error, "") << c.args[0] << " entry " << i;
            }
        }
    }
}

// An entry the run may not play (one of its outputs) is handed out with the reason instead.
TEST_F(Playlists, AnEntryTheRunRefusesCarriesTheReason) {
    put("list.m3u", "out.y4m\nok.wav\n");
    TrackList list({dir + "list.m3u"}, [](const std::string& path) {
        return path.size() > 7 && path.compare(path.size() - 7, 7, "out.y4m") == 0 ? "an output"
                                                                                   : "";
    });
    const std::vector<Track> got = drain(std::move(list));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].error, "an output");
    EXPECT_EQ(got[1].path, dir + "ok.wav");
    EXPECT_EQ(got[1].error, "");
}

} // namespace
