// WAV parsing and Ogg Vorbis decoding into float samples.
#include "audio.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STB_VORBIS_HEADER_ONLY
#define STB_VORBIS_NO_STDIO
#include <stb_vorbis.h>

namespace {

// Needs four readable bytes at p. The top byte is cast before its shift because p[3] << 24 as an
// int would overflow from 0x80 up. The bytes 24 08 00 00 give 0x24 + 0x800 = 2084.
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

// Walks the chunks first, noting the format and where the data lies, and converts only afterwards,
// so the two chunks may come in either order. If one is repeated, the last wins. Nothing is
// written to out until every check has passed.
bool decodeWav(const std::vector<unsigned char>& b, Audio& out, std::string& error) {
    if (b.size() < 12 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = le32(&b[pos + 4]);
        const unsigned char* body = &b[pos + 8];
        const size_t avail = b.size() - (pos + 8);
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            if (size < 16 || avail < 16) {
                error = "WAV format chunk is too short";
                return false;
            }
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            if (format == kExtensible && size >= 26 && avail >= 26)
                format = le16(body + 24); // the sub-format's first two bytes
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            data = body;
            dataSize = size < avail ? size : avail; // a truncated file plays what it has
        }
        // In 64 bits: a corrupt size near 4 GiB must end the walk, not wrap it round.
        const uint64_t next = pos + 8ull + size + (size & 1);
        // An odd-sized chunk is followed by a pad byte: a 5-byte body moves pos on by 8 + 5 + 1 =
        // 14. A data chunk cut short ends the walk here too, with its place already noted.
        if (next > b.size())
            break;
        pos = static_cast<size_t>(next);
    }
    if (!format || !data) {
        error = "WAV file has no format or no data chunk";
        return false;
    }
    const bool pcm = format == kPcm && (bits == 8 || bits == 16 || bits == 24);
    const bool flt = format == kFloat && bits == 32;
    if (!pcm && !flt) {
        error = "unsupported WAV encoding (format " + std::to_string(format) + ", " +
                std::to_string(bits) + " bit)";
        return false;
    }
    if (channels < 1 || channels > 2 || rate < 1000 || rate > 384000) {
        error = "unsupported WAV layout (" + std::to_string(channels) + " channels, " +
                std::to_string(rate) + " Hz)";
        return false;
    }
    const size_t bytesPer = bits / 8;
    // Keeps whole frames only: 11 bytes of 16-bit stereo are 5 samples, so 2 frames, so a count of
    // 4.
    const size_t count = dataSize / bytesPer / channels * channels;
    out.sampleRate = static_cast<int>(rate);
    out.channels = channels;
    out.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + i * bytesPer;
        float v;
        if (flt) {
            // Copied, not cast, since p need not be aligned for a float.
            std::memcpy(&v, p, 4);
        } else if (bits == 8) {
            // 8-bit WAV is unsigned around 128: 0 gives -1 and 255 gives 127/128.
            v = (p[0] - 128) / 128.0f;
        } else if (bits == 16) {
            v = static_cast<int16_t>(le16(p)) / 32768.0f;
        } else {
            // The three bytes go to the top of the word, so that the shift back down carries the
            // sign: 00 00 80 becomes 0x80000000, then -8388608, which is -1.0.
            const int32_t s = static_cast<int32_t>((p[0] << 8) | (p[1] << 16) |
                                                   (static_cast<uint32_t>(p[2]) << 24)) >>
                              8;
            v = static_cast<float>(s) / 8388608.0f;
        }
        out.samples[i] = v;
    }
    return true;
}

bool decodeVorbis(const std::vector<unsigned char>& b, Audio& out, std::string& error) {
    int channels = 0, rate = 0;
    short* pcm = nullptr;
    // The result counts frames, not single samples. stb_vorbis allocates pcm with malloc, so both
    // ways out of this function free it.
    const int frames =
        stb_vorbis_decode_memory(b.data(), static_cast<int>(b.size()), &channels, &rate, &pcm);
    if (frames < 0 || !pcm || channels < 1) {
        std::free(pcm);
        error = "corrupt Ogg Vorbis file";
        return false;
    }
    // Channels beyond the second are dropped, not mixed, but the source is still stepped by its
    // own count: with 6 channels, the right sample of frame 10 goes from pcm[61] to samples[21].
    const int keep = channels >= 2 ? 2 : 1;
    out.sampleRate = rate;
    out.channels = keep;
    out.samples.resize(static_cast<size_t>(frames) * keep);
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i)
        for (int c = 0; c < keep; ++c)
            out.samples[i * keep + c] = pcm[i * channels + c] / 32768.0f;
    std::free(pcm);
    return true;
}

} // namespace

// The first four bytes choose the decoder. out is reset beforehand, so a failure never leaves an
// earlier file's audio in it.
bool decodeAudio(const std::vector<unsigned char>& bytes, Audio& out, std::string& error) {
    out = Audio{};
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "RIFF", 4) == 0)
        return decodeWav(bytes, out, error);
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "OggS", 4) == 0)
        return decodeVorbis(bytes, out, error);
    error = "neither a WAV nor an Ogg Vorbis file";
    return false;
}

bool loadAudioFile(const std::string& path, Audio& out, std::string& error) {
    // Binary mode matters on Windows, where text mode would alter line-end bytes.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    if (!decodeAudio(bytes, out, error)) {
        // decodeAudio sees only bytes, so the path is added here.
        error = path + ": " + error;
        return false;
    }
    return true;
}
