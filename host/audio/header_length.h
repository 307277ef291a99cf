// A track's length read from its container's header, without opening a decoder.
#pragma once

#include "audio/header_bytes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The length in seconds that a FLAC's STREAMINFO, an MP3's Xing/Info or VBRI frame count (less
// LAME's encoder delay and padding; with neither, the data's size at the frames' bit rate, when
// every frame sampled has the same), an ADTS stream's frames counted, or an MP4's first sound
// track (its edit list, or its media header) or a Matroska/WebM file's sound blocks declare. 0 when
// the bytes are none of these, or their header cannot be read or is not believed: a length beyond
// what the bytes could hold at 4 kbit/s, as the system's decoders judge, or counts the data could
// not hold. Every size and count read is checked against the size before use; a bounded number of
// boxes, tags and bytes is read (an ADTS stream's headers are read to its end, in blocks).
double containerSeconds(const HeaderBytes& bytes);

// containerSeconds, and whether the bytes are one of its formats at all (else the system's
// decoders' own length is the one to take). With count set, an MP3 whose header cannot say (no
// frame count, frames of different bit rates) has its frames counted to its end instead: what
// the full open takes, where a header's reading has to stay short.
double containerSeconds(const HeaderBytes& bytes, bool count, bool& recognised);

// The length an Ogg file declares: the sum of its Vorbis parts' last granule positions, each at
// its own rate; 0 (unknown) when a part's is more than its packets, and the damaged bytes
// stepped over, could hold (no Vorbis packet holds more than half its longest block), or when
// damage ends the reading early. The pages are
// read until the end, or until *cancelled is set.
double oggSeconds(const unsigned char* bytes, size_t size, const std::atomic<bool>* cancelled);

// The length the header of the file at path declares: containerSeconds's formats, and an Ogg
// Vorbis stream's granule positions or a WAV's data size as the project's own readers find them.
// 0 when no header says: the full open (openAudio) is then the one to ask.
double headerSeconds(const std::string& path);

// containerSeconds(count set) of the file at path: true when the file is one of its formats
// (seconds then its length, 0 when unknown), false when it is none or cannot be read.
bool countedSeconds(const std::string& path, double& seconds);
