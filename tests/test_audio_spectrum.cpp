// Catches audio decoded to wrong samples or lengths, hostile or broken files let through (or
// costing time out of proportion to their bytes), damaged or chained Ogg files that stop early,
// lengths believed that a file cannot hold, and spectrum bytes that do not follow pitch and
// loudness.
#include "audio/decoders.h"
#include "audio/ogg_pages.h"
#include "audio/spectrum.h"
#include "audio/stream.h"
#include "audio/ogg_streams.h"
#include "audio/vorbis_source.h"
#include "audio/wav_source.h"
#include "files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(double hz, float amplitude, int n = kFftSize, int rate = 44100) {
    std::vector<float> s(n);
    for (int i = 0; i < n; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2 * kPi * hz * i / rate));
    return s;
}

std::vector<unsigned char> bytesOf(SpectrumAnalyser& a, const std::vector<float>& samples) {
    std::vector<unsigned char> out(kVisBins);
    a.spectrumOf(samples.data(), out.data());
    return out;
}

int peakBin(const unsigned char* s) {
    int peak = 0;
    for (int i = 0; i < kVisBins; ++i)
        if (s[i] > s[peak])
            peak = i;
    return peak;
}

// Every frame of a source, two floats each.
std::vector<float> readAll(AudioSource& source, std::string& error) {
    std::vector<float> all, chunk(8192 * 2);
    for (;;) {
        const ReadResult r = source.read(chunk.data(), 8192, error);
        all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<long>(r.frames * 2));
        if (r.status != Decoded::More)
            return all;
    }
}

// The source one decoder opened, or null with its error.
std::unique_ptr<AudioSource> take(Opened o, std::string& error) {
    error = o.error;
    return std::move(o.source);
}

double rmsDb(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s)
        sum += static_cast<double>(v) * v;
    return 10 * std::log10(sum / static_cast<double>(s.size()));
}

std::string fixture(const char* name) {
    return exeDir() + "fixtures\\" + name;
}

TEST(Spectrum, SilenceGivesAllZeros) {
    SpectrumAnalyser a;
    for (unsigned char b : bytesOf(a, std::vector<float>(kFftSize, 0.0f)))
        ASSERT_EQ(b, 0);
}

TEST(Spectrum, APureToneFillsItsBinAndItsNeighbours) {
    SpectrumAnalyser a;
    for (double hz : {440.0, 1000.0, 5000.0}) {
        std::vector<unsigned char> s = bytesOf(a, tone(hz, 0.8f));
        const int bin = static_cast<int>(std::lround(hz / 22050.0 * kVisBins));
        const int peak = peakBin(s.data());
        EXPECT_LE(std::abs(peak - bin), 1) << hz << " Hz";
        EXPECT_GT(s[peak], 200) << hz << " Hz";
        EXPECT_GT(s[bin - 1] + s[bin + 1], 100) << hz << " Hz: neighbours";
        for (int i = 0; i < kVisBins; ++i) {
            if (std::abs(i - bin) > 12) {
                ASSERT_LT(s[i], 8) << hz << " Hz, bin " << i;
            }
        }
    }
}

TEST(Spectrum, ALouderSignalNeverGivesSmallerBytes) {
    SpectrumAnalyser a;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> base = tone(300.0, 0.5f);
    for (float& v : base)
        v = 0.5f * v + 0.3f * noise(rng);
    std::vector<unsigned char> previous(kVisBins, 0);
    for (float gain : {0.001f, 0.01f, 0.1f, 0.5f, 1.0f}) {
        std::vector<float> s = base;
        for (float& v : s)
            v *= gain;
        std::vector<unsigned char> now = bytesOf(a, s);
        for (int i = 0; i < kVisBins; ++i)
            ASSERT_GE(now[i], previous[i]) << "gain " << gain << ", bin " << i;
        previous = now;
    }
    EXPECT_GT(previous[8], 120) << "the 300 Hz bin at full gain";
}

TEST(Spectrum, ByteScaleRunsFromSilenceToFullScale) {
    EXPECT_EQ(spectrumByte(0.0f), 0);
    EXPECT_EQ(spectrumByte(1e-5f), 0) << "quieter than the floor";
    EXPECT_EQ(spectrumByte(1.0f), 255);
    EXPECT_EQ(spectrumByte(4.0f), 255);
    EXPECT_EQ(spectrumByte(std::nanf("")), 0);
    unsigned char last = 0;
    for (float amp = 1e-4f; amp <= 1.0f; amp *= 1.1f) {
        ASSERT_GE(spectrumByte(amp), last) << amp;
        last = spectrumByte(amp);
    }
}

