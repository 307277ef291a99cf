// Ogg pages read from bytes in memory, each checked whole (its layout and its checksum) before
// use, and Ogg pages written.
#pragma once

#include <cstddef>
#include <cstdint>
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
// to the next page that checks out, and counted.
class OggPages {
public:
    OggPages(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool next(OggPage& page);
    size_t offset() const {
        return at_;
    }

private:
    const unsigned char* bytes_;
    size_t size_;
    size_t at_ = 0;
};

// The last page of stream serial in the bytes, found from their end; false if none is.
bool lastOggPage(const unsigned char* bytes, size_t size, uint32_t serial, OggPage& page);

// Appends packets as the pages of stream serial, numbered on from sequence; the first page is
// marked as the stream's first when first is set. Each page closes with the last packet given.
void writeOggPages(std::vector<unsigned char>& out, uint32_t serial, uint32_t& sequence,
                   const std::vector<std::vector<unsigned char>>& packets, bool first);
