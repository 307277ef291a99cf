// A video file as the system's decoders see it when only its sound is wanted: its other tracks
// hidden, so that no decoder is set up for its picture.
#pragma once

#include "audio/header_length.h"

#include <cstdint>
#include <string>
#include <vector>

// Bytes of the file to read as other bytes: `count` bytes at `at` read as `bytes`.
struct BytePatch {
    uint64_t at = 0;
    unsigned char bytes[4] = {};
    uint32_t count = 0;
};

// The patches that hide every track of an MP4 (a trak box made a free box of the same size) or a
// Matroska/WebM file (a TrackEntry made a Void element of the same size) but its first sound
// track. None when the file is neither, holds no sound track, or holds nothing else; a bounded
// number of boxes and elements is read, each size checked against what holds it.
std::vector<BytePatch> soundOnlyPatches(const HeaderBytes& bytes);

// soundOnlyPatches of the file at path; none when it cannot be read.
std::vector<BytePatch> soundOnlyFilePatches(const std::string& path);
