// Ogg Vorbis through stb_vorbis, opened on its own, and the check of its headers.
#pragma once

#include "audio/audio_source.h"

#include <cstddef>
#include <string>

// Opens the Vorbis stream of an Ogg file; OtherDecoder for an Ogg of another sound codec.
Opened openVorbis(const std::string& path);

// The length an Ogg file's Vorbis stream declares (its parts' granule positions summed, as its
// open finds it), read from its pages without decoding; 0 when it declares none, or when its
// headers would not open.
double oggVorbisSeconds(const std::string& path);

// Checks the headers of the Ogg Vorbis stream that vishost would play from an Ogg file: every
// length and count in its comment header must fit in the packet that holds it. True when they
// do; otherwise false with the reason.
bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error);
