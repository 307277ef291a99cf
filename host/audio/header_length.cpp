// Reading a track's length from its container's header: FLAC, MP3 and MP4/M4A, from bytes read
// at offsets.
#include "audio/header_length.h"

#include "audio/container_boxes.h"
#include "audio/little_endian.h"
#include "audio/matroska_length.h"
#include "audio/ogg_pages.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The most ID3v2 tags skipped before a FLAC or MP3, and bytes searched for an MP3's first frame: a
// file that needs more is left to the full open.
constexpr int kMostTags = 8;
constexpr uint32_t kFrameSearch = 64 << 10;

// Where the data after the ID3v2 tags at `at` starts (at itself when there are none).
uint64_t afterId3(const HeaderBytes& f, uint64_t at) {
    for (int n = 0; n < kMostTags; ++n) {
        unsigned char h[10];
        if (!f.read(at, h, 10) || std::memcmp(h, "ID3", 3) != 0 ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80))
            break;
        const uint64_t body = (h[6] << 21) | (h[7] << 14) | (h[8] << 7) | h[9];
        at += 10 + body + ((h[5] & 0x10) ? 10 : 0); // a footer, when flagged
    }
    return at;
}

// FLAC: STREAMINFO's total samples over its sample rate.
double flacSeconds(const HeaderBytes& f, uint64_t at) {
    unsigned char b[4 + 4 + 34];
    if (!f.read(at, b, sizeof b) || std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7f) != 0)
        return 0.0;
    const uint32_t blockSize = (b[5] << 16) | (b[6] << 8) | b[7];
    if (blockSize < 34)
        return 0.0;
    const unsigned char* info = b + 8;
    const uint32_t maxBlock = (info[2] << 8) | info[3];
    const uint32_t rate = (info[10] << 12) | (info[11] << 4) | (info[12] >> 4);
    const uint64_t total = (static_cast<uint64_t>(info[13] & 0x0f) << 32) | be32(info + 14);
    if (rate == 0 || total == 0)
        return 0.0;
    // Each frame of at most maxBlock samples takes some bytes (its header, a subframe and its
    // checksum: 10 at least): more frames than the data could hold is a lie.
    const uint64_t frames = total / (maxBlock < 16 ? 16 : maxBlock) + 1;
    if (frames > (f.size() - at) / 10)
        return 0.0;
    return believedSeconds(static_cast<double>(total) / rate, f.size());
}

// An MPEG audio Layer III frame header.
struct Mp3Frame {
    bool mpeg1 = false;
    uint32_t rate = 0;
    uint32_t kbps = 0;
    uint32_t bytes = 0;   // the frame's length
    uint32_t samples = 0; // per frame
    uint32_t side = 0;    // the side information's length
};

bool parseMp3(const unsigned char* h, Mp3Frame& m) {
    static const uint16_t kMpeg1[16] = {0,   32,  40,  48,  56,  64,  80, 96,
                                        112, 128, 160, 192, 224, 256, 320};
    static const uint16_t kMpeg2[16] = {0,  8,  16, 24,  32,  40,  48, 56,
                                        64, 80, 96, 112, 128, 144, 160};
    static const uint32_t kRates[3] = {44100, 48000, 32000};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const int version = (h[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const int layer = (h[1] >> 1) & 3;   // 1: III
    const int bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
    if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rate == 3)
        return false;
    m.mpeg1 = version == 3;
    m.rate = kRates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    m.kbps = m.mpeg1 ? kMpeg1[bitrate] : kMpeg2[bitrate];
    m.samples = m.mpeg1 ? 1152 : 576;
    m.bytes = (m.mpeg1 ? 144000 : 72000) * m.kbps / m.rate + ((h[2] >> 1) & 1);
    const bool mono = (h[3] >> 6) == 3;
    m.side = m.mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    return true;
}

// Whether the frames from `first` (within the bytes read from `at`), and a run of frames at
// three places further on, all have the first frame's bit rate: frames of different rates with
// no Xing or VBRI frame to count them (VBR) say nothing of the length.
bool constantRate(const HeaderBytes& f, const std::vector<unsigned char>& bytes, uint64_t at,
                  uint64_t first, const Mp3Frame& m) {
    Mp3Frame n;
    for (size_t i = static_cast<size_t>(first - at);
         i + 4 <= bytes.size() && parseMp3(&bytes[i], n); i += n.bytes) {
        if (n.kbps != m.kbps)
            return false;
    }
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const uint64_t from = first + (f.size() - first) / 4 * quarter;
        unsigned char near[4096];
        if (!f.read(from, near, sizeof near))
            continue;
        // The first frame there that two more frames follow.
        for (uint32_t i = 0; i + 4 <= sizeof near; ++i) {
            Mp3Frame a, b, c;
            if (!parseMp3(near + i, a) || a.rate != m.rate || i + a.bytes + 4 > sizeof near ||
                !parseMp3(near + i + a.bytes, b) || b.rate != m.rate ||
                i + a.bytes + b.bytes + 4 > sizeof near ||
                !parseMp3(near + i + a.bytes + b.bytes, c) || c.rate != m.rate)
                continue;
            if (a.kbps != m.kbps || b.kbps != m.kbps || c.kbps != m.kbps)
                return false;
            break;
        }
    }
    return true;
}

