// Finding the tracks of an MP4 or a Matroska/WebM file other than its first sound track, and the
// bytes that hide each one.
#include "audio/sound_only.h"

#include "audio/container_boxes.h"

#include <cstring>

namespace {

std::vector<BytePatch> mp4Patches(const HeaderBytes& f) {
    std::vector<BytePatch> patches;
    Box moov;
    if (!findBox(f, 0, f.size(), "moov", moov))
        return patches;
    bool sound = false;
    uint64_t at = moov.body;
    Box trak;
    for (int n = 0; n < kMostBoxes && findBox(f, at, moov.end, "trak", trak); ++n) {
        at = trak.end;
        char handler[4] = {};
        if (!sound && trackHandler(f, trak, handler) && std::memcmp(handler, "soun", 4) == 0) {
            sound = true;
            continue;
        }
        BytePatch p;
        p.at = trak.start + 4;
        std::memcpy(p.bytes, "free", 4);
        p.count = 4;
        patches.push_back(p);
    }
    if (!sound)
        patches.clear();
    return patches;
}

std::vector<BytePatch> matroskaPatches(const HeaderBytes& f) {
    std::vector<BytePatch> patches;
    Element header, segment, e;
    if (!readElement(f, 0, f.size(), header) || header.id != kEbmlHeader || !header.sized ||
        !readElement(f, header.end, f.size(), segment) || segment.id != kSegment)
        return patches;
    // The Tracks element comes before the clusters; an element of unknown size before it (a
    // live stream's cluster) ends the search.
    uint64_t at = segment.body;
    bool found = false;
    for (int n = 0; n < kMostBoxes && readElement(f, at, segment.end, e) && e.sized; ++n) {
        if ((found = e.id == kTracks))
            break;
        at = e.end;
    }
    if (!found)
        return patches;
    bool sound = false;
    Element entry, field;
    at = e.body;
    for (int n = 0; n < kMostBoxes && readElement(f, at, e.end, entry) && entry.sized; ++n) {
        at = entry.end;
        if (entry.id != kTrackEntry)
            continue;
        uint64_t type = 0;
        uint64_t in = entry.body;
        for (int m = 0; m < kMostBoxes && readElement(f, in, entry.end, field) && field.sized;
             ++m) {
            if (field.id == kTrackType) {
                elementValue(f, field, type);
                break;
            }
            in = field.end;
        }
        if (!sound && type == 2) {
            sound = true;
            continue;
        }
        // Both IDs are one byte long: the entry's size is the Void's.
        BytePatch p;
        p.at = entry.start;
        p.bytes[0] = kVoid;
        p.count = 1;
        patches.push_back(p);
    }
    if (!sound)
        patches.clear();
    return patches;
}

} // namespace

std::vector<BytePatch> soundOnlyPatches(const HeaderBytes& f) {
    unsigned char h[8];
    if (!f.read(0, h, 8))
        return {};
    if (std::memcmp(h + 4, "ftyp", 4) == 0)
        return mp4Patches(f);
    if (be32(h) == kEbmlHeader)
        return matroskaPatches(f);
    return {};
}
