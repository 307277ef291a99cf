// Catches a length read from a file's header that differs from the full open's (as the track
// list prints it), a header reader that does not recognise a format it should, and a header
// that lies (sizes beyond the file, zero rates, huge counts, box loops) read past its file,
// believed, or crashing the reader.
#include "audio/decoders.h"
#include "audio/header_length.h"
#include "files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string fixture(const std::string& name) {
    return exeDir() + "fixtures\\" + name;
}

// A length as --list-tracks prints it.
std::string shown(double seconds) {
    if (seconds <= 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The full open's length, or "refused".
std::string fullOpen(const std::string& path) {
    std::string error;
    const std::unique_ptr<AudioSource> source = openAudio(path, error);
    return source ? shown(source->expectedSeconds) : "refused";
}

void putBe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void putLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

std::string be32(uint32_t v) {
    std::string s(4, '\0');
    putBe32(s, 0, v);
    return s;
}

// An MP4 box.
std::string box(const char* type, const std::string& body) {
    return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}

// A version 0 movie header with this time scale and duration.
std::string mvhd(uint32_t scale, uint32_t duration) {
    std::string body(100, '\0');
    putBe32(body, 12, scale);
    putBe32(body, 16, duration);
    return box("mvhd", body);
}

std::string soundTrak() {
    std::string hdlr(24, '\0');
    hdlr.replace(8, 4, "soun");
    return box("trak", box("mdia", box("hdlr", hdlr)));
}

// Where tag first occurs in bytes.
size_t offsetOf(const std::string& bytes, const std::string& tag) {
    return bytes.find(tag);
}

// The most a file of this many bytes may be said to last: at 4 kbit/s, as the system's decoders
// judge; an Ogg Vorbis stream's at one byte a packet of 4096 samples at 1 kHz.
double bound(const std::string& bytes, bool ogg) {
    return static_cast<double>(bytes.size()) * (ogg ? 4.096 : 8.0 / 4000);
}

class HeaderLength : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeScratchDir("header");
        ASSERT_FALSE(dir.empty());
    }
    std::string put(const std::string& name, const std::string& bytes) {
        writeFile(dir + name, bytes);
        return dir + name;
    }
    std::string dir;
};

