// Opening an audio file with the first decoder that takes it.
#pragma once

#include "audio/audio_source.h"

#include <memory>
#include <string>

// Whether path names a file there is to open, as a run's track must; false with error (the
// same words as openAudio's) if not.
bool audioFileStands(const std::string& path, std::string& error);

// Opens a file with the first decoder that takes it; null with error (naming the file) if none.
std::unique_ptr<AudioSource> openAudio(const std::string& path, std::string& error);
