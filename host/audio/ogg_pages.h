// Ogg pages read from bytes in memory, each checked whole (its layout and its checksum) before
// use, and Ogg pages written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct OggPage {
    enum Flags : unsigned char { kContinued = 1, kFirst = 2, kLast = 4 };
    const unsigned char* data = nullptr; // the whole page, header and body
    size_t size = 0;
    uint32_t serial = 0;
    unsigned char flags = 0;
    int64_t granule = -1;
    int segments = 0;
    const unsigned char* lacing = nullptr; // segments lacing values
    const unsigned char* body = nullptr;
    size_t bodySize = 0;
};

// The Ogg checksum of a page, its own checksum field taken as zero.
uint32_t oggChecksum(const unsigned char* page, size_t size);

// True when a whole page whose checksum matches starts at bytes (size bytes available).
bool parseOggPage(const unsigned char* bytes, size_t size, OggPage& page);

// The pages of the bytes in order. Bytes that are no page (a damaged stretch) are stepped over
// to the next page that checks out. The search costs time in proportion to the bytes it passes,
// whatever their pages' headers claim: each byte goes through the checksum once, and each
// candidate page is checked from the checksums on either side of it. After kMostDamage bytes
// with no good page it gives up, as it does when *cancelled is set (checked every MiB).
class OggPages {
public:
    static constexpr size_t kMostDamage = 16u << 20;

    // With repairFirst set, a short stretch of damage that one byte changed makes a stream's
    // first page (which names a part's stream: without it the whole part is lost) is given as
    // that page, repaired, before the page after it; a few such repairs are tried.
    OggPages(const unsigned char* bytes, size_t size, size_t from = 0,
             const std::atomic<bool>* cancelled = nullptr, bool repairFirst = false);
    // The next good page; false at the end of the bytes or when the search gave up.
    bool next(OggPage& page);
    // Where the last page given ends.
    size_t offset() const {
        return at_;
    }
    // Where the last page given starts, and how many bytes before it were stepped over.
    size_t pageStart() const {
        return start_;
    }
    size_t skipped() const {
        return skipped_;
    }
    // Whether the search ended in damage it gave up on (or was cancelled), not at the end.
    bool gaveUp() const {
        return gaveUp_;
    }
    // How many bytes the checksum has run over, in all.
    uint64_t examined() const {
        return examined_;
    }

private:
    const unsigned char* bytes_;
    size_t size_;
    const std::atomic<bool>* cancelled_;
    size_t at_;        // the end of the last page given
    size_t start_ = 0; // the start of the last page given
    size_t skipped_ = 0;
    size_t scan_;                  // the checksum has run over the bytes before this
    uint32_t crc_ = 0;             // over the bytes from the first scanned to scan_
    std::vector<uint32_t> prefix_; // crc_ as it stood at each of the latest positions
    std::deque<std::pair<size_t, size_t>> candidates_; // pages not yet checked: start, end
    bool gaveUp_ = false;
    uint64_t examined_ = 0;
    bool repairFirst_;
    int repairs_ = 0;                     // repairs tried
    std::vector<unsigned char> repaired_; // the page last repaired, which a page given points into
    bool pending_ = false;                // the page after a repaired one is still to be given
    OggPage pendingPage_;
    size_t pendingStart_ = 0, pendingSkipped_ = 0;
};

// The page the n bytes at p make with one byte changed, into out, when that makes a whole page
// that starts a stream and whose checksum matches; false otherwise.
bool repairFirstPage(const unsigned char* p, size_t n, std::vector<unsigned char>& out);

// Appends packets as the pages of stream serial, numbered on from sequence; the first page is
// marked as the stream's first when first is set. Each page closes with the last packet given.
void writeOggPages(std::vector<unsigned char>& out, uint32_t serial, uint32_t& sequence,
                   const std::vector<std::vector<unsigned char>>& packets, bool first);