// For each format, the header's length is the full open's, as the list prints it; and each
// format vishost reads a header of does declare one there.
TEST_F(HeaderLength, EqualsTheFullOpenForEachFormat) {
    struct Case {
        const char* name;
        bool declared; // the header declares the length (else the full open is asked)
    };
    const Case cases[] = {
        {"demo.wav", true},
        {"demo.flac", true},
        {"demo.mp3", true},            // CBR with LAME's Info frame
        {"demo-vbr.mp3", true},        // VBR with a Xing frame
        {"demo-ffmpeg.mp3", true},     // ffmpeg's Xing frame and tag
        {"demo-plain.mp3", true},      // CBR with no Xing frame: the data's size
        {"demo-vbr-plain.mp3", false}, // VBR with no Xing frame: the frames' rates differ
        {"vbr-noxing-lame.mp3", false},
        {"raw.aac", true},          // ADTS: its frames counted
        {"long-picture.mp4", true}, // the sound track's length, not the movie's
        {"two-audio.m4a", true},
        {"demo-mono22.mp3", true},
        {"demo.m4a", true}, // moov after mdat
        {"demo-faststart.m4a", true},
        {"clip.mp4", true},
        {"demo.ogg", true},
        {"ten.ogg", true},
        {"two.ogg", true},
        {"chained.ogg", true},
        {"chained-one-serial.ogg", true},
        {"half-hour.ogg", true},
        {"cut.ogg", true},
        {"damaged-page.ogg", true}, // a page lost: the length still said
        {"chain-vorbis-opus-vorbis.ogg", true},
        {"demo.opus", false},
        {"demo.wma", false},
        {"clip.mkv", true},     // its sound blocks' times
        {"damaged.flac", true}, // damage in the body: the header still says
        {"damaged.mp3", true},
        {"lying.flac", false}, // 2^36 - 1 samples
        {"lying-granule.ogg", false},
        {"fake-headers-first.ogg", true},
        {"spanning-bad-crc.ogg", true},
        {"serial-bypass.ogg", true},
        {"empty-pages.ogg", true},
        {"leaky-setup.ogg", false}, // refused at its headers: the full open says why
        {"theora.ogg", false},
        {"silent-film.mp4", false}, // no sound: the full open says so
    };
    for (const Case& c : cases) {
        const std::string path = fixture(c.name);
        ASSERT_TRUE(fileExists(path)) << c.name;
        const double header = headerSeconds(path);
        EXPECT_EQ(header > 0, c.declared) << c.name << ": " << header;
        if (header > 0) {
            EXPECT_EQ(shown(header), fullOpen(path)) << c.name;
        }
    }
    // A file whose headers read but whose decoder's set-up is refused (codebooks that would
    // take hundreds of megabytes) is listed from its header; playing it fails.
    EXPECT_EQ(shown(headerSeconds(fixture("huge-codebook.ogg"))), "1.000");
    EXPECT_EQ(fullOpen(fixture("huge-codebook.ogg")), "refused");
    // Tags around the audio: an ID3v2 tag (with padding) before a FLAC's or an MP3's, an ID3v1
    // tag after a plain MP3's data, which is not audio.
    const std::string id3 =
        std::string("ID3\x04\x00\x00\x00\x00\x08\x00", 10) + std::string(1024, '\0');
    const std::string id3v1 = "TAG" + std::string(125, ' ');
    struct Tagged {
        const char* name;
        std::string bytes;
    };
    const Tagged tagged[] = {
        {"tagged.flac", id3 + readFile(fixture("demo.flac"))},
        {"tagged.mp3", id3 + readFile(fixture("demo.mp3"))},
        {"tagged-plain.mp3", id3 + readFile(fixture("demo-plain.mp3")) + id3v1},
    };
    for (const Tagged& t : tagged) {
        const std::string path = put(t.name, t.bytes);
        const double header = headerSeconds(path);
        EXPECT_GT(header, 0) << t.name;
        EXPECT_EQ(shown(header), fullOpen(path)) << t.name;
    }
}

