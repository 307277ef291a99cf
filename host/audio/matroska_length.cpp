// The length of a Matroska/WebM file's first sound track, from its blocks' timestamps: the file
// declares one length, its longest track's, which may be its picture's.
#include "audio/matroska_length.h"

#include "audio/container_boxes.h"

#include <algorithm>
#include <vector>

namespace {

// The file read through a window of 64 KiB, for the many small reads of a walk through blocks.
class Windowed : public HeaderBytes {
public:
    explicit Windowed(const HeaderBytes& f) : f_(f) {}
    uint64_t size() const override {
        return f_.size();
    }

private:
    bool fetch(uint64_t at, void* into, uint32_t n) const override {
        constexpr uint64_t kWindow = 64 << 10;
        if (n > kWindow)
            return f_.read(at, into, n);
        if (window_.empty() || at < windowAt_ || at + n > windowAt_ + window_.size()) {
            const uint64_t left = f_.size() - at;
            window_.resize(static_cast<size_t>(left < kWindow ? left : kWindow));
            windowAt_ = at;
            if (!f_.read(at, window_.data(), static_cast<uint32_t>(window_.size()))) {
                window_.clear();
                return false;
            }
        }
        const unsigned char* from = &window_[static_cast<size_t>(at - windowAt_)];
        std::copy(from, from + n, static_cast<unsigned char*>(into));
        return true;
    }

    const HeaderBytes& f_;
    mutable std::vector<unsigned char> window_;
    mutable uint64_t windowAt_ = 0;
};

enum : uint32_t {
    kInfo = 0x1549A966,
    kTimestampScale = 0x2AD7B1,
    kTrackNumber = 0xD7,
    kCluster = 0x1F43B675,
    kTimestamp = 0xE7,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kBlock = 0xA1,
};

// The first child of `id` within e.
bool child(const HeaderBytes& f, const Element& e, uint32_t id, Element& found) {
    uint64_t at = e.body;
    for (int n = 0; n < kMostBoxes && readElement(f, at, e.end, found) && found.sized; ++n) {
        if (found.id == id)
            return true;
        at = found.end;
    }
    return false;
}

// The track number of the first sound track among the Tracks element's entries; 0 for none.
uint64_t soundTrack(const HeaderBytes& f, const Element& tracks) {
    uint64_t at = tracks.body;
    Element entry, field;
    for (int n = 0; n < kMostBoxes && readElement(f, at, tracks.end, entry) && entry.sized; ++n) {
        at = entry.end;
        uint64_t type = 0, number = 0;
        if (entry.id == kTrackEntry && child(f, entry, kTrackType, field) &&
            elementValue(f, field, type) && type == 2 && child(f, entry, kTrackNumber, field) &&
            elementValue(f, field, number))
            return number;
    }
    return 0;
}

// A block's track number and its time relative to its cluster's.
bool blockHead(const HeaderBytes& f, const Element& block, uint64_t& track, int& relative) {
    unsigned char b[11];
    const uint64_t n = block.end - block.body < 11 ? block.end - block.body : 11;
    if (n < 4 || !f.read(block.body, b, static_cast<uint32_t>(n)) || b[0] == 0)
        return false;
    int length = 1;
    while (!(b[0] & (0x80 >> (length - 1))))
        ++length;
    if (static_cast<uint64_t>(length) + 2 > n)
        return false;
    track = b[0] & ((0x80u >> (length - 1)) - 1);
    for (int i = 1; i < length; ++i)
        track = (track << 8) | b[i];
    relative = static_cast<int16_t>((b[length] << 8) | b[length + 1]);
    return true;
}

} // namespace

double matroskaSeconds(const HeaderBytes& file) {
    const Windowed f(file);
    Element header, segment, e, field;
    if (!readElement(f, 0, f.size(), header) || header.id != kEbmlHeader || !header.sized ||
        !readElement(f, header.end, f.size(), segment) || segment.id != kSegment)
        return 0.0;
    uint64_t scale = 1000000, track = 0;
    // The last sound block's time, and the one before it: a block lasts about as long as the
    // gap between two.
    int64_t last = -1, before = -1;
    uint64_t at = segment.body;
    // Every step passes an element's header, two bytes at least: the walk ends with the bytes.
    while (readElement(f, at, segment.end, e) && e.sized) {
        at = e.end;
        if (e.id == kInfo && child(f, e, kTimestampScale, field))
            elementValue(f, field, scale);
        else if (e.id == kTracks)
            track = soundTrack(f, e);
        if (e.id != kCluster || track == 0)
            continue;
        uint64_t base = 0;
        Element block, inner;
        for (uint64_t in = e.body; readElement(f, in, e.end, block) && block.sized;
             in = block.end) {
            if (block.id == kTimestamp)
                elementValue(f, block, base);
            const bool simple = block.id == kSimpleBlock;
            if (!simple && !(block.id == kBlockGroup && child(f, block, kBlock, inner)))
                continue;
            uint64_t number = 0;
            int relative = 0;
            if (!blockHead(f, simple ? block : inner, number, relative) || number != track)
                continue;
            const int64_t time = static_cast<int64_t>(base) + relative;
            if (time > last) {
                before = last;
                last = time;
            }
        }
    }
    if (last < 0 || scale == 0 || scale > 1000000000ull)
        return 0.0;
    const int64_t end = last + (before >= 0 ? last - before : 0);
    return believedSeconds(static_cast<double>(end) * static_cast<double>(scale) / 1e9, f.size());
}
