// The system's own decoders (Media Foundation), opened on their own.
#pragma once

#include "audio/audio_source.h"

#include <string>

// Opens whatever the system's decoders play.
Opened openMediaFoundation(const std::string& path);