// A header that lies, or one cut short, is either not believed (the full open decides) or gives
// a length the file's bytes could hold; the reader reads within the file and ends.
TEST_F(HeaderLength, LyingAndDamagedHeadersAreBounded) {
    const std::string flac = readFile(fixture("demo.flac"));
    const std::string mp3 = readFile(fixture("demo.mp3"));
    const std::string vbr = readFile(fixture("demo-vbr.mp3"));
    const std::string wav = readFile(fixture("demo.wav"));
    const std::string m4a = readFile(fixture("demo-faststart.m4a"));
    ASSERT_GT(flac.size(), 1000u);
    ASSERT_GT(mp3.size(), 1000u);
    // In a FLAC with no ID3 tag: STREAMINFO's length at 5, its body at 8 (the sample rate from
    // 18, the total samples from 21).
    auto flacWith = [&](size_t at, const std::string& bytes) {
        std::string f = flac;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    auto mp3Frames = [&](const std::string& file, const char* tag, uint32_t frames) {
        std::string f = file;
        const size_t at = offsetOf(f, tag);
        if (at != std::string::npos)
            putBe32(f, at + 8, frames);
        return f;
    };
    std::string wavHuge = wav;
    putLe32(wavHuge, offsetOf(wav, "data") + 4, 0x7fffffff);
    std::string id3Huge = "ID3\x04\x00\x00\x7f\x7f\x7f\x7f" + mp3.substr(0, 2000);
    std::string m4aScale0 = m4a;
    putBe32(m4aScale0, offsetOf(m4a, "mvhd") + 4 + 12, 0);
    std::string m4aLong = m4a;
    putBe32(m4aLong, offsetOf(m4a, "mvhd") + 4 + 16, 0xfffffff0u);
    // The sound track's own lengths: its edit's (after the list's version and count) and its
    // media header's.
    std::string trackLong = m4a;
    putBe32(trackLong, offsetOf(m4a, "elst") + 4 + 8, 0xfffffff0u);
    putBe32(trackLong, offsetOf(m4a, "mdhd") + 4 + 16, 0xfffffff0u);
    std::string elstMany = m4a;
    putBe32(elstMany, offsetOf(m4a, "elst") + 4 + 4, 0xffffffffu);
    std::string m4aMoovBeyond = m4a;
    putBe32(m4aMoovBeyond, offsetOf(m4a, "moov") - 4, 0x7fffffffu);
    const std::string ftyp = box("ftyp", "M4A \0\0\0\0M4A mp42");
    std::string manyFree;
    for (int i = 0; i < 100000; ++i)
        manyFree += box("free", "");
    std::string zeroSized = ftyp + std::string(4, '\0') + "free" + box("moov", mvhd(1000, 5000));
    std::string tooSmall = ftyp + be32(4) + "free" + box("moov", mvhd(1000, 5000));
    std::string wideHuge = ftyp + "\0\0\0\x01mdat" +
                           std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) +
                           box("moov", mvhd(1000, 5000) + soundTrak());
    struct Case {
        const char* name;
        std::string bytes;
        bool plays = true; // false: the system's decoder refuses what the header reads
    };
    const Case cases[] = {
        {"FLAC with total samples of 2^36-1", flacWith(21, "\x0f\xff\xff\xff\xff")},
        {"FLAC with a zero sample rate", flacWith(18, std::string(2, '\0') + "\x02")},
        {"FLAC with a STREAMINFO too short", flacWith(5, std::string("\x00\x00\x10", 3))},
        {"FLAC cut in its STREAMINFO", flac.substr(0, 20)},
        {"FLAC of its header alone", flac.substr(0, 42)},
        {"MP3 whose Info frame counts 2^32-1 frames", mp3Frames(mp3, "Info", 0xffffffffu)},
        {"MP3 whose Xing frame counts 2^32-1 frames", mp3Frames(vbr, "Xing", 0xffffffffu)},
        {"MP3 whose Xing frame counts none", mp3Frames(vbr, "Xing", 0)},
        {"MP3 of its first frame alone", mp3.substr(0, 700)},
        {"MP3 behind an ID3 tag of 256 MiB", id3Huge},
        {"WAV whose data says 2 GiB", wavHuge},
        {"M4A with a time scale of 0", m4aScale0},
        // The movie's length is not the sound's, which the header gives; the system's decoder
        // refuses the movie.
        {"M4A lasting 2^32 units", m4aLong, false},
        {"M4A whose sound track lasts 2^32 units", trackLong},
        {"M4A whose edit list counts 2^32-1 edits", elstMany},
        {"M4A whose moov holds more than the file", m4aMoovBeyond},
        {"M4A cut in its moov", m4a.substr(0, offsetOf(m4a, "mvhd") + 20)},
        {"MP4 of 100000 empty boxes", ftyp + manyFree + box("moov", mvhd(1000, 5000))},
        {"MP4 with a box of size 0 before moov", zeroSized},
        {"MP4 with a box of size 4", tooSmall},
        {"MP4 with a 64-bit size of 2^64-1", wideHuge},
        {"MP4 with a moov and no sound track", ftyp + box("moov", mvhd(1000, 5000))},
    };
    for (const Case& c : cases) {
        const std::string path = put("lie.bin", c.bytes);
        const double header = headerSeconds(path);
        ASSERT_TRUE(std::isfinite(header)) << c.name;
        EXPECT_GE(header, 0.0) << c.name;
        EXPECT_LE(header, bound(c.bytes, false)) << c.name;
        if (header > 0 && c.plays) {
            EXPECT_EQ(shown(header), fullOpen(path)) << c.name;
        }
    }
}

