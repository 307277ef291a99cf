// The length of a Matroska/WebM file's sound, read from its blocks.
#pragma once

#include "audio/header_bytes.h"

// The length of a Matroska/WebM file's first sound track: its last block's time and about one
// block's length more. Every block header is read; 0 when there is none, or an element of
// unknown size (a live stream's) is met.
double matroskaSeconds(const HeaderBytes& bytes);
