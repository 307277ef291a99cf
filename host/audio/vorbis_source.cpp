// Ogg Vorbis through stb_vorbis: the file mapped into memory, only the pages of its Vorbis stream
// handed on, its comment header checked and left out, and the decoder in an arena of fixed size.
#include "audio/audio_source.h"
#include "audio/little_endian.h"
#include "audio/ogg_pages.h"

#include "system/errors.h"
#include "system/path.h"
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

// stb_vorbis's whole memory: its set-up (codebooks, floors, residues, the decoded window) and
// its scratch space. Measured: about 175 KiB for libvorbis's stereo at 44.1 kHz (the fixtures),
// 215 KiB for stereo at 96 kHz and 755 KiB for 5.1 at its highest quality; this is 5 times that.
constexpr int kArenaBytes = 4 << 20;
// A Vorbis packet is a few KiB; one that does not end within this much is damage.
constexpr size_t kLongestPacket = 1 << 20;
// The comment header is checked and dropped; cover art can make it large, but not this large.
constexpr size_t kLongestComment = 64u << 20;
constexpr int kOpenSeconds = 10;

bool startsWith(const unsigned char* p, size_t size, const char* what, size_t n) {
    return size >= n && std::memcmp(p, what, n) == 0;
}

// The three header packets of an Ogg file's Vorbis stream, and where its audio pages begin.
struct VorbisHeaders {
    uint32_t serial = 0;
    std::vector<unsigned char> packets[3]; // identification, comment, setup
    size_t audioAt = 0;                    // offset of the page after the setup header's
};

