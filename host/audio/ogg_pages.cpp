// Ogg pages: checked as they are read, stepped over when damaged, and written.
#include "audio/ogg_pages.h"

#include "audio/little_endian.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeader = 27;

const uint32_t* crcTable() {
    static const auto table = [] {
        static uint32_t t[256];
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int b = 0; b < 8; ++b)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

uint32_t oggChecksum(const unsigned char* page, size_t size) {
    const uint32_t* t = crcTable();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char b = i >= 22 && i < 26 ? 0 : page[i];
        crc = (crc << 8) ^ t[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

bool parseOggPage(const unsigned char* bytes, size_t size, OggPage& page) {
    if (size < kHeader || std::memcmp(bytes, "OggS", 4) != 0 || bytes[4] != 0)
        return false;
    const int segments = bytes[26];
    if (size - kHeader < static_cast<size_t>(segments))
        return false;
    size_t body = 0;
    for (int s = 0; s < segments; ++s)
        body += bytes[kHeader + s];
    const size_t whole = kHeader + segments + body;
    if (whole > size || oggChecksum(bytes, whole) != le32(bytes + 22))
        return false;
    page.data = bytes;
    page.size = whole;
    page.flags = bytes[5];
    page.granule = static_cast<int64_t>(le64(bytes + 6));
    page.serial = le32(bytes + 14);
    page.segments = segments;
    page.lacing = bytes + kHeader;
    page.body = bytes + kHeader + segments;
    page.bodySize = body;
    return true;
}

bool OggPages::next(OggPage& page) {
    while (at_ < size_) {
        if (parseOggPage(bytes_ + at_, size_ - at_, page)) {
            at_ += page.size;
            return true;
        }
        // Not a page here: on to the next capture pattern.
        const auto* from = bytes_ + at_ + 1;
        const auto* end = bytes_ + size_;
        const auto* found = std::search(from, end, "OggS", "OggS" + 4);
        at_ = static_cast<size_t>(found - bytes_);
    }
    return false;
}

bool lastOggPage(const unsigned char* bytes, size_t size, uint32_t serial, OggPage& page) {
    // A page is at most 27 + 255 + 255 * 255 bytes: look back a window at a time, from the end.
    constexpr size_t kWindow = 1 << 17;
    for (size_t end = size, tries = 0; end > 0 && tries < 16; ++tries) {
        const size_t start = end > kWindow ? end - kWindow : 0;
        for (size_t at = end; at-- > start;) {
            if (bytes[at] == 'O' && parseOggPage(bytes + at, size - at, page) &&
                page.serial == serial && page.granule != -1)
                return true;
        }
        end = start;
    }
    return false;
}

void writeOggPages(std::vector<unsigned char>& out, uint32_t serial, uint32_t& sequence,
                   const std::vector<std::vector<unsigned char>>& packets, bool first) {
    // The lacing of every packet: 255s and a last value under 255.
    std::vector<unsigned char> lacing;
    std::vector<const unsigned char*> starts; // each segment's bytes
    for (const auto& p : packets) {
        size_t left = p.size();
        const unsigned char* at = p.data();
        for (;;) {
            const size_t n = std::min<size_t>(left, 255);
            lacing.push_back(static_cast<unsigned char>(n));
            starts.push_back(at);
            at += n;
            left -= n;
            if (n < 255)
                break;
        }
    }
    bool continued = false;
    for (size_t s = 0; s < lacing.size();) {
        const size_t count = std::min<size_t>(lacing.size() - s, 255);
        const size_t at = out.size();
        out.resize(at + kHeader + count);
        unsigned char* h = &out[at];
        std::memcpy(h, "OggS", 4);
        h[4] = 0;
        h[5] = static_cast<unsigned char>((continued ? OggPage::kContinued : 0) |
                                          (first && s == 0 ? OggPage::kFirst : 0));
        const bool closes = s + count == lacing.size() || lacing[s + count - 1] < 255;
        // The granule position of header pages is 0; a page where no packet ends has none.
        const uint64_t granule = closes ? 0 : ~0ull;
        for (int i = 0; i < 8; ++i)
            h[6 + i] = static_cast<unsigned char>(granule >> (8 * i));
        put32(h + 14, serial);
        put32(h + 18, sequence++);
        put32(h + 22, 0);
        h[26] = static_cast<unsigned char>(count);
        std::memcpy(h + kHeader, &lacing[s], count);
        for (size_t i = s; i < s + count; ++i)
            out.insert(out.end(), starts[i], starts[i] + lacing[i]);
        const size_t size = out.size() - at;
        put32(&out[at + 22], oggChecksum(&out[at], size));
        continued = lacing[s + count - 1] == 255;
        s += count;
    }
}
