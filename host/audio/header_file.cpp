// A track's length from its file's header, and the tracks of a video other than its sound: the
// file read at offsets, and each format to its reader.
#include "audio/header_length.h"
#include "audio/sound_only.h"

#include "audio/ogg_streams.h"
#include "audio/wav_source.h"
#include "system/path.h"

#include <windows.h>

#include <climits>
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

// The length an Ogg file's Vorbis stream declares, read from its pages without decoding (as its
// open finds it); 0 when it declares none, or when its headers would not open.
double oggVorbisSeconds(const std::string& path) {
    HANDLE file = CreateFileW(systemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0.0;
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    HANDLE mapping = size.QuadPart > 0 && size.QuadPart <= INT_MAX
                         ? CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)
                         : nullptr;
    const auto* view =
        mapping ? static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0))
                : nullptr;
    double seconds = 0.0;
    if (view) {
        const size_t length = static_cast<size_t>(size.QuadPart);
        VorbisHeaders headers;
        std::string why;
        if (findVorbisStream(view, length, 0, nullptr, headers, why) == OpenStatus::Opened)
            seconds = oggSeconds(view, length, nullptr);
        UnmapViewOfFile(view);
    }
    if (mapping)
        CloseHandle(mapping);
    CloseHandle(file);
    return seconds;
}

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

std::vector<BytePatch> soundOnlyFilePatches(const std::string& path) {
    return soundOnlyPatches(File(path));
}

bool countedSeconds(const std::string& path, double& seconds) {
    bool recognised = false;
    seconds = containerSeconds(File(path), true, recognised);
    return recognised;
}
