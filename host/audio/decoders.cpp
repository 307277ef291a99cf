// The decoders in the order they are asked, each with the first bytes it takes and its open.
#include "audio/decoders.h"

#include "audio/mf_source.h"
#include "audio/vorbis_source.h"
#include "audio/wav_source.h"
#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <cstring>

namespace {

// The first bytes of a file, as many as a decoder looks at to take it.
struct Magic {
    char bytes[4] = {};
    DWORD got = 0;

    bool is(const char* four) const {
        return got == 4 && std::memcmp(bytes, four, 4) == 0;
    }
};

struct Decoder {
    bool (*takes)(const Magic& magic);
    Opened (*open)(const std::string& path);
};

// 1. A WAV file (RIFF or RF64) goes to the project's own reader, which reads PCM and float WAV of
//    up to 8 channels and refuses a corrupt one at once. NOTE: under Wine, Media Foundation's WAV
//    source (through GStreamer) hangs on a corrupt chunk size instead of failing.
// 2. An Ogg file goes to stb_vorbis, which is handed only the pages of its Vorbis stream, with
//    its comment header checked and left out, and decodes in an arena of fixed size: no file
//    makes it allocate, sort or leak beyond that. An Ogg of another sound codec (Opus, FLAC)
//    goes on to the system's decoders.
// 3. The system's own decoders (Media Foundation) take everything else the user's system plays:
//    MP3, AAC/M4A, WMA, FLAC from Windows 10 on, the audio of video files, WAV encodings the
//    reader does not know (ADPCM, ...), and under Wine whatever GStreamer decodes.
// A decoder that leaves the file to another (OtherDecoder) hands it on down the table.
const Decoder kDecoders[] = {
    {[](const Magic& m) { return m.is("RIFF") || m.is("RF64"); }, openWav},
    {[](const Magic& m) { return m.is("OggS"); }, openVorbis},
    {[](const Magic&) { return true; }, openMediaFoundation},
};

} // namespace

bool audioFileStands(const std::string& path, std::string& error) {
    const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = lastError("cannot open " + path);
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = path + " is a folder, not an audio file";
        return false;
    }
    return true;
}

std::unique_ptr<AudioSource> openAudio(const std::string& path, std::string& error) {
    if (!audioFileStands(path, error))
        return nullptr;
    HANDLE f = CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = lastError("cannot open " + path);
        return nullptr;
    }
    Magic magic;
    LARGE_INTEGER size = {};
    GetFileSizeEx(f, &size);
    ReadFile(f, magic.bytes, sizeof magic.bytes, &magic.got, nullptr);
    CloseHandle(f);
    if (size.QuadPart == 0) {
        error = path + " is empty";
        return nullptr;
    }
    // The first decoder that leaves the file to another keeps its reason, unless a later one
    // opens the file or has the only reason.
    Opened opened;
    for (const Decoder& d : kDecoders) {
        if (!d.takes(magic))
            continue;
        Opened next = d.open(path);
        if (next.status == OpenStatus::Opened || opened.error.empty())
            opened = std::move(next);
        if (opened.status != OpenStatus::OtherDecoder)
            break;
    }
    error = opened.error;
    return std::move(opened.source);
}
