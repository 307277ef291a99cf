// MP4 boxes and Matroska's EBML elements, read at offsets within what holds them.
#include "audio/container_boxes.h"

#include <cstring>

uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

uint64_t be64(const unsigned char* p) {
    return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4);
}

bool readBox(const HeaderBytes& f, uint64_t at, uint64_t limit, Box& box) {
    unsigned char h[16];
    if (limit < 8 || at > limit - 8 || !f.read(at, h, 8))
        return false;
    std::memcpy(box.type, h + 4, 4);
    uint64_t size = be32(h);
    box.start = at;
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

bool findBox(const HeaderBytes& f, uint64_t at, uint64_t limit, const char* type, Box& box) {
    for (int n = 0; n < kMostBoxes && readBox(f, at, limit, box); ++n) {
        if (std::memcmp(box.type, type, 4) == 0)
            return true;
        at = box.end;
    }
    return false;
}

bool trackHandler(const HeaderBytes& f, const Box& trak, char handler[4]) {
    Box mdia, hdlr;
    unsigned char h[12];
    if (!findBox(f, trak.body, trak.end, "mdia", mdia) ||
        !findBox(f, mdia.body, mdia.end, "hdlr", hdlr) || hdlr.end - hdlr.body < 12 ||
        !f.read(hdlr.body, h, 12))
        return false;
    std::memcpy(handler, h + 8, 4);
    return true;
}

namespace {

// A variable-length number of 1 to `most` bytes at `at`: its value (with the length marker
// kept for an ID, taken out for a size) and its length; all ones in a size mean unknown.
bool readVint(const HeaderBytes& f, uint64_t at, int most, bool keepMarker, uint64_t& value,
              int& length, bool& unknown) {
    unsigned char b[8];
    if (!f.read(at, b, 1) || b[0] == 0)
        return false;
    length = 1;
    while (!(b[0] & (0x80 >> (length - 1))))
        ++length;
    if (length > most || !f.read(at, b, static_cast<uint32_t>(length)))
        return false;
    const uint64_t marker = 0x80u >> (length - 1);
    value = keepMarker ? b[0] : b[0] & (marker - 1);
    bool ones = (b[0] & (marker - 1)) == marker - 1;
    for (int i = 1; i < length; ++i) {
        value = (value << 8) | b[i];
        ones = ones && b[i] == 0xFF;
    }
    unknown = !keepMarker && ones;
    return true;
}

} // namespace

bool readElement(const HeaderBytes& f, uint64_t at, uint64_t limit, Element& e) {
    uint64_t id = 0, size = 0;
    int idLength = 0, sizeLength = 0;
    bool unknown = false;
    if (at >= limit || !readVint(f, at, 4, true, id, idLength, unknown) ||
        !readVint(f, at + idLength, 8, false, size, sizeLength, unknown))
        return false;
    e.id = static_cast<uint32_t>(id);
    e.start = at;
    e.body = at + idLength + sizeLength;
    if (e.body > limit)
        return false;
    e.sized = !unknown;
    if (unknown) {
        e.end = limit;
        return true;
    }
    if (size > limit - e.body)
        return false;
    e.end = e.body + size;
    return true;
}

bool elementValue(const HeaderBytes& f, const Element& e, uint64_t& value) {
    const uint64_t n = e.end - e.body;
    unsigned char b[8];
    if (!e.sized || n > 8 || !f.read(e.body, b, static_cast<uint32_t>(n)))
        return false;
    value = 0;
    for (uint64_t i = 0; i < n; ++i)
        value = (value << 8) | b[i];
    return true;
}