// The bytes' rounding is std::lround's, for every value the spectrum's bytes (0 to 255) and the
// waveform's (-127 to 127) can round: every float within 4,096 steps of each half and whole
// number up to 256 either way, where a rounding that adds a half first goes wrong, and every
// 251st float between them. Then the spectrum byte against its formula as it was, std::lround
// on the C runtime's, over every 31st float of the amplitudes it grades.
TEST(Spectrum, TheBytesRoundAsLroundDoes) {
    const auto bitsOf = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    const auto floatOf = [](uint32_t b) {
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    };
    long long checked = 0;
    const auto check = [&](float v) {
        ++checked;
        ASSERT_EQ(roundHalfAway(v), std::lround(v)) << std::hexfloat << v;
    };
    for (int twice = -512; twice <= 512; ++twice) {
        const float at = static_cast<float>(twice) / 2.0f;
        check(at);
        float down = at, up = at;
        for (int i = 0; i < 4096; ++i) {
            down = std::nextafter(down, -1e9f);
            up = std::nextafter(up, 1e9f);
            check(down);
            check(up);
        }
    }
    for (uint32_t b = 0; b <= bitsOf(256.0f); b += 251) {
        check(floatOf(b));
        check(-floatOf(b));
    }
    EXPECT_GT(checked, 17'000'000);
    const auto asItWas = [](float amplitude) {
        if (!(amplitude > 0.0f))
            return 0L;
        const float db = 20.0f * std::log10(amplitude);
        const float x = std::clamp((db + 80.0f) / 80.0f, 0.0f, 1.0f);
        return std::lround(255.0f * x * x * x);
    };
    for (uint32_t b = bitsOf(5e-5f); b <= bitsOf(2.0f); b += 31)
        ASSERT_EQ(spectrumByte(floatOf(b)), asItWas(floatOf(b))) << floatOf(b);
}

TEST(Spectrum, AnalyseFillsBothChannelsAndTheWaveform) {
    std::vector<float> frames;
    for (float v : tone(1000.0, 0.8f)) {
        frames.push_back(v);
        frames.push_back(0.0f); // right channel silent
    }
    SpectrumAnalyser a;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    a.analyse(frames.data(), spectrum, waveform);
    EXPECT_GT(spectrum[0][26], 200);
    for (int i = 0; i < kVisBins; ++i) {
        ASSERT_EQ(spectrum[1][i], 0) << i;
        ASSERT_EQ(waveform[1][i], 0) << i;
    }
    // The newest waveform sample is the last frame before the centre.
    const int newest = static_cast<signed char>(waveform[0][kVisBins - 1]);
    EXPECT_EQ(newest, std::lround(frames[2 * (kFftSize / 2 - 1)] * 127.0f));
    const int oldest = static_cast<signed char>(waveform[0][0]);
    EXPECT_EQ(oldest, std::lround(frames[2 * (kFftSize / 2 - kVisBins)] * 127.0f));
}

// A WAV file's bytes with the given fmt body and the chunks before its data chunk.
std::string wav(uint16_t format, uint16_t channels, uint16_t bits, const std::string& data,
                const std::string& before = "", uint32_t dataSize = 0) {
    std::string b;
    auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    b += "RIFF";
    u32(0);
    b += "WAVE" + before + "fmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(8000);
    u32(8000u * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    b += "data";
    u32(dataSize ? dataSize : static_cast<uint32_t>(data.size()));
    b += data;
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(&b[4], &riff, 4);
    return b;
}

// Page headers at every 7th byte, each claiming a body of about 32 KB.
std::string fakeHeaders(size_t size) {
    std::string s;
    while (s.size() < size)
        s.append("OggS\0\xff\xff", 7);
    s.resize(size);
    return s;
}

class AudioFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeScratchDir("audio");
        ASSERT_FALSE(dir.empty());
    }
    std::string put(const std::string& name, const std::string& bytes) {
        writeFile(dir + name, bytes);
        return dir + name;
    }
    std::string dir;
};

