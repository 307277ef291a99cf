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

namespace {

constexpr size_t kRing = 1 << 17; // more than the longest page: 27 + 255 + 255 * 255 bytes
constexpr uint32_t kPoly = 0x04C11DB7u;

// a * b modulo the checksum's polynomial, the highest bit the highest power.
uint32_t mulMod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
        if ((b >> i) & 1)
            r ^= a;
    }
    return r;
}

// x to the power 8n modulo the polynomial, for n below kRing: what n bytes after a stretch
// multiply its checksum by.
const uint32_t* zerosAfter() {
    static const auto table = [] {
        static uint32_t t[kRing];
        const uint32_t* crc = crcTable();
        t[0] = 1;
        for (size_t n = 1; n < kRing; ++n)
            t[n] = (t[n - 1] << 8) ^ crc[t[n - 1] >> 24];
        return t;
    }();
    return table;
}

// The size of the page whose header starts at p, 0 when no whole one could: no capture
// pattern, another version, or a header or body past the end.
size_t claimedSize(const unsigned char* bytes, size_t size, size_t p) {
    if (size - p < kHeader || bytes[p] != 'O' || std::memcmp(bytes + p, "OggS", 4) != 0 ||
        bytes[p + 4] != 0)
        return 0;
    const size_t segments = bytes[p + 26];
    if (size - p - kHeader < segments)
        return 0;
    size_t whole = kHeader + segments;
    for (size_t s = 0; s < segments; ++s)
        whole += bytes[p + kHeader + s];
    return whole <= size - p ? whole : 0;
}

} // namespace

OggPages::OggPages(const unsigned char* bytes, size_t size, size_t from,
                   const std::atomic<bool>* cancelled, bool repairFirst)
    : bytes_(bytes), size_(size), cancelled_(cancelled), at_(std::min(from, size)), scan_(at_),
      prefix_(kRing), repairFirst_(repairFirst) {}

bool repairFirstPage(const unsigned char* p, size_t n, std::vector<unsigned char>& out) {
    if (n < kHeader || n >= kRing)
        return false;
    const uint32_t* crc = crcTable();
    out.assign(p, p + n);
    const uint32_t stored = le32(p + 22);
    // The checksum has no start value nor final step: a changed byte changes it by the
    // checksum of that byte followed by as many zeros as bytes come after it.
    const uint32_t wrong = oggChecksum(p, n) ^ stored;
    OggPage page;
    auto good = [&] {
        return parseOggPage(out.data(), n, page) && page.size == n &&
               (page.flags & OggPage::kFirst);
    };
    if (wrong == 0)
        return false; // the bytes check out: no one byte is wrong
    // A byte of the checksum field itself.
    for (int k = 0; k < 4; ++k) {
        if ((wrong & ~(0xFFu << (8 * k))) == 0) {
            put32(&out[22], stored ^ wrong);
            if (good())
                return true;
            out.assign(p, p + n);
        }
    }
    // The one byte e at i that would do: the checksum of e alone is `wrong` taken back through
    // the n - 1 - i bytes after i (each step back is found from the low byte, which no two
    // table entries share).
    static const auto fromLow = [] {
        static unsigned char low[256];
        for (uint32_t e = 0; e < 256; ++e)
            low[crcTable()[e] & 0xFF] = static_cast<unsigned char>(e);
        return low;
    }();
    uint32_t back = wrong;
    for (size_t i = n; i-- > 0;) {
        const unsigned char e = fromLow[back & 0xFF];
        if (e != 0 && crc[e] == back && (i < 22 || i >= 26)) {
            out[i] = static_cast<unsigned char>(p[i] ^ e);
            if (good())
                return true;
            out[i] = p[i];
        }
        back = ((back ^ crc[e]) >> 8) | (static_cast<uint32_t>(e) << 24);
    }
    return false;
}

bool OggPages::next(OggPage& page) {
    const uint32_t* crc = crcTable();
    const uint32_t* zeros = zerosAfter();
    if (pending_) {
        pending_ = false;
        page = pendingPage_;
        start_ = pendingStart_;
        skipped_ = pendingSkipped_;
        at_ = start_ + page.size;
        return true;
    }
    for (;;) {
        // The earliest candidate is checked once the checksum has run past its end: its own
        // checksum is what the running one gained over it.
        while (!candidates_.empty()) {
            const size_t s = candidates_.front().first, whole = candidates_.front().second - s;
            if (s + whole > scan_)
                break;
            candidates_.pop_front();
            const uint32_t over =
                prefix_[(s + whole) % kRing] ^ mulMod(prefix_[s % kRing], zeros[whole]);
            // The checksum field counts as zeros: take out what its bytes added.
            uint32_t field = 0;
            for (size_t i = 22; i < 26; ++i)
                field = (field << 8) ^ crc[((field >> 24) ^ bytes_[s + i]) & 0xFF];
            if ((over ^ mulMod(field, zeros[whole - 26])) != le32(bytes_ + s + 22))
                continue;
            parseOggPage(bytes_ + s, whole, page);
            const size_t gap = s - at_, gapAt = at_;
            skipped_ = gap;
            start_ = s;
            at_ = s + whole;
            while (!candidates_.empty() && candidates_.front().first < at_)
                candidates_.pop_front(); // inside the page
            // A stream's first page is 58 bytes (Vorbis) to a few hundred: longer damage is no
            // one page.
            constexpr int kMostRepairs = 8;
            constexpr size_t kLongestFirstPage = 512;
            if (repairFirst_ && gap > kHeader && gap <= kLongestFirstPage &&
                repairs_ < kMostRepairs) {
                ++repairs_;
                if (repairFirstPage(bytes_ + gapAt, gap, repaired_)) {
                    pending_ = true;
                    pendingPage_ = page;
                    pendingStart_ = s;
                    pendingSkipped_ = 0;
                    parseOggPage(repaired_.data(), gap, page);
                    start_ = gapAt;
                    skipped_ = 0;
                    at_ = s;
                }
            }
            return true;
        }
        const bool inDamage = scan_ - at_ > kMostDamage;
        if (candidates_.empty() && (scan_ >= size_ || inDamage)) {
            gaveUp_ = inDamage;
            return false;
        }
        if (cancelled_ && scan_ % (1u << 20) == 0 && cancelled_->load()) {
            gaveUp_ = true;
            return false;
        }
        if (const size_t whole = inDamage ? 0 : claimedSize(bytes_, size_, scan_))
            candidates_.emplace_back(scan_, scan_ + whole);
        crc_ = (crc_ << 8) ^ crc[((crc_ >> 24) ^ bytes_[scan_]) & 0xFF];
        ++scan_;
        ++examined_;
        prefix_[scan_ % kRing] = crc_;
    }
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