// An MP3's frames from `first` counted header by header, in blocks read, to the end of the file;
// a stretch that is no frame (damage, a tag) is searched through for the next frame that another
// follows, for up to 64 KiB. The length they decode to, at the first frame's rate.
double countedMp3Seconds(const HeaderBytes& f, uint64_t first, const Mp3Frame& m) {
    constexpr uint64_t kBlock = 64 << 10, kMostDamage = 64 << 10;
    std::vector<unsigned char> block;
    uint64_t blockAt = 0, frames = 0, at = first, lost = 0;
    // The 8 bytes at p (two frame headers' worth), or false past the end.
    auto bytesAt = [&](uint64_t p, unsigned char* out, uint32_t n) {
        if (block.empty() || p < blockAt || p + n > blockAt + block.size()) {
            if (p >= f.size())
                return false;
            const uint64_t left = f.size() - p;
            block.resize(static_cast<size_t>(left < kBlock ? left : kBlock));
            blockAt = p;
            if (!f.read(p, block.data(), static_cast<uint32_t>(block.size())))
                return false;
        }
        if (p + n > blockAt + block.size())
            return false;
        std::memcpy(out, &block[static_cast<size_t>(p - blockAt)], n);
        return true;
    };
    Mp3Frame n, next;
    unsigned char h[4];
    while (bytesAt(at, h, 4)) {
        if (parseMp3(h, n) && n.rate == m.rate && n.mpeg1 == m.mpeg1) {
            // After damage, a frame counts only where the next one follows it.
            unsigned char after[4];
            if (lost == 0 ||
                (bytesAt(at + n.bytes, after, 4) && parseMp3(after, next) && next.rate == m.rate)) {
                ++frames;
                at += n.bytes;
                lost = 0;
                continue;
            }
        }
        if (++lost > kMostDamage)
            break;
        ++at;
    }
    return believedSeconds(static_cast<double>(frames) * m.samples / m.rate, f.size());
}

// MP3: the Xing/Info or VBRI frame's count of frames, or with neither, the data's size at the
// frames' one bit rate.
double mp3Seconds(const HeaderBytes& f, uint64_t at, bool count) {
    // The first frame is one that the next frame follows (a lone sync pattern may be noise).
    if (at >= f.size())
        return 0.0;
    const uint32_t got =
        static_cast<uint32_t>(f.size() - at < kFrameSearch ? f.size() - at : kFrameSearch);
    std::vector<unsigned char> bytes(got);
    const unsigned char* head = bytes.data();
    if (got < 4 || !f.read(at, bytes.data(), got))
        return 0.0;
    Mp3Frame m;
    uint64_t first = 0;
    bool found = false;
    for (uint32_t i = 0; i + 4 <= got && !found; ++i) {
        if (!parseMp3(head + i, m))
            continue;
        unsigned char next[4];
        Mp3Frame n;
        found = f.read(at + i + m.bytes, next, 4) && parseMp3(next, n) && n.rate == m.rate &&
                n.mpeg1 == m.mpeg1;
        first = at + i;
    }
    if (!found)
        return 0.0;
    unsigned char frame[192] = {};
    const uint32_t n = m.bytes < sizeof frame ? m.bytes : sizeof frame;
    if (!f.read(first, frame, n))
        return 0.0;
    uint64_t frames = 0, gap = 0;
    const unsigned char* xing = frame + 4 + m.side;
    if (4 + m.side + 12 <= n &&
        (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0)) {
        const uint32_t flags = be32(xing + 4);
        if (!(flags & 1))
            return count ? countedMp3Seconds(f, first, m) : 0.0; // no count of frames
        frames = be32(xing + 8);
        // LAME's tag after the Xing fields gives the encoder's delay and padding, which the
        // system's decoder leaves out of the length as it does out of the sound.
        const size_t lame = 4 + m.side + 12 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                            ((flags & 8) ? 4 : 0);
        if (lame + 24 <= n && std::memcmp(frame + lame, "LAME", 4) == 0) {
            const unsigned char* d = frame + lame + 21;
            gap = ((d[0] << 4) | (d[1] >> 4)) + (((d[1] & 0x0f) << 8) | d[2]);
        }
    } else if (36 + 18 <= n && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        frames = be32(frame + 36 + 14);
    } else {
        // A constant bit rate: the data's size, less an ID3v1 tag at the end.
        if (!constantRate(f, bytes, at, first, m))
            return count ? countedMp3Seconds(f, first, m) : 0.0;
        uint64_t end = f.size();
        unsigned char tag[3];
        if (end >= first + 128 && f.read(end - 128, tag, 3) && std::memcmp(tag, "TAG", 3) == 0)
            end -= 128;
        return believedSeconds(static_cast<double>(end - first) * 8 / (m.kbps * 1000.0), f.size());
    }
    // Each frame takes at least a header's bytes.
    if (frames == 0 || frames > (f.size() - first) / 4 || frames * m.samples <= gap)
        return 0.0;
    return believedSeconds(static_cast<double>(frames * m.samples - gap) / m.rate, f.size());
}

