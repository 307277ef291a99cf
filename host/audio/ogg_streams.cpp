// The streams of an Ogg file's parts: each part's first pages name its streams, and its Vorbis
// stream's three headers are put together from its pages and checked before a decoder sees them.
#include "audio/ogg_streams.h"

#include "audio/little_endian.h"
#include "audio/ogg_pages.h"

#include <cstring>

namespace {

// The comment header is checked and dropped; cover art can make it large, but not this large.
constexpr size_t kLongestComment = 64u << 20;

} // namespace

// The size is compared first, so a packet shorter than the pattern is refused without reading past
// its end. The length is passed in because the patterns are matched as raw bytes.
bool startsWith(const unsigned char* p, size_t size, const char* what, size_t n) {
    return size >= n && std::memcmp(p, what, n) == 0;
}

std::string noGoodPage() {
    return "no good Ogg page in " + std::to_string(OggPages::kMostDamage >> 20) + " MiB";
}

// Works in two passes from the same offset: the first picks a stream by its serial, the second
// gathers that stream's three header packets. Packet bytes are appended to h, so h must come in
// with empty packets. On any result but Opened, error is set and h may be partly filled.
OpenStatus findVorbisStream(const unsigned char* bytes, size_t size, size_t from,
                            const std::atomic<bool>* cancelled, VorbisHeaders& h,
                            std::string& error) {
    const std::string damaged = "its Ogg headers are cut short or damaged";
    // Every stream's first page comes before any other page of its part: the streams are named
    // there.
    OggPages pages(bytes, size, from, cancelled, true);
    OggPage page;
    bool found = false, any = false;
    const char* sound = nullptr; // a sound codec other than Vorbis
    const char* other = nullptr;
    // The loop also consumes the first page not marked kFirst, which may already carry header
    // data, so the second pass starts again at from.
    for (int n = 0; n < 256 && pages.next(page) && (page.flags & OggPage::kFirst); ++n) {
        any = true;
        const unsigned char* b = page.body;
        const size_t s = page.bodySize;
        // The first Vorbis stream wins; a later one cannot replace its serial.
        if (!found && startsWith(b, s, "\x01vorbis", 7)) {
            h.serial = page.serial;
            found = true;
        } else if (startsWith(b, s, "OpusHead", 8)) {
            sound = "Opus";
        } else if (startsWith(b, s,
                              "\x7f"
                              "FLAC",
                              5)) {
            // The pattern is written as two literals because F is a hex digit and would otherwise
            // be read as part of the \x7f escape.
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
        error = pages.gaveUp() ? noGoodPage() + " from its start (a damaged file?)" : damaged;
        return OpenStatus::Refused;
    }
    // Checked only when no Vorbis stream was found, so a part holding both Opus and Vorbis is
    // still read as Vorbis.
    if (!found && sound) {
        error = std::string("an Ogg ") + sound + " stream, not Vorbis";
        return OpenStatus::OtherDecoder;
    }
    if (!found) {
        error = std::string("has no audio stream (it holds ") + (other ? other : "no stream") + ")";
        return OpenStatus::Refused;
    }
    // The stream's first three packets, put together from its pages' segments.
    OggPages again(bytes, size, from, cancelled, true);
    // Counts finished packets across pages, so a packet that runs over a page's end goes on
    // growing from the next page of the same serial.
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
            // The bytes are copied because a repaired page lies in a buffer owned by the page
            // reader.
            p.insert(p.end(), page.body + body, page.body + body + lace);
            body += lace;
            // A lacing value under 255 ends a packet: 300 bytes come as 255 and 45, and 510 bytes
            // as 255, 255 and 0.
            if (lace < 255)
                ++packet;
        }
    }
    if (packet < 3) {
        error = damaged;
        return OpenStatus::Refused;
    }
    // This is the end of the page on which the setup header finished, not of the packet itself.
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
    // The signature check above guarantees at least 7 bytes, and at only moves when n fits, so the
    // subtraction cannot wrap.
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
    // Each comment needs at least its 4-byte length, so 40 bytes left allow a count of 10 at most.
    // This bounds the loop before it starts.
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

// Returns where the next part starts, or SIZE_MAX when there is none; gaveUp is written only in
// the latter case.
size_t nextOggPart(const unsigned char* bytes, size_t size, size_t at,
                   const std::atomic<bool>* cancelled, bool& gaveUp) {
    // The part's first pages, then its other pages, up to the next first page.
    OggPages pages(bytes, size, at, cancelled, true);
    OggPage page;
    // Starts true so that the first pages at the given offset count as the current part's own.
    // With pages first, first, other, first, the fourth one's start is returned.
    bool inFirst = true;
    while (pages.next(page)) {
        const bool first = (page.flags & OggPage::kFirst) != 0;
        if (first && !inFirst)
            return pages.pageStart();
        inFirst = first;
    }
    gaveUp = pages.gaveUp();
    return SIZE_MAX;
}

// Expects an offset past the part's first pages, since it stops at any page marked kFirst. An
// empty page, with null data, means none was found. Repaired pages are always marked kFirst, so a
// page returned points into the caller's bytes and outlives the local reader.
OggPage firstAudioPage(const unsigned char* bytes, size_t size, size_t at, uint32_t serial,
                       const std::atomic<bool>* cancelled) {
    OggPages pages(bytes, size, at, cancelled, true);
    OggPage page;
    while (pages.next(page)) {
        if (page.flags & OggPage::kFirst)
            break;
        // A granule of -1 marks a page on which no packet ends, so it gives no position.
        if (page.serial == serial && page.segments > 0 && page.granule != -1)
            return page;
    }
    return OggPage();
}

// Looks at the part at offset 0 only, and a stream meant for another decoder also gives false,
// with error saying which codec it is.
bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error) {
    VorbisHeaders headers;
    return findVorbisStream(bytes, size, 0, nullptr, headers, error) == OpenStatus::Opened;
}
