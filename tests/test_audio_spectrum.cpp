// Catches audio decoded to wrong samples and spectrum bytes that do not follow pitch and loudness.
#include "audio.h"
#include "files.h"
#include "spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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
        int peak = 0;
        for (int i = 0; i < kVisBins; ++i)
            if (s[i] > s[peak])
                peak = i;
        EXPECT_LE(std::abs(peak - bin), 1) << hz << " Hz";
        EXPECT_GT(s[peak], 200) << hz << " Hz";
        EXPECT_GT(s[bin - 1] + s[bin + 1], 100) << hz << " Hz: neighbours";
        for (int i = 0; i < kVisBins; ++i)
            if (std::abs(i - bin) > 12)
                ASSERT_LT(s[i], 8) << hz << " Hz, bin " << i;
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

TEST(Spectrum, AnalyseFillsBothChannelsAndTheWaveform) {
    Audio audio;
    audio.sampleRate = 44100;
    audio.channels = 2;
    for (float v : tone(1000.0, 0.8f, 8192)) {
        audio.samples.push_back(v);
        audio.samples.push_back(0.0f); // right channel silent
    }
    SpectrumAnalyser a;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    a.analyse(audio, 4096, spectrum, waveform);
    EXPECT_GT(spectrum[0][26], 200);
    for (int i = 0; i < kVisBins; ++i) {
        ASSERT_EQ(spectrum[1][i], 0) << i;
        ASSERT_EQ(waveform[1][i], 0) << i;
    }
    const int newest = static_cast<signed char>(waveform[0][kVisBins - 1]);
    EXPECT_EQ(newest, std::lround(audio.at(4095, 0) * 127.0f));
}

// A WAV file in memory.
std::vector<unsigned char> wav(uint16_t format, uint16_t channels, uint16_t bits,
                               const std::vector<unsigned char>& data) {
    std::vector<unsigned char> b;
    auto put = [&](const void* p, size_t n) {
        b.insert(b.end(), static_cast<const unsigned char*>(p),
                 static_cast<const unsigned char*>(p) + n);
    };
    auto u32 = [&](uint32_t v) { put(&v, 4); };
    auto u16 = [&](uint16_t v) { put(&v, 2); };
    put("RIFF", 4);
    u32(static_cast<uint32_t>(36 + data.size()));
    put("WAVEfmt ", 8);
    u32(16);
    u16(format);
    u16(channels);
    u32(8000);
    u32(8000u * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    put("data", 4);
    u32(static_cast<uint32_t>(data.size()));
    put(data.data(), data.size());
    return b;
}

TEST(AudioDecoding, EveryWavEncodingGivesTheSameSamples) {
    // Samples 0, 0.5, -0.5, -1 in each encoding (8-bit is unsigned, offset by 128).
    const float f[4] = {0.0f, 0.5f, -0.5f, -1.0f};
    std::vector<unsigned char> asFloat(16);
    std::memcpy(asFloat.data(), f, 16);
    struct Case {
        const char* name;
        uint16_t format, channels, bits;
        std::vector<unsigned char> data;
    };
    const Case cases[] = {
        {"8-bit mono", 1, 1, 8, {128, 192, 64, 0}},
        {"16-bit stereo", 1, 2, 16, {0, 0, 0, 0x40, 0, 0xC0, 0, 0x80}},
        {"24-bit mono", 1, 1, 24, {0, 0, 0, 0, 0, 0x40, 0, 0, 0xC0, 0, 0, 0x80}},
        {"float stereo", 3, 2, 32, asFloat},
    };
    for (const Case& c : cases) {
        Audio a;
        std::string error;
        ASSERT_TRUE(decodeAudio(wav(c.format, c.channels, c.bits, c.data), a, error))
            << c.name << ": " << error;
        EXPECT_EQ(a.sampleRate, 8000) << c.name;
        EXPECT_EQ(a.channels, c.channels) << c.name;
        ASSERT_EQ(a.samples.size(), 4u) << c.name;
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(a.samples[i], f[i]) << c.name << " sample " << i;
    }
}

TEST(AudioDecoding, BrokenFilesAreRefusedWithAReason) {
    std::vector<unsigned char> noData = wav(1, 1, 16, {});
    noData.resize(36); // cut before the data chunk
    std::vector<unsigned char> hugeChunk = {'R',  'I',  'F',  'F',  0,   0,   0,   0,
                                            'W',  'A',  'V',  'E',  'J', 'U', 'N', 'K',
                                            0xF8, 0xFF, 0xFF, 0xFF, 0,   0};
    std::vector<unsigned char> shortFmt = wav(1, 1, 16, {0, 0});
    shortFmt[16] = 8; // a format chunk of 8 bytes
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "neither a WAV nor an Ogg Vorbis file"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "neither a WAV nor an Ogg Vorbis file"},
        {"RIFF but not WAVE",
         {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
         "not a WAV file"},
        {"no data chunk", noData, "no format or no data chunk"},
        {"chunk size near 4 GiB", hugeChunk, "no format or no data chunk"},
        {"short format chunk", shortFmt, "too short"},
        {"12-bit", wav(1, 1, 12, {0, 0}), "unsupported WAV encoding"},
        {"3 channels", wav(1, 3, 16, {0, 0, 0, 0, 0, 0}), "unsupported WAV layout"},
        {"Ogg garbage", {'O', 'g', 'g', 'S', 1, 2, 3, 4, 5, 6, 7, 8}, "corrupt Ogg Vorbis"},
    };
    for (const Case& c : cases) {
        Audio a;
        std::string error;
        EXPECT_FALSE(decodeAudio(c.bytes, a, error)) << c.name;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

TEST(AudioDecoding, OggVorbisToneDecodesAndShowsItsPitch) {
    Audio a;
    std::string error;
    ASSERT_TRUE(loadAudioFile(exeDir() + "tone.ogg", a, error)) << error;
    EXPECT_EQ(a.sampleRate, 44100);
    EXPECT_EQ(a.channels, 1);
    EXPECT_NEAR(a.seconds(), 1.0, 0.05);
    SpectrumAnalyser analyser;
    unsigned char spectrum[2][kVisBins], waveform[2][kVisBins];
    analyser.analyse(a, 22050, spectrum, waveform);
    int peak = 0;
    for (int i = 0; i < kVisBins; ++i)
        if (spectrum[0][i] > spectrum[0][peak])
            peak = i;
    EXPECT_EQ(peak, 26) << "1 kHz";
    EXPECT_EQ(std::memcmp(spectrum[0], spectrum[1], kVisBins), 0) << "mono feeds both channels";
}

} // namespace
