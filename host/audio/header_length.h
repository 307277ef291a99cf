// A track's length read from its container's header, without opening a decoder.
#pragma once

#include <cstdint>
#include <string>

// The bytes of a file, read at offsets.
class HeaderBytes {
public:
    virtual ~HeaderBytes() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes from at: false unless they lie within the size and all came.
    bool read(uint64_t at, void* into, uint32_t n) const;

private:
    virtual bool fetch(uint64_t at, void* into, uint32_t n) const = 0;
};

// The length in seconds that a FLAC's STREAMINFO, an MP3's Xing/Info or VBRI frame count (less
// LAME's encoder delay and padding; with neither, its first frame's bit rate over the data's
// size) or an MP4's movie header (of a movie with a sound track) declares. 0 when the bytes are
// none of these, or their header cannot be read or is not believed: a length beyond what the
// bytes could hold at 4 kbit/s, as the system's decoders judge, or counts the data could not
// hold. Every size and count read is checked against the size before use; a bounded number of
// boxes, tags and bytes is read.
double containerSeconds(const HeaderBytes& bytes);

// seconds, when a file of fileSize bytes could hold that much sound (at 4 kbit/s or more);
// else 0: a declared length beyond it is a lie, left unknown. The system's decoders' lengths
// and the headers' are judged alike, so that both say the same.
double believedSeconds(double seconds, uint64_t fileSize);

// The length the header of the file at path declares: containerSeconds's formats, and an Ogg
// Vorbis stream's granule positions or a WAV's data size as the project's own readers find them.
// 0 when no header says: the full open (openAudio) is then the one to ask.
double headerSeconds(const std::string& path);
