// Walking the nested structure of MP4 (boxes) and Matroska/WebM (EBML elements) from bytes read
// at offsets, every size checked against what holds it.
#pragma once

#include "audio/header_bytes.h"

#include <cstdint>

uint32_t be32(const unsigned char* p);
uint64_t be64(const unsigned char* p);

// The most boxes or elements walked at one level: a file that needs more is left alone.
constexpr int kMostBoxes = 512;

// One box of an MP4: where it starts, where its body starts and where it ends.
struct Box {
    char type[4] = {};
    uint64_t start = 0, body = 0, end = 0;
};

// The box at `at`, which must end by `limit`.
bool readBox(const HeaderBytes& f, uint64_t at, uint64_t limit, Box& box);

// The first box of `type` among the boxes from `at` to `limit`.
bool findBox(const HeaderBytes& f, uint64_t at, uint64_t limit, const char* type, Box& box);

// The handler of an MP4 track (its mdia's hdlr: "soun", "vide", ...); false when it has none.
bool trackHandler(const HeaderBytes& f, const Box& trak, char handler[4]);

// One EBML element: its ID, where it starts, where its body starts and where it ends (the end of
// what holds it, for an element of unknown size).
struct Element {
    uint32_t id = 0;
    uint64_t start = 0, body = 0, end = 0;
    bool sized = true; // false for an element of unknown size
};

// The element at `at`, which must end by `limit`.
bool readElement(const HeaderBytes& f, uint64_t at, uint64_t limit, Element& e);

// The unsigned value of an element of at most 8 bytes.
bool elementValue(const HeaderBytes& f, const Element& e, uint64_t& value);

// Matroska's IDs used here.
enum : uint32_t {
    kEbmlHeader = 0x1A45DFA3,
    kSegment = 0x18538067,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackType = 0x83,
    kVoid = 0xEC,
};
