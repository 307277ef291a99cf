// The project's own WAV reader: PCM 8, 16 and 24 bit and 32-bit float, read as it plays.
#include "audio/audio_source.h"

#include "system/text.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

class WavSource : public AudioSource {
public:
    WavSource(HANDLE file, uint16_t format, uint16_t bits, uint64_t dataFrames)
        : file_(file), float_(format == kFloat), bytesPer_(bits / 8u), left_(dataFrames) {}
    ~WavSource() override {
        CloseHandle(file_);
    }

    size_t read(float* out, size_t frames, std::string& error) override {
        const size_t frameBytes = bytesPer_ * static_cast<size_t>(channels);
        if (frames > left_)
            frames = static_cast<size_t>(left_);
        raw_.resize(frames * frameBytes);
        DWORD got = 0;
        if (frames &&
            !ReadFile(file_, raw_.data(), static_cast<DWORD>(raw_.size()), &got, nullptr)) {
            error = "reading the WAV data failed";
            left_ = 0;
            return 0;
        }
        const size_t n = got / frameBytes;
        left_ = n < frames ? 0 : left_ - n; // a file shorter than its header says plays what it has
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c)
                out[2 * i + c] = sample(&raw_[i * frameBytes + (c < channels ? c : 0) * bytesPer_]);
        return n;
    }

private:
    float sample(const unsigned char* p) const {
        if (float_) {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        switch (bytesPer_) {
        case 1:
            return (p[0] - 128) / 128.0f;
        case 2:
            return static_cast<int16_t>(le16(p)) / 32768.0f;
        default: {
            const int32_t s = static_cast<int32_t>((p[0] << 8) | (p[1] << 16) |
                                                   (static_cast<uint32_t>(p[2]) << 24)) >>
                              8;
            return static_cast<float>(s) / 8388608.0f;
        }
        }
    }

    HANDLE file_;
    bool float_;
    size_t bytesPer_;
    uint64_t left_;
    std::vector<unsigned char> raw_;
};

} // namespace

std::unique_ptr<AudioSource> openWav(const std::string& path, std::string& error,
                                     bool* unsupported) {
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path;
        return nullptr;
    }
    auto fail = [&](const std::string& why) {
        CloseHandle(f);
        error = path + ": " + why;
        return nullptr;
    };
    LARGE_INTEGER fileSize = {};
    GetFileSizeEx(f, &fileSize);
    const uint64_t size = static_cast<uint64_t>(fileSize.QuadPart);
    auto readAt = [&](uint64_t at, unsigned char* into, DWORD n) {
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(at);
        DWORD got = 0;
        return SetFilePointerEx(f, pos, nullptr, FILE_BEGIN) &&
               ReadFile(f, into, n, &got, nullptr) && got == n;
    };
    unsigned char head[12];
    if (!readAt(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t dataAt = 0, dataSize = 0;
    // In 64 bits: a corrupt size near 4 GiB must end the walk, not wrap it round.
    for (uint64_t pos = 12; pos + 8 <= size;) {
        unsigned char chunk[8];
        if (!readAt(pos, chunk, 8))
            break;
        const uint32_t chunkSize = le32(chunk + 4);
        const uint64_t avail = size - (pos + 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char body[26] = {};
            if (chunkSize < 16 || avail < 16)
                return fail("WAV format chunk is too short");
            const DWORD n = chunkSize >= 26 && avail >= 26 ? 26 : 16;
            if (!readAt(pos + 8, body, n))
                return fail("WAV format chunk is too short");
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == kExtensible && n == 26)
                format = le16(body + 24); // the sub-format's first two bytes
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            dataAt = pos + 8;
            dataSize = chunkSize < avail ? chunkSize : avail; // a truncated file plays what it has
        }
        if (format && dataAt)
            break;
        pos += 8ull + chunkSize + (chunkSize & 1);
    }
    if (!format || !dataAt)
        return fail("WAV file has no format or no data chunk");
    const bool pcm = format == kPcm && (bits == 8 || bits == 16 || bits == 24);
    const bool flt = format == kFloat && bits == 32;
    if (unsupported)
        *unsupported = !pcm && !flt;
    if (!pcm && !flt)
        return fail("unsupported WAV encoding (format " + std::to_string(format) + ", " +
                    std::to_string(bits) + " bit)");
    if (channels < 1 || channels > 2 || rate < 1000 || rate > 384000)
        return fail("unsupported WAV layout (" + std::to_string(channels) + " channels, " +
                    std::to_string(rate) + " Hz)");
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(dataAt);
    SetFilePointerEx(f, start, nullptr, FILE_BEGIN);
    const uint64_t frames = dataSize / (bits / 8u) / channels;
    auto source = std::make_unique<WavSource>(f, format, bits, frames);
    source->sampleRate = static_cast<int>(rate);
    source->channels = channels;
    source->expectedSeconds = static_cast<double>(frames) / rate;
    source->decoder = "WAV reader";
    return source;
}
