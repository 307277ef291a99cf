// Reading a track's length from its container's header: FLAC, MP3 and MP4/M4A, from bytes read
// at offsets.
#include "audio/header_length.h"

#include <cstring>
#include <vector>

namespace {

// The most boxes walked at one level of an MP4, ID3v2 tags skipped before a FLAC or MP3, and
// bytes searched for an MP3's first frame: a file that needs more is left to the full open.
constexpr int kMostBoxes = 512;
constexpr int kMostTags = 8;
constexpr uint32_t kFrameSearch = 64 << 10;

uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

uint64_t be64(const unsigned char* p) {
    return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4);
}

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

// MP3: the Xing/Info or VBRI frame's count of frames, or with neither, the data's size at the
// first frame's bit rate.
double mp3Seconds(const HeaderBytes& f, uint64_t at) {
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
            return 0.0; // no count of frames: the full open decides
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

// One box of an MP4: where its body starts and where it ends.
struct Box {
    char type[4] = {};
    uint64_t body = 0, end = 0;
};

// The box at `at`, which must end by `limit`.
bool readBox(const HeaderBytes& f, uint64_t at, uint64_t limit, Box& box) {
    unsigned char h[16];
    if (at + 8 > limit || !f.read(at, h, 8))
        return false;
    std::memcpy(box.type, h + 4, 4);
    uint64_t size = be32(h);
    box.body = at + 8;
    if (size == 1) {
        if (!f.read(at + 8, h + 8, 8))
            return false;
        size = be64(h + 8);
        box.body = at + 16;
    } else if (size == 0) {
        size = limit - at; // to the end of what holds it
    }
    if (size < box.body - at || size > limit - at)
        return false;
    box.end = at + size;
    return true;
}

// The first box of `type` among the boxes from `at` to `limit`.
bool findBox(const HeaderBytes& f, uint64_t at, uint64_t limit, const char* type, Box& box) {
    for (int n = 0; n < kMostBoxes && readBox(f, at, limit, box); ++n) {
        if (std::memcmp(box.type, type, 4) == 0)
            return true;
        at = box.end;
    }
    return false;
}

// Whether a moov box holds a sound track (a trak whose mdia's hdlr says soun).
bool hasSound(const HeaderBytes& f, const Box& moov) {
    uint64_t at = moov.body;
    Box trak;
    for (int n = 0; n < kMostBoxes && findBox(f, at, moov.end, "trak", trak); ++n) {
        Box mdia, hdlr;
        unsigned char h[12];
        if (findBox(f, trak.body, trak.end, "mdia", mdia) &&
            findBox(f, mdia.body, mdia.end, "hdlr", hdlr) && hdlr.end - hdlr.body >= 12 &&
            f.read(hdlr.body, h, 12) && std::memcmp(h + 8, "soun", 4) == 0)
            return true;
        at = trak.end;
    }
    return false;
}

// MP4/M4A: the movie header's duration over its time scale, where the movie has a sound
// track. The top-level boxes are walked by their sizes, so that a moov after the mdat is found.
double mp4Seconds(const HeaderBytes& f) {
    Box moov, mvhd;
    unsigned char h[32];
    if (!findBox(f, 0, f.size(), "moov", moov) || !findBox(f, moov.body, moov.end, "mvhd", mvhd) ||
        mvhd.end - mvhd.body < 32 || !f.read(mvhd.body, h, 32) || !hasSound(f, moov))
        return 0.0;
    const bool wide = h[0] == 1;
    const uint32_t scale = be32(h + (wide ? 20 : 12));
    const uint64_t duration = wide ? be64(h + 24) : be32(h + 16);
    if (scale == 0 || duration == 0 || duration == (wide ? ~0ull : 0xFFFFFFFFull))
        return 0.0;
    return believedSeconds(static_cast<double>(duration) / scale, f.size());
}

} // namespace

bool HeaderBytes::read(uint64_t at, void* into, uint32_t n) const {
    return at <= size() && n <= size() - at && fetch(at, into, n);
}

double containerSeconds(const HeaderBytes& f) {
    unsigned char magic[4];
    if (!f.read(0, magic, 4))
        return 0.0;
    unsigned char box[4];
    if (f.read(4, box, 4) && std::memcmp(box, "ftyp", 4) == 0)
        return mp4Seconds(f);
    const uint64_t data = afterId3(f, 0);
    unsigned char at[4];
    if (f.read(data, at, 4) && std::memcmp(at, "fLaC", 4) == 0)
        return flacSeconds(f, data);
    if (std::memcmp(magic, "ID3", 3) == 0 || (magic[0] == 0xFF && (magic[1] & 0xE0) == 0xE0))
        return mp3Seconds(f, data);
    return 0.0;
}

double believedSeconds(double seconds, uint64_t fileSize) {
    return seconds > 0 && seconds <= static_cast<double>(fileSize) * 8 / 4000 ? seconds : 0.0;
}
