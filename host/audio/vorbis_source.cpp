// Ogg Vorbis through stb_vorbis: the file mapped into memory, only the pages of its Vorbis stream
// handed on, its comment header checked and left out, and the decoder in an arena of fixed size.
// A chained file (streams one after another, as recordings of a broadcast and joined files are)
// plays part after part at the first part's rate; damage costs the packets it touches.
#include "audio/vorbis_source.h"

#include "audio/header_length.h"
#include "audio/little_endian.h"
#include "audio/ogg_pages.h"
#include "audio/ogg_streams.h"
#include "audio/resampler.h"

#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#define STB_VORBIS_HEADER_ONLY
#define STB_VORBIS_NO_STDIO
#include <stb_vorbis.h>

namespace {

// A Vorbis packet is a few KiB; one that does not end within this much is damage.
constexpr size_t kLongestPacket = 1 << 20;
constexpr int kOpenSeconds = 10;

// "1:02"
std::string minutes(double seconds) {
    const long long s = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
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

constexpr size_t kNoPart = SIZE_MAX;

class VorbisSource : public AudioSource {
public:
    VorbisSource(std::string path, HANDLE file, HANDLE mapping, const unsigned char* view,
                 size_t size)
        : path_(std::move(path)), file_(file), mapping_(mapping), view_(view), size_(size),
          pages_(view, size), arena_(new char[kArenaBytes]) {}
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

    // Starts the decoder on the first part's headers; the error without the file's name when it
    // will not. The length is read from the whole file, unless *opening is set meanwhile.
    bool start(const VorbisHeaders& h, const std::atomic<bool>* opening, std::string& error) {
        if (!startPart(h, error))
            return false;
        sampleRate = partRate_;
        channels = partChannels_;
        decoder = "stb_vorbis";
        expectedSeconds = oggSeconds(view_, size_, opening);
        return true;
    }

    ReadResult read(float* out, size_t frames, std::string& error) override {
        ReadResult r;
        while (r.frames < frames && status_ == Decoded::More) {
            float* to = out + 2 * r.frames;
            const size_t n =
                resampler_ ? resampled(to, frames - r.frames) : partFrames(to, frames - r.frames);
            r.frames += n;
            delivered_ += n;
            if (n == 0)
                nextPart(error);
        }
        r.status = r.frames == frames ? Decoded::More : status_;
        return r;
    }

private:
    // A decoder in the arena, set up by the header pages; nullptr with stb_vorbis's status.
    stb_vorbis* openDecoder(const std::vector<unsigned char>& head, int& status) {
        stb_vorbis_alloc arena;
        arena.alloc_buffer = arena_.get();
        arena.alloc_buffer_length_in_bytes = kArenaBytes;
        int used = 0;
        return stb_vorbis_open_pushdata(head.data(), static_cast<int>(head.size()), &used, &status,
                                        &arena);
    }

    // Starts a decoder on a part's headers (the comment header left empty), reading its audio
    // from the page after them.
    bool startPart(const VorbisHeaders& h, std::string& error) {
        if (vorbis_)
            stb_vorbis_close(vorbis_);
        vorbis_ = nullptr;
        serial_ = h.serial;
        pages_ = OggPages(view_, size_, h.audioAt, &cancelled, true);
        feed_.clear();
        feedAt_ = 0;
        pendingAt_ = pendingCount_ = 0;
        fresh_ = true;
        open_ = false;
        partEnded_ = false;
        nextPart_ = kNoPart;
        input_.clear();
        inputBase_ = 0;
        outputNext_ = 0;
        resampler_.reset();
        const std::vector<unsigned char> noComments = {3, 'v', 'o', 'r', 'b', 'i', 's', 0,
                                                       0, 0,   0,   0,   0,   0,   0,   1};
        std::vector<unsigned char> head;
        uint32_t sequence = 0;
        writeOggPages(head, serial_, sequence, {h.packets[0]}, true);
        writeOggPages(head, serial_, sequence, {noComments, h.packets[2]}, false);
        int status = 0;
        vorbis_ = openDecoder(head, status);
        // A part cut without decoding (ffmpeg's -c copy) keeps whole packets from before the
        // cut: its first audio page's granule position is less than its packets decode to (or
        // below zero), and the difference is dropped from the start. The page is decoded once to
        // count them, by a decoder that is then started afresh.
        trim_ = 0;
        const OggPage first = firstAudioPage(view_, size_, h.audioAt, serial_, &cancelled);
        if (vorbis_ && first.data) {
            long long decoded = 0;
            for (size_t at = 0; at < first.size;) {
                int samples = 0;
                float** output = nullptr;
                const int used = stb_vorbis_decode_frame_pushdata(vorbis_, first.data + at,
                                                                  static_cast<int>(first.size - at),
                                                                  nullptr, &output, &samples);
                if (used <= 0)
                    break;
                at += static_cast<size_t>(used);
                decoded += samples > 0 ? samples : 0;
            }
            // ffmpeg writes a negative position where the whole page precedes the cut.
            const long long position = std::max<long long>(first.granule, -(1ll << 40));
            trim_ = decoded > position ? decoded - position : 0;
            stb_vorbis_close(vorbis_);
            vorbis_ = openDecoder(head, status);
        }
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
            stb_vorbis_close(vorbis_);
            vorbis_ = nullptr;
            return false;
        }
        partRate_ = static_cast<int>(info.sample_rate);
        partChannels_ = info.channels;
        if (sampleRate != 0 && partRate_ != sampleRate)
            resampler_ = std::make_unique<Resampler>(partRate_, sampleRate);
        return true;
    }

    // Goes on to the next part that plays; at the end of the file, status_ says how it ended.
    void nextPart(std::string& error) {
        while (nextPart_ != kNoPart && !cancelled) {
            const size_t at = nextPart_;
            VorbisHeaders h;
            std::string why;
            ++part_;
            if (findVorbisStream(view_, size_, at, &cancelled, h, why) == OpenStatus::Opened &&
                startPart(h, why))
                return;
            // A part of no Vorbis, or one that will not start: said, and on to the part after it.
            if (!cancelled)
                notice(path_ + ": its part " + std::to_string(part_) + ", after " +
                       minutes(static_cast<double>(delivered_) / sampleRate) +
                       ", is skipped: " + why);
            bool damaged = false;
            nextPart_ = nextOggPart(view_, size_, at, &cancelled, damaged);
            gaveUp_ = gaveUp_ || damaged;
        }
        if (gaveUp_ && !cancelled) {
            error = noGoodPage() + " after " +
                    minutes(static_cast<double>(delivered_) / sampleRate) +
                    ": the rest of the file is damaged";
            status_ = Decoded::Failed;
        } else {
            status_ = Decoded::End;
        }
    }

    // The part's frames at its own rate, as stereo; 0 only once the part has ended.
    size_t partFrames(float* out, size_t frames) {
        size_t got = 0;
        while (got < frames) {
            if (pendingAt_ < pendingCount_) {
                const int n = static_cast<int>(std::min<size_t>(
                    frames - got, static_cast<size_t>(pendingCount_ - pendingAt_)));
                for (int i = 0; i < n; ++i)
                    frame(pendingAt_ + i, out + 2 * (got + static_cast<size_t>(i)));
                pendingAt_ += n;
                got += static_cast<size_t>(n);
                continue;
            }
            if (partEnded_)
                break;
            // Never without data: the decoder would be handed no buffer at all.
            if (feedAt_ == feed_.size()) {
                morePages();
                continue;
            }
            int samples = 0;
            const int used = stb_vorbis_decode_frame_pushdata(
                vorbis_, feed_.data() + feedAt_, static_cast<int>(feed_.size() - feedAt_), nullptr,
                &output_, &samples);
            if (used == 0) {
                morePages();
                continue;
            }
            feedAt_ += static_cast<size_t>(used);
            pendingCount_ = samples > 0 ? samples : 0;
            pendingAt_ = 0;
            // What precedes a cut is dropped.
            const int dropped = static_cast<int>(std::min<long long>(trim_, pendingCount_));
            pendingAt_ = dropped;
            trim_ -= dropped;
        }
        return got;
    }

    // The part's frames converted to the first part's rate; 0 only once the part has ended.
    size_t resampled(float* out, size_t frames) {
        const long long from = partRate_, to = sampleRate, reach = resampler_->reach();
        // At most 64 Ki input frames a time, so that the input held stays small.
        long long count = std::min<long long>(static_cast<long long>(frames),
                                              std::max<long long>(1, 65536 * to / from));
        const long long need = (outputNext_ + count - 1) * from / to + reach + 2;
        while (!partEnded_ && inputBase_ + static_cast<long long>(input_.size() / 2) < need) {
            const size_t at = input_.size();
            input_.resize(at + 2 * kInputChunk);
            input_.resize(at + 2 * partFrames(&input_[at], kInputChunk));
        }
        if (partEnded_) {
            const long long total = inputBase_ + static_cast<long long>(input_.size() / 2);
            count = std::min(count, (total * to + from - 1) / from - outputNext_);
            if (count <= 0)
                return 0;
        }
        const long long held = static_cast<long long>(input_.size() / 2);
        converted_.clear();
        resampler_->produce(
            [&](long long first, int n, float* o) {
                for (long long i = 0; i < n; ++i) {
                    const long long f = first + i - inputBase_;
                    const bool in = f >= 0 && f < held;
                    o[2 * i] = in ? input_[static_cast<size_t>(2 * f)] : 0.0f;
                    o[2 * i + 1] = in ? input_[static_cast<size_t>(2 * f + 1)] : 0.0f;
                }
            },
            outputNext_, count, converted_);
        std::memcpy(out, converted_.data(), converted_.size() * sizeof(float));
        outputNext_ += count;
        // The input no later output reaches is let go.
        const long long keep = outputNext_ * from / to - reach - 1;
        if (keep - inputBase_ > 65536) {
            input_.erase(input_.begin(),
                         input_.begin() + static_cast<std::ptrdiff_t>(2 * (keep - inputBase_)));
            inputBase_ = keep;
        }
        return static_cast<size_t>(count);
    }

    // Hands the decoder the part's next page. At a part's end (the first page of the next
    // part, the file's end, or damage given up on) partEnded_ is set instead.
    void morePages() {
        feed_.erase(feed_.begin(), feed_.begin() + static_cast<long>(feedAt_));
        feedAt_ = 0;
        // A packet that runs on this long is damage: dropped, and decoding goes on after it.
        if (feed_.size() > kLongestPacket)
            resync();
        OggPage page;
        while (pages_.next(page)) {
            if (page.flags & OggPage::kFirst) {
                nextPart_ = pages_.pageStart();
                partEnded_ = true;
                return;
            }
            if (page.serial != serial_)
                continue;
            const uint32_t sequence = le32(page.data + 18);
            const bool continued = (page.flags & OggPage::kContinued) != 0;
            // A page lost before this one, or a packet that does not go on where it should:
            // the decoder starts afresh here instead of refusing the rest of the part.
            const bool broken = !fresh_ && (sequence != sequence_ || continued != open_);
            fresh_ = false;
            sequence_ = sequence + 1;
            if (page.segments == 0)
                continue; // holds no packet
            if (broken)
                resync();
            open_ = page.lacing[page.segments - 1] == 255;
            feed_.insert(feed_.end(), page.data, page.data + page.size);
            return;
        }
        gaveUp_ = pages_.gaveUp();
        partEnded_ = true;
    }

    // Drops what the decoder was given and makes it look for a page afresh, with an empty page
    // of its own in front for it to find, so that the next real page is decoded, not used up.
    void resync() {
        stb_vorbis_flush_pushdata(vorbis_);
        // No packet, and no granule position (all ones), which the decoder would take for
        // where it stands.
        unsigned char empty[27] = {'O',  'g',  'g',  'S',  0,    0,    0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (int i = 0; i < 4; ++i)
            empty[14 + i] = static_cast<unsigned char>(serial_ >> (8 * i));
        const uint32_t sum = oggChecksum(empty, sizeof empty);
        for (int i = 0; i < 4; ++i)
            empty[22 + i] = static_cast<unsigned char>(sum >> (8 * i));
        feed_.assign(empty, empty + sizeof empty);
        feedAt_ = 0;
    }

    void frame(int i, float* out) const {
        if (partChannels_ > 8) {
            out[0] = output_[0][i];
            out[1] = output_[1][i];
            return;
        }
        float in[8];
        for (int c = 0; c < partChannels_; ++c)
            in[c] = output_[kWaveOrder[partChannels_][c]][i];
        downmix(in, partChannels_, out);
    }

    static constexpr size_t kInputChunk = 4096;

    std::string path_;
    int part_ = 1;       // the part playing, counted from 1
    long long trim_ = 0; // frames at the part's start still to drop
    HANDLE file_;
    HANDLE mapping_;
    const unsigned char* view_;
    size_t size_;
    OggPages pages_;
    std::unique_ptr<char[]> arena_;
    stb_vorbis* vorbis_ = nullptr;
    uint32_t serial_ = 0;
    int partRate_ = 0, partChannels_ = 0;
    std::vector<unsigned char> feed_; // whole pages of the stream, from feedAt_ not yet decoded
    size_t feedAt_ = 0;
    bool fresh_ = true;     // no audio page of the part read yet
    uint32_t sequence_ = 0; // the page number the part's next page should have
    bool open_ = false;     // the last page fed ends inside a packet
    bool partEnded_ = false;
    size_t nextPart_ = kNoPart; // where the next part starts, once the part has ended
    bool gaveUp_ = false;       // the file's end was not reached for damage
    float** output_ = nullptr;  // the decoder's latest frame, channel by channel
    int pendingCount_ = 0, pendingAt_ = 0;
    long long delivered_ = 0; // frames given, at sampleRate
    // A part at another rate: its frames from inputBase_ on, and the next output frame.
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> input_, converted_;
    long long inputBase_ = 0, outputNext_ = 0;
    Decoded status_ = Decoded::More;
};

Opened openOgg(const std::string& path, const std::atomic<bool>& cancelled) {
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
    auto source = std::make_unique<VorbisSource>(path, file, mapping, view, length);
    Opened opened;
    VorbisHeaders headers;
    std::string why;
    opened.status = findVorbisStream(view, length, 0, &cancelled, headers, why);
    if (opened.status == OpenStatus::Opened && !source->start(headers, &cancelled, why))
        opened.status = OpenStatus::Refused;
    if (opened.status != OpenStatus::Opened) {
        opened.error = path + (why.rfind("has no", 0) == 0 ? " " : ": ") + why;
        return opened;
    }
    opened.source = std::move(source);
    return opened;
}

} // namespace

Opened openVorbis(const std::string& path) {
    return openWithin(kOpenSeconds, path, [path](const std::atomic<bool>& cancelled) {
        return openOgg(path, cancelled);
    });
}