TEST_F(AudioFiles, EveryWavEncodingGivesTheSameSamples) {
    // Samples 0, 0.5, -0.5, -1 in each encoding (8-bit is unsigned, offset by 128).
    const float f[4] = {0.0f, 0.5f, -0.5f, -1.0f};
    struct Case {
        const char* name;
        uint16_t format, channels, bits;
        std::string data;
    };
    const Case cases[] = {
        {"8-bit mono", 1, 1, 8, std::string("\x80\xC0\x40\x00", 4)},
        {"16-bit stereo", 1, 2, 16, std::string("\0\0\0\x40\0\xC0\0\x80", 8)},
        {"24-bit mono", 1, 1, 24, std::string("\0\0\0\0\0\x40\0\0\xC0\0\0\x80", 12)},
        {"float stereo", 3, 2, 32, std::string(reinterpret_cast<const char*>(f), 16)},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = take(openWav(put("e.wav", wav(c.format, c.channels, c.bits, c.data))), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_EQ(source->sampleRate, 8000) << c.name;
        EXPECT_EQ(source->channels, c.channels) << c.name;
        const std::vector<float> s = readAll(*source, error);
        // Stereo out: mono repeats its channel in both.
        ASSERT_EQ(s.size(), c.channels == 1 ? 8u : 4u) << c.name;
        for (size_t i = 0; i < s.size(); ++i)
            EXPECT_FLOAT_EQ(s[i], f[c.channels == 1 ? i / 2 : i]) << c.name << " value " << i;
    }
}

TEST_F(AudioFiles, BrokenFilesAreRefusedWithAReason) {
    std::string noData = wav(1, 1, 16, "");
    noData.resize(36); // cut before the data chunk
    const std::string hugeChunk("RIFF\0\0\0\0WAVEJUNK\xF8\xFF\xFF\xFF\0\0", 22);
    std::string shortFmt = wav(1, 1, 16, std::string(2, '\0'));
    shortFmt[16] = 8; // a format chunk of 8 bytes
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "is empty"},
        {"text", "hello", "not a file the system can decode"},
        {"RIFF but not WAVE", std::string("RIFF\0\0\0\0AVI ", 12), "not a WAV file"},
        {"no data chunk", noData, "no format or no data chunk"},
        {"chunk size near 4 GiB", hugeChunk, "no format or no data chunk"},
        {"short format chunk", shortFmt, "too short"},
        {"12-bit", wav(1, 1, 12, std::string(2, '\0')), "unsupported WAV encoding"},
        {"9 channels", wav(1, 9, 16, std::string(18, '\0')), "unsupported WAV layout"},
        {"Ogg garbage", "OggS" + std::string(200, '\x5a'), "Ogg headers are cut short"},
        {"17 MiB of page headers", fakeHeaders(17u << 20) + readFile(fixture("tone.ogg")),
         "no good Ogg page in 16 MiB from its start"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(openAudio(put("broken.bin", c.bytes), error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(openAudio(dir, error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
}

TEST(Formats, EachDecodesToTheSourcesLengthAndLevel) {
    std::string error;
    auto reference = openAudio(fixture("demo.wav"), error);
    ASSERT_TRUE(reference) << error;
    const std::vector<float> wavFrames = readAll(*reference, error);
    const double seconds = static_cast<double>(wavFrames.size() / 2) / reference->sampleRate;
    const double level = rmsDb(wavFrames);
    const char* const system = "Media Foundation";
    struct Case {
        const char* name;
        const char* decoder;
    };
    // Every format the README names, the sound of three kinds of video among them, and an Ogg
    // that stb_vorbis leaves to the system.
    const Case cases[] = {
        {"demo.mp3", system}, {"demo.flac", system},      {"demo.m4a", system},
        {"demo.wma", system}, {"demo.ogg", "stb_vorbis"}, {"clip.mp4", system},
        {"clip.mkv", system}, {"clip.webm", system},      {"demo.opus", system},
    };
    for (const Case& c : cases) {
        auto source = openAudio(fixture(c.name), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_STREQ(source->decoder, c.decoder) << c.name;
        const std::vector<float> s = readAll(*source, error);
        EXPECT_TRUE(error.empty()) << c.name << ": " << error;
        EXPECT_NEAR(static_cast<double>(s.size() / 2) / source->sampleRate, seconds, 0.05)
            << c.name;
        EXPECT_NEAR(rmsDb(s), level, 1.0) << c.name;
        EXPECT_NEAR(source->expectedSeconds, seconds, 0.25) << c.name << ": the declared length";
    }
}

TEST(Formats, AVideoWithNoSoundSaysSo) {
    std::string error;
    EXPECT_FALSE(openAudio(fixture("silent-film.mp4"), error));
    EXPECT_NE(error.find("no audio stream"), std::string::npos) << error;
}

TEST(Formats, OggVorbisToneShowsItsPitchInBothChannels) {
    std::string error;
    auto source = take(openVorbis(fixture("tone.ogg")), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->sampleRate, 44100);
    EXPECT_EQ(source->channels, 1);
    const std::vector<float> s = readAll(*source, error);
    EXPECT_NEAR(static_cast<double>(s.size() / 2) / 44100, 1.0, 0.05);
    SpectrumAnalyser analyser;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    analyser.analyse(&s[2 * (22050 - kFftSize / 2)], spectrum, waveform);
    EXPECT_EQ(peakBin(spectrum[0]), 26) << "1 kHz";
    EXPECT_EQ(std::memcmp(spectrum[0], spectrum[1], kVisBins), 0) << "mono feeds both channels";
}

// The tone's bytes with its Vorbis comment header changed by patch(packet, offset of the
// packet's first byte in the file).
std::string patchedTone(const std::function<void(std::string&, size_t)>& patch) {
    std::string b = readFile(fixture("tone.ogg"));
    // oggenc puts the comment header at the start of the second page's body.
    const size_t second = b.find("OggS", 4);
    const size_t body = second + 27 + static_cast<unsigned char>(b[second + 26]);
    EXPECT_EQ(b.compare(body, 7, "\x03vorbis"), 0);
    patch(b, body);
    // The page's checksum made to match again, so that only the header is wrong.
    size_t size = 27 + static_cast<unsigned char>(b[second + 26]);
    for (size_t s = 0; s < static_cast<unsigned char>(b[second + 26]); ++s)
        size += static_cast<unsigned char>(b[second + 27 + s]);
    const uint32_t crc =
        oggChecksum(reinterpret_cast<const unsigned char*>(b.data()) + second, size);
    std::memcpy(&b[second + 22], &crc, 4);
    return b;
}

void put32(std::string& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}

TEST_F(AudioFiles, HostileOggCommentHeadersNeverReachTheDecoder) {
    const std::string good = readFile(fixture("tone.ogg"));
    std::string error;
    ASSERT_TRUE(
        checkVorbisHeaders(reinterpret_cast<const unsigned char*>(good.data()), good.size(), error))
        << error;
    uint32_t vendor = 0;
    patchedTone([&](std::string& b, size_t at) { std::memcpy(&vendor, &b[at + 7], 4); });
    struct Case {
        const char* name;
        std::function<void(std::string&, size_t)> patch;
    };
    const Case cases[] = {
        // A vendor length past the packet: stb_vorbis would allocate and copy that much.
        {"vendor length", [](std::string& b, size_t at) { put32(b, at + 7, 0x17D78400); }},
        // A count whose byte size wraps round in 32 bits: a heap overflow in stb_vorbis.
        {"comment count",
         [&](std::string& b, size_t at) { put32(b, at + 11 + vendor, 0x40000001); }},
        // One comment longer than what is left.
        {"comment length",
         [&](std::string& b, size_t at) {
             put32(b, at + 11 + vendor, 1);
             put32(b, at + 15 + vendor, 0x7FFFFFF0);
         }},
    };
    for (const Case& c : cases) {
        const std::string bytes = patchedTone(c.patch);
        EXPECT_FALSE(checkVorbisHeaders(reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size(), error))
            << c.name;
        EXPECT_FALSE(take(openVorbis(put("hostile.ogg", bytes)), error)) << c.name;
        EXPECT_NE(error.find("comment header is corrupt"), std::string::npos)
            << c.name << ": " << error;
    }
}

// A source that counts frames up: frame i holds i and -i, in blocks of odd sizes.
class CountingSource : public AudioSource {
public:
    explicit CountingSource(long long frames) : left_(frames) {
        sampleRate = 1000;
        channels = 2;
    }
    ReadResult read(float* out, size_t frames, std::string&) override {
        const size_t n =
            static_cast<size_t>(std::min<long long>({left_, 777, static_cast<long long>(frames)}));
        for (size_t i = 0; i < n; ++i, ++next_) {
            out[2 * i] = static_cast<float>(next_);
            out[2 * i + 1] = -static_cast<float>(next_);
        }
        left_ -= static_cast<long long>(n);
        return {n, left_ > 0 ? Decoded::More : Decoded::End};
    }

private:
    long long left_;
    long long next_ = 0;
};

size_t privateBytes() {
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return pmc.PagefileUsage;
}

// Half an hour at 44.1 kHz stereo, in Ogg Vorbis and in WAV: 635 MB of floats decoded whole,
// more than a 32-bit process can be sure to find in one piece (such tracks were refused as
// "corrupt", or ended by an uncaught bad_alloc). Each opens with its length known and plays to
// its last frame, in memory that does not grow with the track.
TEST_F(AudioFiles, HalfAnHourPlaysToItsEndInLittleMemory) {
    constexpr long long kFrames = 1800LL * 44100;
    // The WAV's samples are a sparse file's zeros: 318 MB that take no disk.
    const std::string wavPath = put("half-hour.wav", "");
    {
        std::string header = wav(1, 2, 16, "");
        const uint32_t dataBytes = static_cast<uint32_t>(kFrames * 4);
        const uint32_t riffBytes = 36 + dataBytes, rate = 44100, byteRate = 44100 * 4;
        std::memcpy(&header[4], &riffBytes, 4);
        std::memcpy(&header[24], &rate, 4);
        std::memcpy(&header[28], &byteRate, 4);
        std::memcpy(&header[40], &dataBytes, 4);
        HANDLE f =
            CreateFileA(wavPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        WriteFile(f, header.data(), static_cast<DWORD>(header.size()), &wrote, nullptr);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<long long>(header.size()) + dataBytes;
        SetFilePointerEx(f, end, nullptr, FILE_BEGIN);
        ASSERT_TRUE(SetEndOfFile(f));
        CloseHandle(f);
    }
    struct Case {
        const char* name;
        std::function<std::unique_ptr<AudioSource>(std::string&)> open;
    };
    const Case cases[] = {
        {"Ogg Vorbis",
         [](std::string& e) { return take(openVorbis(fixture("half-hour.ogg")), e); }},
        {"WAV", [&](std::string& e) { return take(openWav(wavPath), e); }},
    };
    std::vector<float> block(2 * 8192);
    for (const Case& c : cases) {
        const size_t before = privateBytes();
        std::string error;
        auto source = c.open(error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_EQ(source->sampleRate, 44100) << c.name;
        EXPECT_NEAR(source->expectedSeconds, 1800.0, 0.05) << c.name;
        long long frames = 0;
        size_t peak = 0;
        for (ReadResult got; got.status == Decoded::More;) {
            got = source->read(block.data(), 8192, error);
            frames += static_cast<long long>(got.frames);
            if (frames % (8192 * 512) < 8192)
                peak = std::max(peak, privateBytes());
        }
        EXPECT_EQ(error, "") << c.name;
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(kFrames), 44100 * 0.05)
            << c.name;
        EXPECT_LT(peak - std::min(peak, before), 32u << 20) << c.name << ": memory grew";
    }
}

TEST(Stream, ABoundedBufferDeliversEveryFrameOfALongTrackInOrder) {
    constexpr long long kFrames = 200000; // 200 s at 1 kHz through a 20 s buffer
    AudioStream stream(std::make_unique<CountingSource>(kFrames), 20.0);
    std::vector<float> out(2 * 3000);
    for (long long first = -1000; first < kFrames + 2000; first += 2500) {
        stream.read(first, 3000, out.data());
        for (int i = 0; i < 3000; ++i) {
            const long long f = first + i;
            const float want = f < 0 || f >= kFrames ? 0.0f : static_cast<float>(f);
            ASSERT_EQ(out[2 * i], want) << "frame " << f;
            ASSERT_EQ(out[2 * i + 1], -want) << "frame " << f;
        }
        stream.release(first + 2500);
    }
    long long total = 0;
    EXPECT_TRUE(stream.ended(total));
    EXPECT_EQ(total, kFrames);
    EXPECT_TRUE(stream.has(kFrames - 1));
    EXPECT_FALSE(stream.has(kFrames));
}

// A decoder that gives a few blocks and then never returns, as one can inside a damaged file.
class HangingSource : public CountingSource {
public:
    HangingSource() : CountingSource(1000000) {}
    ReadResult read(float* out, size_t frames, std::string& error) override {
        if (++reads_ > 3)
            Sleep(INFINITE);
        return CountingSource::read(out, frames, error);
    }

private:
    int reads_ = 0;
};

TEST(Stream, ADecoderThatHangsEndsTheTrackInsteadOfTheRun) {
    auto stream = std::make_unique<AudioStream>(std::make_unique<HangingSource>(), 20.0, 0.5);
    std::vector<float> out(2 * 1000);
    stream->read(0, 1000, out.data());
    EXPECT_EQ(out[2 * 999], 999.0f) << "what came before the hang is there";
    const DWORD t0 = GetTickCount();
    EXPECT_FALSE(stream->has(100000));
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_EQ(stream->error(), "the decoder stopped answering");
    stream.reset(); // without waiting for the hung thread
    // A stream closed while its decoder hangs, before anything waited for it: closing waits
    // for the decoder only as long as its patience.
    stream = std::make_unique<AudioStream>(std::make_unique<HangingSource>(), 20.0, 0.5);
    stream->read(0, 1000, out.data());
    Sleep(100);
    const DWORD t1 = GetTickCount();
    stream.reset();
    EXPECT_LT(GetTickCount() - t1, 5000u);
}

// A decoder deep in a long search that looks at the cancel now and then, as the Ogg reader does.
class SearchingSource : public CountingSource {
public:
    SearchingSource() : CountingSource(1000000) {}
    ReadResult read(float* out, size_t frames, std::string& error) override {
        thread = GetCurrentThreadId();
        if (++reads_ > 3)
            while (!cancelled)
                Sleep(10);
        return CountingSource::read(out, frames, error);
    }
    static inline std::atomic<DWORD> thread{0};

private:
    int reads_ = 0;
};

TEST(Stream, ADecoderGivenUpOnThatHeedsTheCancelHasItsThreadEnd) {
    for (bool waitedFor : {true, false}) {
        auto stream = std::make_unique<AudioStream>(std::make_unique<SearchingSource>(), 20.0, 0.5);
        std::vector<float> out(2 * 1000);
        stream->read(0, 1000, out.data());
        if (waitedFor) {
            EXPECT_FALSE(stream->has(100000));
            EXPECT_EQ(stream->error(), "the decoder stopped answering");
        }
        HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, SearchingSource::thread);
        ASSERT_TRUE(thread);
        stream.reset();
        EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << waitedFor << ": still running";
        CloseHandle(thread);
    }
}

template <typename T> std::string samples(std::initializer_list<T> v) {
    return std::string(reinterpret_cast<const char*>(v.begin()), v.size() * sizeof(T));
}

TEST_F(AudioFiles, WavOfManyChannelsOrWideSamplesPlaysMixedToStereo) {
    constexpr float k = 0.70710678f;
    // 5.1: FL FR FC LFE BL BR; the centre and the surrounds at -3 dB, the LFE left out.
    const float l51 = (0.5f + k * 0.25f + k * 0.125f) / (1 + 2 * k);
    const float r51 = (-0.5f + k * 0.25f - k * 0.125f) / (1 + 2 * k);
    // 7.1: FL FR FC LFE BL BR SL SR.
    const float l71 = (0.5f + k * 0.25f + k * 0.125f + k * 0.0625f) / (1 + 3 * k);
    const float r71 = (-0.5f + k * 0.25f - k * 0.125f - k * 0.0625f) / (1 + 3 * k);
    std::string rf64 = "RF64" + std::string("\xFF\xFF\xFF\xFF", 4) + "WAVEds64";
    {
        const std::string data = samples<double>({0.5, -0.25, -1.0, 0.75});
        auto u32 = [&](uint32_t v) { rf64.append(reinterpret_cast<const char*>(&v), 4); };
        auto u64 = [&](uint64_t v) { rf64.append(reinterpret_cast<const char*>(&v), 8); };
        u32(28);
        u64(0);           // the RIFF size, unused here
        u64(data.size()); // the data size
        u64(2);           // the sample count
        u32(0);
        const std::string plain = wav(3, 2, 64, data);
        rf64 += plain.substr(12, plain.size() - 12 - data.size() - 4) + "\xFF\xFF\xFF\xFF" + data;
    }
    struct Case {
        const char* name;
        std::string bytes;
        int channels;
        std::vector<float> stereo;
    };
    const Case cases[] = {
        {"5.1, 16-bit",
         wav(1, 6, 16, samples<int16_t>({16384, -16384, 8192, 32767, 4096, -4096})),
         6,
         {l51, r51}},
        {"7.1, float",
         wav(3, 8, 32,
             samples<float>({0.5f, -0.5f, 0.25f, 1.0f, 0.125f, -0.125f, 0.0625f, -0.0625f})),
         8,
         {l71, r71}},
        {"64-bit float stereo",
         wav(3, 2, 64, samples<double>({0.5, -0.25, -1.0, 0.75})),
         2,
         {0.5f, -0.25f, -1.0f, 0.75f}},
        {"64-bit float RF64", rf64, 2, {0.5f, -0.25f, -1.0f, 0.75f}},
        {"32-bit PCM mono",
         wav(1, 1, 32, samples<int32_t>({1 << 30, -(1 << 30)})),
         1,
         {0.5f, 0.5f, -0.5f, -0.5f}},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = openAudio(put("wide.wav", c.bytes), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_STREQ(source->decoder, "WAV reader") << c.name;
        EXPECT_EQ(source->channels, c.channels) << c.name;
        const std::vector<float> s = readAll(*source, error);
        ASSERT_EQ(s.size(), c.stereo.size()) << c.name;
        for (size_t i = 0; i < s.size(); ++i)
            EXPECT_NEAR(s[i], c.stereo[i], 1e-6) << c.name << " value " << i;
    }
}

TEST_F(AudioFiles, WavChunksAreWalkedByTheirSizesAndACutDataChunkPlaysWhatItHolds) {
    const std::string data = samples<int16_t>({16384, -16384, 8192, -8192});
    struct Case {
        const char* name;
        std::string bytes;
        double declared; // seconds
    };
    const Case cases[] = {
        // 5 bytes of LIST, then the pad byte the format puts after an odd-sized chunk.
        {"odd LIST chunk", wav(1, 2, 16, data, std::string("LIST\x05\0\0\0INFOx\0", 14)),
         2 / 8000.0},
        {"odd JUNK chunk", wav(1, 2, 16, data, std::string("JUNK\x01\0\0\0\x7f\0", 10)),
         2 / 8000.0},
        // The data chunk says 4000 bytes (1000 frames), the file holds 2 frames: a length it
        // cannot hold is not believed.
        {"data past the end", wav(1, 2, 16, data, "", 4000), 0.0},
        // A writer that could not go back to fill in the size: to the end of the file.
        {"streamed data size", wav(1, 2, 16, data, "", 0xFFFFFFFFu), 2 / 8000.0},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = openAudio(put("chunks.wav", c.bytes), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_DOUBLE_EQ(source->expectedSeconds, c.declared) << c.name;
        const std::vector<float> s = readAll(*source, error);
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(s, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f})) << c.name;
    }
}

// The process's address space in use: what a leak takes even where it touches no page.
size_t addressSpace() {
    MEMORYSTATUSEX m = {};
    m.dwLength = sizeof m;
    GlobalMemoryStatusEx(&m);
    return static_cast<size_t>(m.ullTotalVirtual - m.ullAvailVirtual);
}

// The most that the process's private memory or its address space grew over calls to step.
size_t growthOver(int calls, const std::function<void()>& step) {
    const size_t bytes = privateBytes(), space = addressSpace();
    size_t grew = 0;
    for (int i = 0; i < calls; ++i) {
        step();
        grew = std::max({grew, privateBytes() - std::min(bytes, privateBytes()),
                         addressSpace() - std::min(space, addressSpace())});
    }
    return grew;
}

TEST_F(AudioFiles, HostileOggFilesAreRefusedQuicklyInBoundedMemory) {
    struct Case {
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        // Codebooks of 2^24 entries: gigabytes and seconds of sorting, then "corrupt".
        {"huge-codebook.ogg", "out of memory while reading the Ogg setup"},
        // A setup header that fails after taking 16 MiB of scratch memory, which stb_vorbis
        // does not give back.
        {"leaky-setup.ogg", "out of memory while reading the Ogg setup"},
        {"theora.ogg", "has no audio stream"},
    };
    for (const Case& c : cases) {
        std::string error;
        const DWORD t0 = GetTickCount();
        const size_t grew = growthOver(1, [&] { EXPECT_FALSE(openAudio(fixture(c.name), error)); });
        EXPECT_LT(GetTickCount() - t0, 3000u) << c.name;
        EXPECT_LT(grew, 64u << 20) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
    // Named 300 times, as in a playlist: 300 refusals that keep nothing.
    std::string error;
    const size_t grew = growthOver(300, [&] { openAudio(fixture("leaky-setup.ogg"), error); });
    EXPECT_LT(grew, 32u << 20) << "memory kept by failed opens";
}

TEST(Formats, AnOggOfSeveralStreamsPlaysItsVorbisStreamAlone) {
    // The tone's stream, with a page of another stream whose comment header would overflow the
    // decoder's heap between its first and second pages.
    std::string error;
    auto source = openAudio(fixture("serial-bypass.ogg"), error);
    ASSERT_TRUE(source) << error;
    EXPECT_STREQ(source->decoder, "stb_vorbis");
    const std::vector<float> s = readAll(*source, error);
    EXPECT_EQ(error, "");
    ASSERT_NEAR(static_cast<double>(s.size() / 2) / 44100, 1.0, 0.05);
    SpectrumAnalyser analyser;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    analyser.analyse(&s[2 * (22050 - kFftSize / 2)], spectrum, waveform);
    EXPECT_EQ(peakBin(spectrum[0]), 26) << "1 kHz";
}

// Every frame a stream gives, and its error.
long long playThrough(AudioStream& stream) {
    long long f = 0;
    for (; stream.has(f); f += 4096)
        stream.release(f);
    long long total = 0;
    stream.ended(total);
    return total;
}

TEST(Formats, ADamagedTrackPlaysOnOrSaysWhereItEnded) {
    struct Case {
        const char* name;
        double seconds; // at least this much plays
        const char* error;
    };
    // ffmpeg decodes 4.9 s of the MP3 and 5.0 s of the FLAC (of 5 s). NOTE: GStreamer's FLAC
    // reader ends at the damage, and a seek past it lands in it again, so only the MP3 plays on.
    const Case cases[] = {
        {"damaged.mp3", 4.4, ""},
        {"damaged.flac", 2.0, "the track ended at 0:02 of its 0:05: damaged or cut short?"},
        // A header that says 18 days: the length is taken as unknown, and the track simply ends.
        {"lying.flac", 4.9, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = openAudio(fixture(c.name), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        if (std::string(c.name) == "lying.flac") {
            EXPECT_EQ(source->expectedSeconds, 0.0) << c.name;
        }
        const int rate = source->sampleRate;
        AudioStream stream(std::move(source));
        EXPECT_GE(static_cast<double>(playThrough(stream)) / rate, c.seconds) << c.name;
        EXPECT_EQ(stream.error(), c.error) << c.name;
    }
}

TEST(Stream, ATrackThatEndsWellShortOfItsLengthSaysSo) {
    struct Case {
        double declared;
        const char* error;
    };
    const Case cases[] = {
        {125.0, "the track ended at 0:02 of its 2:05: damaged or cut short?"},
        {2.5, ""}, // within a second of it
        {0.0, ""}, // no length declared
    };
    for (const Case& c : cases) {
        auto source = std::make_unique<CountingSource>(2000);
        source->expectedSeconds = c.declared;
        AudioStream stream(std::move(source));
        EXPECT_EQ(playThrough(stream), 2000) << c.declared;
        EXPECT_EQ(stream.error(), c.error) << c.declared;
    }
}

} // namespace
namespace {

// The pages a plain search finds: a page wherever one checks out, else on to the next capture
// pattern. The reader must find these same pages, only faster.
std::vector<std::pair<size_t, size_t>> pagesFoundPlainly(const std::string& b) {
    std::vector<std::pair<size_t, size_t>> found;
    const auto* bytes = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t at = 0; at < b.size();) {
        OggPage page;
        if (parseOggPage(bytes + at, b.size() - at, page)) {
            found.emplace_back(at, page.size);
            at += page.size;
        } else {
            at = std::min(b.find("OggS", at + 1), b.size());
        }
    }
    return found;
}

std::vector<std::pair<size_t, size_t>> pagesRead(OggPages& pages) {
    std::vector<std::pair<size_t, size_t>> found;
    OggPage page;
    while (pages.next(page))
        found.emplace_back(pages.pageStart(), page.size);
    return found;
}

TEST(OggPageSearch, FindsThePagesAPlainSearchFindsInDamagedFiles) {
    const std::string good = readFile(fixture("spanning.ogg"));
    std::mt19937 rng(11);
    for (int round = 0; round < 60; ++round) {
        std::string b = good;
        // Bytes changed, cut out, or filled with page headers, a few places at a time.
        for (int d = 0; d < 4; ++d) {
            const size_t at = rng() % b.size();
            switch (rng() % 3) {
            case 0:
                b[at] = static_cast<char>(rng());
                break;
            case 1:
                b.erase(at, std::min<size_t>(rng() % 3000, b.size() - at));
                break;
            default:
                b.insert(at, fakeHeaders(rng() % 5000));
                break;
            }
        }
        OggPages pages(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        ASSERT_EQ(pagesRead(pages), pagesFoundPlainly(b)) << "round " << round;
        EXPECT_LE(pages.examined(), b.size()) << "round " << round;
    }
}

// Page headers every 7 bytes that each claim 32 KB cost a plain search 4 KB of checksum a byte;
// the reader's checksum passes each byte once, and gives up after 16 MiB with no page.
TEST(OggPageSearch, DamageCostsItsOwnBytesAndIsGivenUpOnAfterABound) {
    std::string page;
    {
        std::vector<unsigned char> out;
        uint32_t sequence = 0;
        writeOggPages(out, 7, sequence, {std::vector<unsigned char>(100, 1)}, true);
        page.assign(out.begin(), out.end());
    }
    struct Case {
        size_t damage;
        bool pageAfter; // found after the damage, or given up on
    };
    for (const Case& c : {Case{1u << 20, true}, Case{17u << 20, false}}) {
        const std::string b = page + fakeHeaders(c.damage) + page + std::string(70000, 'x');
        OggPages pages(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        OggPage found;
        ASSERT_TRUE(pages.next(found));
        EXPECT_EQ(pages.next(found), c.pageAfter) << c.damage;
        if (c.pageAfter) {
            EXPECT_EQ(pages.skipped(), c.damage);
            // Each byte once, and at most a longest page's more to see a claim through.
            EXPECT_LE(pages.examined(), 2 * page.size() + c.damage + 65307);
        } else {
            EXPECT_TRUE(pages.gaveUp()) << c.damage;
            EXPECT_LE(pages.examined(), page.size() + OggPages::kMostDamage + 70000);
        }
        std::printf("%zu bytes of damage: %llu bytes examined\n", c.damage,
                    static_cast<unsigned long long>(pages.examined()));
    }
}

TEST(Opening, AnOpenGivenUpOnIsStoppedAndItsThreadEnds) {
    static std::atomic<DWORD> opener{0};
    const Opened o = openWithin(1, "slow.ogg", [](const std::atomic<bool>& cancelled) {
        opener = GetCurrentThreadId();
        while (!cancelled)
            Sleep(10);
        return Opened::refused("stopped");
    });
    EXPECT_NE(o.error.find("slow.ogg: the decoder did not open it within 1 s"), std::string::npos)
        << o.error;
    ASSERT_NE(opener.load(), 0u) << "the opener never ran";
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, opener);
    EXPECT_TRUE(!thread || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) << "still running";
    if (thread)
        CloseHandle(thread);
}

TEST(Formats, DamagedChainedAndLyingOggFilesPlayWhatTheyHold) {
    const std::string spanning = readFile(fixture("spanning.ogg"));
    // After the headers' two pages and three of audio, 17 MiB with no page.
    size_t fifth = 0;
    for (int i = 0; i < 5; ++i)
        fifth = spanning.find("OggS", fifth + 1);
    struct Case {
        const char* name;
        std::string bytes;       // or the fixture of that name
        double seconds;          // what plays
        double least;            // at least this much
        double declared;         // 0: unknown
        const char* error;       // what reading ends with
        const char* notice = ""; // the line that names what is skipped
    };
    const Case cases[] = {
        {"spanning.ogg", "", 10.0, 10.0, 10.0, ""},
        // A page lost costs the packets it holds and the one the decoder starts afresh on.
        {"spanning-bad-crc.ogg", "", 10.0, 9.0, 10.0, ""},
        {"spanning-not-continued.ogg", "", 10.0, 9.0, 10.0, ""},
        {"empty-pages.ogg", "", 10.0, 10.0, 10.0, ""},
        {"fake-headers.ogg", "", 10.0, 10.0, 10.0, ""},
        {"fake-headers-first.ogg", "", 10.0, 10.0, 10.0, ""},
        {"no page for 17 MiB", spanning.substr(0, fifth) + fakeHeaders(17u << 20), 10.0, 0.0, 0.0,
         "no good Ogg page in 16 MiB after 0:0"},
        // 1 s at 44.1 kHz, then 2 s at 22.05 kHz that come out at 44.1 kHz.
        {"chained.ogg", "", 3.0, 3.0, 3.0, ""},
        {"chained-one-serial.ogg", "", 3.0, 3.0, 3.0, ""},
        // One byte changed in the second part's first page: the page is mended, the part plays.
        {"chained-first-page-flipped.ogg", "", 3.0, 3.0, 3.0, ""},
        {"lying-granule.ogg", "", 1.0, 1.0, 0.0, ""},
        // A part that cannot be played is named, and the parts after it play.
        {"chain-vorbis-opus-vorbis.ogg", "", 3.0, 3.0, 3.0, "",
         "chain-vorbis-opus-vorbis.ogg: its part 2, after 0:01, is skipped: an Ogg Opus stream"},
        // One damaged page in the middle: the length still declared, all but its packets (and
        // the one the decoder starts afresh on) played.
        {"damaged-page.ogg", "", 5.0, 4.0, 5.0, ""},
        // Cut without decoding: the first page's position drops what precedes the cut.
        {"cut.ogg", "", 3.0, 2.95, 3.0, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::string path = c.bytes.empty() ? fixture(c.name) : [&] {
            const std::string dir = makeScratchDir("ogg");
            writeFile(dir + "made.ogg", c.bytes);
            return dir + "made.ogg";
        }();
        auto source = openAudio(path, error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        std::string notices;
        source->notice = [&](const std::string& line) { notices += line + "\n"; };
        EXPECT_STREQ(source->decoder, "stb_vorbis") << c.name;
        EXPECT_NEAR(source->expectedSeconds, c.declared, 0.05) << c.name;
        ASSERT_EQ(source->sampleRate, 44100) << c.name;
        const std::vector<float> s = readAll(*source, error);
        const double seconds = static_cast<double>(s.size() / 2) / 44100;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(error.empty(), !*c.error) << c.name << ": " << error;
        EXPECT_GE(seconds, c.least - 0.05) << c.name;
        EXPECT_LE(seconds, c.seconds + 0.05) << c.name;
        EXPECT_EQ(notices.empty(), !*c.notice) << c.name << ": " << notices;
        EXPECT_NE(notices.find(c.notice), std::string::npos) << c.name << ": " << notices;
        EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), *c.notice ? 1 : 0) << c.name;
        if (std::string(c.name).rfind("chained", 0) != 0 || s.size() < 2 * 44100 * 3 - 2)
            continue;
        // Each part at its own pitch: 1 kHz, then 440 Hz.
        SpectrumAnalyser analyser;
        unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
        for (auto [at, bin] : {std::pair<int, int>{22050, 26}, {2 * 44100, 11}}) {
            analyser.analyse(&s[2 * static_cast<size_t>(at - kFftSize / 2)], spectrum, waveform);
            EXPECT_EQ(peakBin(spectrum[0]), bin) << c.name << " at frame " << at;
            EXPECT_GT(spectrum[0][bin], 100) << c.name << " at frame " << at;
        }
    }
}

TEST_F(AudioFiles, LengthsAFileCannotHoldAreUnknown) {
    const std::string data = samples<int16_t>({16384, -16384, 8192, -8192});
    // An RF64 whose size chunk says its data is 2^60 bytes.
    std::string rf64 = "RF64" + std::string("\xFF\xFF\xFF\xFF", 4) + "WAVEds64";
    {
        auto u32 = [&](uint32_t v) { rf64.append(reinterpret_cast<const char*>(&v), 4); };
        auto u64 = [&](uint64_t v) { rf64.append(reinterpret_cast<const char*>(&v), 8); };
        u32(28);
        u64(0);
        u64(1ull << 60);
        u64(1ull << 58);
        u32(0);
        const std::string plain = wav(1, 2, 16, data);
        rf64 += plain.substr(12, plain.size() - 12 - data.size() - 4) + "\xFF\xFF\xFF\xFF" + data;
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"WAV of 4 GiB", wav(1, 2, 16, data, "", 0xFFFFFFF0u)},
        {"RF64 of 2^60 bytes", rf64},
        {"Ogg whose last granule is 2^62", readFile(fixture("lying-granule.ogg"))},
    };
    for (const Case& c : cases) {
        std::string error;
        auto source = openAudio(put("lying.bin", c.bytes), error);
        ASSERT_TRUE(source) << c.name << ": " << error;
        EXPECT_EQ(source->expectedSeconds, 0.0) << c.name;
    }
}

} // namespace
