// The project's own WAV reader, opened on its own.
#pragma once

#include "audio/audio_source.h"

#include <string>

// Opens a RIFF or RF64 WAV file; OtherDecoder for an encoding the reader does not know.
Opened openWav(const std::string& path);
