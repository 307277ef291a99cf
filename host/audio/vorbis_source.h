// Ogg Vorbis through stb_vorbis, opened on its own.
#pragma once

#include "audio/audio_source.h"

#include <string>

// Opens the Vorbis stream of an Ogg file; OtherDecoder for an Ogg of another sound codec.
Opened openVorbis(const std::string& path);
