// A file as a Media Foundation byte stream, read with some of its bytes read as others.
#pragma once

#include "audio/sound_only.h"

#include <string>
#include <vector>

struct IMFByteStream;

// A readable, seekable byte stream of the file at the system path, whose bytes under each patch
// read as the patch's; nullptr when the file cannot be opened. The caller releases it.
IMFByteStream* patchedFileStream(const std::wstring& path, std::vector<BytePatch> patches);
