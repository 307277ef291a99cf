// The project's own WAV reader (RIFF and RF64): PCM of 8 to 32 bits and 32- and 64-bit float, of
// up to 8 channels mixed down to stereo, read as it plays.
#include "audio/wav_source.h"
#include "audio/little_endian.h"

#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
constexpr int kMostChannels = 8;

// Owns the file handle and plays straight on from wherever it stands, so openWav must leave it on
// the first data byte and set channels before the first read. left_ counts down the whole frames
// still to come and is what ends the sound. raw_ keeps its room from one read to the next.
class WavSource : public AudioSource {
public:
    WavSource(HANDLE file, uint16_t format, uint16_t bits, uint64_t dataFrames)
        : file_(file), float_(format == kFloat), bytesPer_(bits / 8u), left_(dataFrames) {}
    ~WavSource() override {
        CloseHandle(file_);
        file_ = nullptr;
    }

    // Writes stereo pairs, so out needs room for 2 * frames floats. End can come together with the
    // last frames, so r.frames counts even then.
    ReadResult read(float* out, size_t frames, std::string& error) override {
        ReadResult r;
        const size_t frameBytes = bytesPer_ * static_cast<size_t>(channels);
        // Chunks can follow the sound data in the file; without this limit their bytes would be
        // played as samples.
        if (frames > left_)
            frames = static_cast<size_t>(left_);
        if (frames == 0) {
            r.status = Decoded::End;
            return r;
        }
        raw_.resize(frames * frameBytes);
        DWORD got = 0;
        if (!ReadFile(file_, raw_.data(), static_cast<DWORD>(raw_.size()), &got, nullptr)) {
            error = lastError("reading the WAV data");
            // With nothing left, a later call answers End instead of trying the file again.
            left_ = 0;
            r.status = Decoded::Failed;
            return r;
        }
        // Only whole frames count: in 16-bit stereo (4 bytes a frame) 4098 bytes give 1024 frames,
        // and the last 2 bytes are dropped.
        const size_t n = got / frameBytes;
        left_ = n < frames ? 0 : left_ - n; // a file shorter than its header says plays what it has
        // openWav refuses more than kMostChannels channels, which keeps the loop below inside this
        // array.
        float in[kMostChannels];
        for (size_t i = 0; i < n; ++i) {
            const unsigned char* f = &raw_[i * frameBytes];
            for (int c = 0; c < channels; ++c)
                in[c] = sample(f + static_cast<size_t>(c) * bytesPer_);
            downmix(in, channels, out + 2 * i);
        }
        r.frames = n;
        if (left_ == 0)
            r.status = Decoded::End;
        return r;
    }

private:
    // Turns one little-endian sample into a float. PCM is divided by its full negative range, so
    // it runs from -1 to 1; stored floats are not clamped and may go beyond that.
    float sample(const unsigned char* p) const {
        if (float_ && bytesPer_ == 8) {
            double v;
            // Copied rather than read through a cast pointer, which would break the aliasing and
            // alignment rules.
            std::memcpy(&v, p, 8);
            return static_cast<float>(v);
        }
        if (float_) {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        switch (bytesPer_) {
        case 1:
            // 8-bit WAV samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255
            // gives about 0.992.
            return (p[0] - 128) / 128.0f;
        case 2:
            // The cast to a signed type brings the sign back: 0x8000 becomes -32768, which gives
            // -1.
            return static_cast<int16_t>(le16(p)) / 32768.0f;
        case 3: {
            // The three bytes go into the top of a 32-bit word, so that the sample's sign bit
            // becomes the word's, and the shift back down extends it: FF FF FF becomes 0xFFFFFF00,
            // which is -256, then -1.
            const int32_t s = static_cast<int32_t>((p[0] << 8) | (p[1] << 16) |
                                                   (static_cast<uint32_t>(p[2]) << 24)) >>
                              8;
            return static_cast<float>(s) / 8388608.0f;
        }
        default:
            // Divided as a double, since a float cannot hold every 32-bit integer; the value is
            // rounded just once, at the end. For PCM only 4-byte samples get here, as openWav
            // admits no other depth.
            return static_cast<float>(static_cast<int32_t>(le32(p)) / 2147483648.0);
        }
    }

    HANDLE file_;
    bool float_;
    size_t bytesPer_;
    uint64_t left_;
    std::vector<unsigned char> raw_;
};

// The pointer returned points into text, so it holds only while text lives and is not changed.
const char* sampleFormat(uint16_t format, uint16_t bits, std::string& text) {
    text = (format == kFloat ? std::to_string(bits) + "-bit float"
            : format == kPcm
                ? std::to_string(bits) + "-bit PCM"
                : "format " + std::to_string(format) + ", " + std::to_string(bits) + " bit");
    return text.c_str();
}

} // namespace

