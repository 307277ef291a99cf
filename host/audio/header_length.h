// A track's length read from its container's header, without opening a decoder.
#pragma once

#include <string>

// The length in seconds that the header of the file at path declares: FLAC's STREAMINFO, an
// MP3's Xing/Info or VBRI frame count (or, with neither, its constant bit rate over the data's
// size), an MP4's movie header, an Ogg Vorbis stream's granule positions, a WAV's data size.
// 0 when the file has no such header, or one that cannot be read or is not believed: the full
// open (openAudio) is then the one to ask. Every size and count read is checked against the
// file's size before use, and only a bounded part of the file is read (the Ogg walk aside,
// which reads the pages once, as its open does).
double headerSeconds(const std::string& path);