// Bytes changed at random in each format's headers never crash the reader nor give a length
// beyond what the file could hold.
TEST_F(HeaderLength, RandomDamageToHeadersIsBounded) {
    std::mt19937 random(27);
    for (const char* name : {"demo.flac", "demo.mp3", "demo-vbr.mp3", "demo-faststart.m4a",
                             "demo.m4a", "demo.wav", "chained.ogg"}) {
        const std::string good = readFile(fixture(name));
        ASSERT_GT(good.size(), 4096u) << name;
        const bool ogg = std::string(name).find(".ogg") != std::string::npos;
        for (int round = 0; round < 150; ++round) {
            std::string bad = good;
            // The first few KiB (the headers) and the last (an M4A's moov, an Ogg's last page).
            for (int n = 0; n < 8; ++n) {
                const size_t at = random() % 4096;
                bad[random() % 2 ? at : bad.size() - 1 - at] = static_cast<char>(random());
            }
            if (round % 4 == 3)
                bad.resize(random() % bad.size());
            const double header = headerSeconds(put("fuzz.bin", bad));
            ASSERT_TRUE(std::isfinite(header)) << name << " round " << round;
            ASSERT_GE(header, 0.0) << name << " round " << round;
            ASSERT_LE(header, bound(bad, ogg)) << name << " round " << round;
        }
    }
}

// Real encodes by ffmpeg, LAME, FLAC and oggenc: the length the list prints (the header's, else
// the full open's), the full open's own and the length that decoding to the end gives agree
// within 0.05 s, or the list says the length is unknown; the sound of each plays whatever its
// picture, and a second audio track is not mixed into the first (nor played after it).
TEST_F(HeaderLength, ListedOpenedAndPlayedLengthsAgree) {
    struct Case {
        const char* name;
        double seconds = 5.0; // the source's length: the demo track's, unless said
    };
    const Case cases[] = {
        {"demo.mp3"},
        {"demo-vbr.mp3"},
        {"demo-plain.mp3"},
        {"demo-vbr-plain.mp3"},
        {"vbr-noxing-ffmpeg.mp3"},
        {"vbr-noxing-lame.mp3"},
        {"demo-mono22.mp3"},
        {"demo.flac"},
        {"demo.m4a"},
        {"raw.aac"},
        {"demo.ogg"},
        {"demo.opus"},
        {"demo.wma"},
        {"clip.mp4"},
        {"clip.mkv"},
        {"clip.webm"},
        {"long-picture.mp4"},
        {"vp9.webm"},
        {"vp9.mkv"},
        {"vp9.mp4"},
        {"h264-444.mp4"},
        {"two-audio.m4a"},
        {"cut.ogg", 3.0}, // cut at 2 s without decoding
    };
    for (const Case& c : cases) {
        const char* name = c.name;
        const std::string path = fixture(name);
        std::string error;
        const std::unique_ptr<AudioSource> source = openAudio(path, error);
        EXPECT_TRUE(source) << name << ": " << error;
        if (!source)
            continue;
        const double header = headerSeconds(path);
        const double listed = header > 0 ? header : source->expectedSeconds;
        const double opened = source->expectedSeconds;
        std::vector<float> block(2 * 4096);
        size_t frames = 0;
        for (;;) {
            const ReadResult r = source->read(block.data(), 4096, error);
            frames += r.frames;
            if (r.status != Decoded::More)
                break;
        }
        const double played = static_cast<double>(frames) / source->sampleRate;
        // The source's length, and an encoder's delay and padding where no header
        // says how long they are (two frames of MP3 at most).
        EXPECT_NEAR(played, c.seconds, 0.1) << name;
        if (listed > 0 || opened > 0) {
            EXPECT_NEAR(listed, played, 0.05) << name;
            EXPECT_NEAR(opened, played, 0.05) << name;
        }
    }
}

} // namespace
