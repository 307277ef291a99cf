// A track's length from its file's header, and the tracks of a video other than its sound: the
// file read at offsets, and each format to its reader.
#include "audio/header_length.h"
#include "audio/sound_only.h"

#include "audio/vorbis_source.h"
#include "audio/wav_source.h"
#include "system/path.h"

#include <windows.h>

#include <cstring>

namespace {

class File : public HeaderBytes {
public:
    explicit File(const std::string& path)
        : handle_(CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {
        LARGE_INTEGER size = {};
        if (handle_ != INVALID_HANDLE_VALUE && GetFileSizeEx(handle_, &size))
            size_ = static_cast<uint64_t>(size.QuadPart);
    }
    ~File() override {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    uint64_t size() const override {
        return size_;
    }

private:
    bool fetch(uint64_t at, void* into, uint32_t n) const override {
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(at);
        DWORD got = 0;
        return handle_ != INVALID_HANDLE_VALUE &&
               SetFilePointerEx(handle_, pos, nullptr, FILE_BEGIN) &&
               ReadFile(handle_, into, n, &got, nullptr) && got == n;
    }

    HANDLE handle_;
    uint64_t size_ = 0;
};

} // namespace

double headerSeconds(const std::string& path) {
    unsigned char magic[4];
    {
        const File f(path);
        if (!f.read(0, magic, sizeof magic))
            return 0.0;
        const double seconds = containerSeconds(f);
        if (seconds > 0)
            return seconds;
    }
    // The project's own readers of WAV and Ogg Vorbis read no more than their headers (and
    // Ogg's pages) before they start; they say what the file declares.
    if (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RF64", 4) == 0) {
        const Opened wav = openWav(path);
        return wav.status == OpenStatus::Opened ? wav.source->expectedSeconds : 0.0;
    }
    if (std::memcmp(magic, "OggS", 4) == 0)
        return oggVorbisSeconds(path);
    return 0.0;
}

std::vector<BytePatch> soundOnlyFilePatches(const std::string& path, bool& matroska) {
    const File f(path);
    unsigned char magic[4];
    matroska = f.read(0, magic, 4) && std::memcmp(magic, "\x1a\x45\xdf\xa3", 4) == 0;
    return soundOnlyPatches(f);
}

bool countedSeconds(const std::string& path, double& seconds) {
    bool recognised = false;
    seconds = containerSeconds(File(path), true, recognised);
    return recognised;
}
