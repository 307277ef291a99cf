// Ogg Vorbis through stb_vorbis, from the file mapped into memory, after a check of its headers.
#include "audio/audio_source.h"

#include "system/text.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#define STB_VORBIS_NO_STDIO
#include <stb_vorbis.h>

namespace {

uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

class VorbisSource : public AudioSource {
public:
    VorbisSource(HANDLE file, HANDLE mapping, const unsigned char* view, stb_vorbis* v)
        : file_(file), mapping_(mapping), view_(view), vorbis_(v) {}
    ~VorbisSource() override {
        stb_vorbis_close(vorbis_);
        vorbis_ = nullptr;
        UnmapViewOfFile(view_);
        view_ = nullptr;
        CloseHandle(mapping_);
        mapping_ = nullptr;
        CloseHandle(file_);
        file_ = nullptr;
    }

    size_t read(float* out, size_t frames, std::string&) override {
        const int keep = channels >= 2 ? 2 : 1;
        const int n = stb_vorbis_get_samples_float_interleaved(
            vorbis_, keep, out, static_cast<int>(std::min<size_t>(frames, INT_MAX / 2) * keep));
        if (n > 0 && keep == 1)
            for (int i = n - 1; i >= 0; --i)
                out[2 * i] = out[2 * i + 1] = out[i];
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

private:
    HANDLE file_;
    HANDLE mapping_;
    const unsigned char* view_;
    stb_vorbis* vorbis_;
};

} // namespace

bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error) {
    // The first two packets of the first logical stream, put together from its pages' segments.
    std::vector<unsigned char> packets[2];
    int packet = 0;
    bool haveSerial = false;
    uint32_t serial = 0;
    for (size_t pos = 0; packet < 2;) {
        if (size - pos < 27 || std::memcmp(bytes + pos, "OggS", 4) != 0) {
            error = "its Ogg headers are cut short or damaged";
            return false;
        }
        const size_t segments = bytes[pos + 26];
        const size_t header = 27 + segments;
        if (size - pos < header) {
            error = "its Ogg headers are cut short or damaged";
            return false;
        }
        const uint32_t pageSerial = le32(bytes + pos + 14);
        if (!haveSerial) {
            serial = pageSerial;
            haveSerial = true;
        }
        size_t body = pos + header;
        for (size_t s = 0; s < segments && packet < 2; ++s) {
            const size_t lace = bytes[pos + 27 + s];
            if (size - body < lace) {
                error = "its Ogg headers are cut short or damaged";
                return false;
            }
            if (pageSerial == serial) {
                packets[packet].insert(packets[packet].end(), bytes + body, bytes + body + lace);
                if (lace < 255)
                    ++packet;
            }
            body += lace;
        }
        size_t pageBytes = header;
        for (size_t s = 0; s < segments; ++s)
            pageBytes += bytes[pos + 27 + s];
        if (pageBytes > size - pos) {
            error = "its Ogg headers are cut short or damaged";
            return false;
        }
        pos += pageBytes;
    }
    const std::vector<unsigned char>& id = packets[0];
    if (id.size() < 30 || id[0] != 1 || std::memcmp(id.data() + 1, "vorbis", 6) != 0) {
        error = "not an Ogg Vorbis stream";
        return false;
    }
    const std::vector<unsigned char>& c = packets[1];
    if (c.size() < 7 || c[0] != 3 || std::memcmp(c.data() + 1, "vorbis", 6) != 0) {
        error = "its Vorbis comment header is missing";
        return false;
    }
    // Every length must fit in what is left of the packet, in 64 bits so that none wraps round.
    uint64_t at = 7;
    auto take = [&](uint64_t n) {
        if (n > c.size() - at)
            return false;
        at += n;
        return true;
    };
    auto length = [&](uint64_t& v) {
        if (!take(4))
            return false;
        v = le32(c.data() + at - 4);
        return true;
    };
    uint64_t vendor = 0, count = 0;
    bool sound = length(vendor) && take(vendor) && length(count) && count <= (c.size() - at) / 4;
    for (uint64_t i = 0; sound && i < count; ++i) {
        uint64_t n = 0;
        sound = length(n) && take(n);
    }
    if (!sound) {
        error = "its Vorbis comment header is corrupt (a length or count larger than the header)";
        return false;
    }
    return true;
}

std::unique_ptr<AudioSource> openVorbis(const std::string& path, std::string& error) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path;
        return nullptr;
    }
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    if (size.QuadPart <= 0 || size.QuadPart > INT_MAX) {
        CloseHandle(file);
        error = path + ": " + (size.QuadPart <= 0 ? "empty" : "too large for the Ogg decoder");
        return nullptr;
    }
    // Mapped, not read: a long file costs address space but no private memory.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const auto* view =
        mapping ? static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                : nullptr;
    auto release = [&] {
        if (view)
            UnmapViewOfFile(view);
        if (mapping)
            CloseHandle(mapping);
        CloseHandle(file);
    };
    if (!view) {
        release();
        error = "cannot read " + path;
        return nullptr;
    }
    const int length = static_cast<int>(size.QuadPart);
    std::string why;
    if (!checkVorbisHeaders(view, static_cast<size_t>(length), why)) {
        release();
        error = path + ": " + why;
        return nullptr;
    }
    int status = 0;
    stb_vorbis* v = stb_vorbis_open_memory(view, length, &status, nullptr);
    if (!v) {
        release();
        error =
            path + ": corrupt Ogg Vorbis file (stb_vorbis error " + std::to_string(status) + ")";
        return nullptr;
    }
    const stb_vorbis_info info = stb_vorbis_get_info(v);
    if (info.channels < 1 || info.sample_rate < 1000 || info.sample_rate > 768000) {
        stb_vorbis_close(v);
        release();
        error = path + ": unsupported Ogg Vorbis layout";
        return nullptr;
    }
    auto source = std::make_unique<VorbisSource>(file, mapping, view, v);
    source->sampleRate = static_cast<int>(info.sample_rate);
    source->channels = info.channels;
    source->expectedSeconds =
        static_cast<double>(stb_vorbis_stream_length_in_samples(v)) / info.sample_rate;
    source->decoder = "stb_vorbis";
    return source;
}
