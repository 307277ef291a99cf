// Which decoder opens a file, in which order and why.
#include "audio/audio_source.h"

#include "system/text.h"

#include <windows.h>

#include <cstring>

std::unique_ptr<AudioSource> openAudio(const std::string& path, std::string& error) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = "cannot open " + path;
        return nullptr;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = path + " is a folder, not an audio file";
        return nullptr;
    }
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot open " + path;
        return nullptr;
    }
    char magic[4] = {};
    DWORD got = 0;
    LARGE_INTEGER size = {};
    GetFileSizeEx(f, &size);
    ReadFile(f, magic, sizeof magic, &got, nullptr);
    CloseHandle(f);
    if (size.QuadPart == 0) {
        error = path + " is empty";
        return nullptr;
    }
    const bool riff = got == 4 && std::memcmp(magic, "RIFF", 4) == 0;
    const bool ogg = got == 4 && std::memcmp(magic, "OggS", 4) == 0;

    // 1. A WAV file goes to the project's own reader, which reads every PCM and float WAV and
    //    refuses a corrupt one at once. NOTE: under Wine, Media Foundation's WAV source (through
    //    GStreamer) hangs on a corrupt chunk size instead of failing.
    // 2. The system's own decoders (Media Foundation) take everything else the user's system
    //    plays: MP3, AAC/M4A, WMA, FLAC from Windows 10 on, the audio of video files, WAV
    //    encodings the reader does not know (ADPCM, ...), and under Wine whatever GStreamer
    //    decodes, Ogg Vorbis included.
    // 3. stb_vorbis for an Ogg Vorbis file the system does not decode (Windows has no Vorbis
    //    codec of its own); its headers are checked first, since stb_vorbis trusts their
    //    lengths.
    if (riff) {
        bool unsupported = false;
        auto source = openWav(path, error, &unsupported);
        std::string mfError;
        if (!source && unsupported && (source = openMediaFoundation(path, mfError)))
            error.clear();
        return source;
    }
    std::string mfError;
    if (auto source = openMediaFoundation(path, mfError))
        return source;
    if (ogg)
        return openVorbis(path, error);
    error = mfError;
    return nullptr;
}