// Finds the Ogg's Vorbis stream and reads its headers. Refused or OtherDecoder (the status)
// with the reason when it has none that vishost can play.
OpenStatus findVorbis(const unsigned char* bytes, size_t size, VorbisHeaders& h,
                      std::string& error) {
    const std::string damaged = "its Ogg headers are cut short or damaged";
    // Every stream's first page comes before any other page: the streams are named there.
    OggPages pages(bytes, size);
    OggPage page;
    bool found = false, any = false;
    const char* sound = nullptr; // a sound codec other than Vorbis
    const char* other = nullptr;
    for (int n = 0; n < 256 && pages.next(page) && (page.flags & OggPage::kFirst); ++n) {
        any = true;
        const unsigned char* b = page.body;
        const size_t s = page.bodySize;
        if (!found && startsWith(b, s, "\x01vorbis", 7)) {
            h.serial = page.serial;
            found = true;
        } else if (startsWith(b, s, "OpusHead", 8)) {
            sound = "Opus";
        } else if (startsWith(b, s,
                              "\x7f"
                              "FLAC",
                              5)) {
            sound = "FLAC";
        } else if (startsWith(b, s, "Speex   ", 8)) {
            sound = "Speex";
        } else if (startsWith(b, s, "\x80theora", 7)) {
            other = "Theora video";
        } else if (!other) {
            other = "a stream of no sound codec vishost knows";
        }
    }
    if (!any) {
        error = damaged;
        return OpenStatus::Refused;
    }
    if (!found && sound) {
        error = std::string("an Ogg ") + sound + " stream, not Vorbis";
        return OpenStatus::OtherDecoder;
    }
    if (!found) {
        error = std::string("has no audio stream (it holds ") + (other ? other : "no stream") + ")";
        return OpenStatus::Refused;
    }
    // The stream's first three packets, put together from its pages' segments.
    OggPages again(bytes, size);
    int packet = 0;
    while (packet < 3 && again.next(page)) {
        if (page.serial != h.serial)
            continue;
        size_t body = 0;
        for (int s = 0; s < page.segments && packet < 3; ++s) {
            const size_t lace = page.lacing[s];
            std::vector<unsigned char>& p = h.packets[packet];
            const size_t most = packet == 0 ? 255 : packet == 1 ? kLongestComment : kArenaBytes;
            if (p.size() + lace > most) {
                error = packet == 0   ? "its Vorbis identification header is too long"
                        : packet == 1 ? "its Vorbis comment header is larger than vishost reads"
                                      : "its Vorbis setup header is larger than vishost's decoder "
                                        "has room for";
                return OpenStatus::Refused;
            }
            p.insert(p.end(), page.body + body, page.body + body + lace);
            body += lace;
            if (lace < 255)
                ++packet;
        }
    }
    if (packet < 3) {
        error = damaged;
        return OpenStatus::Refused;
    }
    h.audioAt = again.offset();
    const std::vector<unsigned char>& id = h.packets[0];
    if (id.size() < 30 || !startsWith(id.data(), id.size(), "\x01vorbis", 7)) {
        error = "not an Ogg Vorbis stream";
        return OpenStatus::Refused;
    }
    const std::vector<unsigned char>& c = h.packets[1];
    if (!startsWith(c.data(), c.size(), "\x03vorbis", 7)) {
        error = "its Vorbis comment header is missing";
        return OpenStatus::Refused;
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
    bool fits = length(vendor) && take(vendor) && length(count) && count <= (c.size() - at) / 4;
    for (uint64_t i = 0; fits && i < count; ++i) {
        uint64_t n = 0;
        fits = length(n) && take(n);
    }
    if (!fits) {
        error = "its Vorbis comment header is corrupt (a length or count larger than the header)";
        return OpenStatus::Refused;
    }
    const std::vector<unsigned char>& setup = h.packets[2];
    if (!startsWith(setup.data(), setup.size(), "\x05vorbis", 7)) {
        error = "its Vorbis setup header is missing";
        return OpenStatus::Refused;
    }
    return OpenStatus::Opened;
}

// WAVE's channel order (as downmix takes it) from Vorbis's, for 3 to 8 channels.
const int kWaveOrder[9][8] = {
    {},
    {0},
    {0, 1},
    {0, 2, 1},
    {0, 1, 2, 3},
    {0, 2, 1, 3, 4},
    {0, 2, 1, 5, 3, 4},
    {0, 2, 1, 6, 5, 3, 4},
    {0, 2, 1, 7, 5, 6, 3, 4},
};

class VorbisSource : public AudioSource {
public:
    VorbisSource(HANDLE file, HANDLE mapping, const unsigned char* view, size_t size)
        : file_(file), mapping_(mapping), view_(view), pages_(view, size),
          arena_(new char[kArenaBytes]) {}
    ~VorbisSource() override {
        if (vorbis_)
            stb_vorbis_close(vorbis_);
        vorbis_ = nullptr;
        arena_.reset();
        UnmapViewOfFile(view_);
        view_ = nullptr;
        CloseHandle(mapping_);
        mapping_ = nullptr;
        CloseHandle(file_);
        file_ = nullptr;
    }

    // Starts the decoder on the stream's headers (the comment header left empty); the error
    // without the file's name when it will not.
    bool start(const VorbisHeaders& h, size_t size, std::string& error) {
        serial_ = h.serial;
        pages_ = OggPages(view_, size);
        skipTo(h.audioAt);
        const std::vector<unsigned char> noComments = {3, 'v', 'o', 'r', 'b', 'i', 's', 0,
                                                       0, 0,   0,   0,   0,   0,   0,   1};
        std::vector<unsigned char> head;
        uint32_t sequence = 0;
        writeOggPages(head, serial_, sequence, {h.packets[0]}, true);
        writeOggPages(head, serial_, sequence, {noComments, h.packets[2]}, false);
        stb_vorbis_alloc arena;
        arena.alloc_buffer = arena_.get();
        arena.alloc_buffer_length_in_bytes = kArenaBytes;
        int used = 0, status = 0;
        vorbis_ = stb_vorbis_open_pushdata(head.data(), static_cast<int>(head.size()), &used,
                                           &status, &arena);
        if (!vorbis_) {
            if (status == VORBIS_outofmem)
                error = "out of memory while reading the Ogg setup: its codebooks need more than "
                        "the decoder's " +
                        std::to_string(kArenaBytes >> 20) + " MiB";
            else if (status == VORBIS_need_more_data)
                error = "its Ogg headers are cut short or damaged";
            else
                error = "corrupt Ogg Vorbis setup header (stb_vorbis error " +
                        std::to_string(status) + ")";
            return false;
        }
        const stb_vorbis_info info = stb_vorbis_get_info(vorbis_);
        if (info.channels < 1 || info.sample_rate < 1000 || info.sample_rate > 768000) {
            error = "unsupported Ogg Vorbis layout (" + std::to_string(info.channels) +
                    " channels, " + std::to_string(info.sample_rate) + " Hz)";
            return false;
        }
        sampleRate = static_cast<int>(info.sample_rate);
        channels = info.channels;
        decoder = "stb_vorbis";
        OggPage last;
        if (lastOggPage(view_, size, serial_, last) && last.granule > 0)
            expectedSeconds = static_cast<double>(last.granule) / sampleRate;
        return true;
    }

    ReadResult read(float* out, size_t frames, std::string& error) override {
        ReadResult r;
        while (r.frames < frames) {
            if (pendingAt_ < pendingCount_) {
                const int n = static_cast<int>(std::min<size_t>(
                    frames - r.frames, static_cast<size_t>(pendingCount_ - pendingAt_)));
                for (int i = 0; i < n; ++i)
                    frame(pendingAt_ + i, out + 2 * (r.frames + static_cast<size_t>(i)));
                pendingAt_ += n;
                r.frames += static_cast<size_t>(n);
                continue;
            }
            if (status_ != Decoded::More)
                break;
            int got = 0;
            const int used = stb_vorbis_decode_frame_pushdata(
                vorbis_, feed_.data() + feedAt_, static_cast<int>(feed_.size() - feedAt_), nullptr,
                &output_, &got);
            if (used == 0) {
                if (!morePages(error))
                    break;
                continue;
            }
            feedAt_ += static_cast<size_t>(used);
            pendingCount_ = got > 0 ? got : 0;
            pendingAt_ = 0;
        }
        r.status = pendingAt_ < pendingCount_ ? Decoded::More : status_;
        return r;
    }

private:
    void skipTo(size_t offset) {
        OggPage page;
        while (pages_.offset() < offset && pages_.next(page)) {
        }
    }

    // Appends the stream's next page to what the decoder is fed; false (status_ set) at the end.
    bool morePages(std::string& error) {
        feed_.erase(feed_.begin(), feed_.begin() + static_cast<long>(feedAt_));
        feedAt_ = 0;
        if (feed_.size() > kLongestPacket) {
            error = "a Vorbis packet runs on past " + std::to_string(kLongestPacket >> 20) +
                    " MiB (a damaged file?)";
            status_ = Decoded::Failed;
            return false;
        }
        OggPage page;
        while (pages_.next(page)) {
            if (page.serial != serial_)
                continue;
            feed_.insert(feed_.end(), page.data, page.data + page.size);
            return true;
        }
        status_ = Decoded::End;
        return false;
    }

    void frame(int i, float* out) const {
        if (channels > 8) {
            out[0] = output_[0][i];
            out[1] = output_[1][i];
            return;
        }
        float in[8];
        for (int c = 0; c < channels; ++c)
            in[c] = output_[kWaveOrder[channels][c]][i];
        downmix(in, channels, out);
    }

    HANDLE file_;
    HANDLE mapping_;
    const unsigned char* view_;
    OggPages pages_;
    std::unique_ptr<char[]> arena_;
    stb_vorbis* vorbis_ = nullptr;
    uint32_t serial_ = 0;
    std::vector<unsigned char> feed_; // whole pages of the stream, from feedAt_ not yet decoded
    size_t feedAt_ = 0;
    float** output_ = nullptr; // the decoder's latest frame, channel by channel
    int pendingCount_ = 0, pendingAt_ = 0;
    Decoded status_ = Decoded::More;
};

Opened openOgg(const std::string& path) {
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Opened::refused(lastError("cannot open " + path));
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    if (size.QuadPart <= 0 || size.QuadPart > INT_MAX) {
        CloseHandle(file);
        return Opened::refused(path + ": " +
                               (size.QuadPart <= 0 ? "empty" : "too large for the Ogg decoder"));
    }
    // Mapped, not read: a long file costs address space but no private memory.
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const auto* view =
        mapping ? static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                : nullptr;
    if (!view) {
        const std::string why = lastError("cannot read " + path);
        if (mapping)
            CloseHandle(mapping);
        CloseHandle(file);
        return Opened::refused(why);
    }
    const size_t length = static_cast<size_t>(size.QuadPart);
    auto source = std::make_unique<VorbisSource>(file, mapping, view, length);
    Opened opened;
    VorbisHeaders headers;
    std::string why;
    opened.status = findVorbis(view, length, headers, why);
    if (opened.status == OpenStatus::Opened && !source->start(headers, length, why))
        opened.status = OpenStatus::Refused;
    if (opened.status != OpenStatus::Opened) {
        opened.error = path + (why.rfind("has no", 0) == 0 ? " " : ": ") + why;
        return opened;
    }
    opened.source = std::move(source);
    return opened;
}

} // namespace

bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error) {
    VorbisHeaders headers;
    return findVorbis(bytes, size, headers, error) == OpenStatus::Opened;
}

Opened openVorbis(const std::string& path) {
    return openWithin(kOpenSeconds, path, [path] { return openOgg(path); });
}