// Checks the header, walks the chunks until both format and data are known, judges the encoding
// and layout, then hands the handle to a WavSource. Up to that point each refusal must go through
// fail, which closes the handle; afterwards the source closes it.
Opened openWav(const std::string& path) {
    HANDLE f =
        CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return Opened::refused(lastError("cannot open " + path));
    auto fail = [&](const std::string& why, OpenStatus status = OpenStatus::Refused) {
        CloseHandle(f);
        Opened o = Opened::refused(path + ": " + why);
        o.status = status;
        return o;
    };
    LARGE_INTEGER fileSize = {};
    GetFileSizeEx(f, &fileSize);
    const uint64_t size = static_cast<uint64_t>(fileSize.QuadPart);
    // Reads at an absolute offset and counts a short read as a failure. It moves the file
    // position, so the position must be set anew before the source starts to read.
    auto readAt = [&](uint64_t at, unsigned char* into, DWORD n) {
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(at);
        DWORD got = 0;
        return SetFilePointerEx(f, pos, nullptr, FILE_BEGIN) &&
               ReadFile(f, into, n, &got, nullptr) && got == n;
    };
    unsigned char head[12];
    if (!readAt(0, head, 12) ||
        (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t dataAt = 0, dataSize = 0, declared = 0, ds64Data = 0;
    // In 64 bits: a corrupt size near 4 GiB must end the walk, not wrap it round. Every chunk of
    // odd size is followed by a pad byte.
    for (uint64_t pos = 12; pos + 8 <= size;) {
        unsigned char chunk[8];
        if (!readAt(pos, chunk, 8))
            break;
        const uint32_t chunkSize = le32(chunk + 4);
        // Cannot wrap below zero, since the loop runs only while the chunk's 8-byte header fits in
        // the file.
        const uint64_t avail = size - (pos + 8);
        if (std::memcmp(chunk, "ds64", 4) == 0 && rf64) {
            unsigned char body[16];
            if (chunkSize < 16 || !readAt(pos + 8, body, 16))
                return fail("RF64 size chunk is too short");
            // The second 8 bytes hold the data size. It is used only if this chunk comes before
            // the data chunk; otherwise ds64Data is still 0 there and the data runs to the end of
            // the file.
            ds64Data = le64(body + 8);
        } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char body[26] = {};
            if (chunkSize < 16 || avail < 16)
                return fail("WAV format chunk is too short");
            // An extensible format keeps its real encoding at offset 24, so 26 bytes are needed to
            // reach it. If they are not there, the basic 16 are read, format stays kExtensible and
            // the file is passed to another decoder below.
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
            // RF64 keeps the real size in its ds64 chunk; a streamed WAV whose writer could not
            // go back says 0 or 0xFFFFFFFF: to the end of the file.
            declared = rf64 && chunkSize == 0xFFFFFFFFu ? ds64Data : chunkSize;
            // For a data chunk at 36 in a file of 1044 bytes avail is 1044 - 44 = 1000, so a
            // declared size of 0 becomes 1000.
            if (declared == 0 || (!rf64 && declared == 0xFFFFFFFFu))
                declared = avail;
            dataSize = declared < avail ? declared : avail; // a cut-short file plays what it has
        }
        // The two chunks may come in either order; the walk goes on past the data only while the
        // format is missing.
        if (format && dataAt)
            break;
        pos += 8ull + chunkSize + (chunkSize & 1);
    }
    if (!format || !dataAt)
        return fail("WAV file has no format or no data chunk");
    // These are the depths WavSource::sample can convert; one added here needs a case there too.
    const bool pcm = format == kPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == kFloat && (bits == 32 || bits == 64);
    std::string text;
    if (!pcm && !flt)
        return fail(std::string("unsupported WAV encoding (") + sampleFormat(format, bits, text) +
                        ")",
                    OpenStatus::OtherDecoder);
    // Refusing zero channels also keeps frameBytes below from being zero, by which the data size
    // is divided.
    if (channels < 1 || channels > kMostChannels || rate < 1000 || rate > 384000)
        return fail("unsupported WAV layout (" + std::to_string(channels) + " channels, " +
                    std::to_string(rate) + " Hz)");
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(dataAt);
    // The walk left the position just after the last header or body it read, while WavSource reads
    // on from the current one.
    SetFilePointerEx(f, start, nullptr, FILE_BEGIN);
    const uint64_t frameBytes = static_cast<uint64_t>(bits / 8u) * channels;
    // The division drops a cut-off last frame: 1003 bytes at 4 bytes a frame are 250 frames.
    auto source = std::make_unique<WavSource>(f, format, bits, dataSize / frameBytes);
    source->sampleRate = static_cast<int>(rate);
    source->channels = channels;
    // A WAV's sizes are exact, so a data size the file cannot hold (a tiny file that says 4 GiB,
    // an RF64 that says years) is not believed: the length is unknown, and what the file holds
    // plays.
    source->expectedSeconds =
        declared == dataSize ? static_cast<double>(declared / frameBytes) / rate : 0.0;
    source->decoder = "WAV reader";
    Opened opened;
    opened.status = OpenStatus::Opened;
    opened.source = std::move(source);
    return opened;
}