// The length of an MP4's first sound track: its edit list's (in the movie's time scale), which
// leaves out the encoder's priming as the decoders do, or else its media header's. The movie's
// own length is the longest track's, which may be the picture's.
double mp4Seconds(const HeaderBytes& f) {
    Box moov, mvhd, trak;
    unsigned char h[32];
    if (!findBox(f, 0, f.size(), "moov", moov) || !findBox(f, moov.body, moov.end, "mvhd", mvhd) ||
        mvhd.end - mvhd.body < 32 || !f.read(mvhd.body, h, 32))
        return 0.0;
    const uint32_t movieScale = be32(h + (h[0] == 1 ? 20 : 12));
    uint64_t at = moov.body;
    bool sound = false;
    for (int n = 0; n < kMostBoxes && !sound && findBox(f, at, moov.end, "trak", trak); ++n) {
        char handler[4] = {};
        sound = trackHandler(f, trak, handler) && std::memcmp(handler, "soun", 4) == 0;
        at = trak.end;
    }
    if (!sound)
        return 0.0;
    // An edit list of edits that play media (an empty edit, media time -1, is a pause).
    Box edts, elst, mdia, mdhd;
    if (movieScale != 0 && findBox(f, trak.body, trak.end, "edts", edts) &&
        findBox(f, edts.body, edts.end, "elst", elst) && f.read(elst.body, h, 8)) {
        const bool wide = h[0] == 1;
        const uint64_t entry = wide ? 20 : 12;
        const uint64_t count = be32(h + 4);
        uint64_t total = 0;
        bool read = count > 0 && count <= (elst.end - elst.body - 8) / entry && count <= 64;
        for (uint64_t i = 0; read && i < count; ++i) {
            read = f.read(elst.body + 8 + i * entry, h, static_cast<uint32_t>(entry));
            const uint64_t duration = wide ? be64(h) : be32(h);
            const bool pause = wide ? be64(h + 8) == ~0ull : be32(h + 4) == 0xFFFFFFFFu;
            read = read && duration < (1ull << 48);
            if (read && !pause)
                total += duration;
        }
        if (read && total > 0)
            return believedSeconds(static_cast<double>(total) / movieScale, f.size());
    }
    if (!findBox(f, trak.body, trak.end, "mdia", mdia) ||
        !findBox(f, mdia.body, mdia.end, "mdhd", mdhd) || mdhd.end - mdhd.body < 32 ||
        !f.read(mdhd.body, h, 32))
        return 0.0;
    const bool wide = h[0] == 1;
    const uint32_t scale = be32(h + (wide ? 20 : 12));
    const uint64_t duration = wide ? be64(h + 24) : be32(h + 16);
    if (scale == 0 || duration == 0 || duration == (wide ? ~0ull : 0xFFFFFFFFull))
        return 0.0;
    return believedSeconds(static_cast<double>(duration) / scale, f.size());
}

// An ADTS (raw AAC) frame header: its length in bytes, its rate and its blocks of 1024 samples.
bool parseAdts(const unsigned char* h, uint32_t& bytes, uint32_t& rate, uint32_t& blocks) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || ((h[2] >> 2) & 0x0F) >= 13)
        return false;
    rate = kRates[(h[2] >> 2) & 0x0F];
    bytes = ((h[3] & 3u) << 11) | (h[4] << 3) | (h[5] >> 5);
    blocks = (h[6] & 3u) + 1;
    return bytes >= 7;
}

// ADTS: its frames counted, frame header by frame header, to the end or to the first bytes that
// are no frame (an ID3v1 tag, damage), read in blocks; no header says the length otherwise.
double adtsSeconds(const HeaderBytes& f, uint64_t at) {
    constexpr uint32_t kBlock = 64 << 10;
    std::vector<unsigned char> block;
    uint64_t blockAt = 0, samples = 0;
    uint32_t firstRate = 0;
    unsigned char h[7];
    while (at < f.size()) {
        // The header from the block held, or a new block read from at.
        if (block.empty() || at < blockAt || at + 7 > blockAt + block.size()) {
            const uint64_t left = f.size() - at;
            block.resize(left < kBlock ? static_cast<size_t>(left) : kBlock);
            blockAt = at;
            if (block.size() < 7 || !f.read(at, block.data(), static_cast<uint32_t>(block.size())))
                break;
        }
        std::memcpy(h, &block[static_cast<size_t>(at - blockAt)], 7);
        uint32_t bytes = 0, rate = 0, blocks = 0;
        if (!parseAdts(h, bytes, rate, blocks) || (firstRate != 0 && rate != firstRate))
            break;
        firstRate = rate;
        samples += 1024u * blocks;
        at += bytes;
    }
    return firstRate == 0 ? 0.0
                          : believedSeconds(static_cast<double>(samples) / firstRate, f.size());
}
} // namespace

double containerSeconds(const HeaderBytes& f) {
    bool recognised = false;
    return containerSeconds(f, false, recognised);
}

double containerSeconds(const HeaderBytes& f, bool count, bool& recognised) {
    unsigned char magic[4];
    recognised = false;
    if (!f.read(0, magic, 4))
        return 0.0;
    recognised = true;
    unsigned char box[4];
    if (f.read(4, box, 4) && std::memcmp(box, "ftyp", 4) == 0)
        return mp4Seconds(f);
    if (be32(magic) == kEbmlHeader)
        return matroskaSeconds(f);
    const uint64_t data = afterId3(f, 0);
    unsigned char at[4], adts[7];
    if (f.read(data, at, 4) && std::memcmp(at, "fLaC", 4) == 0)
        return flacSeconds(f, data);
    uint32_t bytes = 0, rate = 0, blocks = 0;
    if (f.read(data, adts, 7) && parseAdts(adts, bytes, rate, blocks))
        return adtsSeconds(f, data);
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xFF && (magic[1] & 0xE0) == 0xE0))
        return mp3Seconds(f, data, count);
    recognised = false;
    return 0.0;
}

double oggSeconds(const unsigned char* bytes, size_t size, const std::atomic<bool>* cancelled) {
    struct Part {
        bool vorbis = false;
        uint32_t serial = 0;
        uint32_t rate = 0;
        uint64_t mostPerPacket = 0;
        int64_t granule = -1;
        uint64_t packets = 0;
        uint64_t lost = 0; // bytes of damage stepped over, each of which may have held a packet
    };
    double total = 0.0;
    bool known = true;
    auto finish = [&](const Part& p) {
        if (!p.vorbis)
            return;
        if (p.granule < 0 || p.rate < 1000 || p.rate > 768000 ||
            static_cast<uint64_t>(p.granule) > (p.packets + p.lost) * p.mostPerPacket)
            known = false;
        else
            total += static_cast<double>(p.granule) / p.rate;
    };
    OggPages pages(bytes, size, 0, cancelled, true);
    OggPage page;
    Part part;
    bool inFirst = false; // in the run of first pages that opens a part
    while (pages.next(page)) {
        if (page.flags & OggPage::kFirst) {
            if (!inFirst) {
                finish(part);
                part = Part();
            }
            inFirst = true;
            if (!part.vorbis && page.bodySize >= 30 &&
                std::memcmp(page.body, "\x01vorbis", 7) == 0) {
                part.vorbis = true;
                part.serial = page.serial;
                part.rate = le32(page.body + 12);
                part.mostPerPacket = (1u << std::min(13, page.body[28] >> 4)) / 2;
            }
        } else {
            inFirst = false;
        }
        part.lost += pages.skipped();
        if (!part.vorbis || page.serial != part.serial)
            continue;
        if (page.granule != -1)
            part.granule = page.granule;
        for (int s = 0; s < page.segments; ++s)
            part.packets += page.lacing[s] < 255;
    }
    finish(part);
    return known && !pages.gaveUp() ? total : 0.0;
}
