// The WAV header of 32-bit float stereo, its sizes written once the recording is complete.
#include "output/wav_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kHeader = 44;
// The largest data size whose RIFF size (data + 36) still fits 32 bits, rounded down to whole
// frames.
constexpr uint32_t kMaxData = (0xFFFFFFFFu - 36) / 8 * 8;

void put32(unsigned char* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

} // namespace

bool WavWriter::open(const std::string& path, int rate, bool overwrite, std::string& error) {
    bytes_ = 0;
    error_.clear();
    if (!file_.create(path, overwrite, "the recording", error))
        return false;
    streamed_ = file_.straight();
    unsigned char header[kHeader] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                                     'f', 'm', 't', ' ', 16, 0, 0, 0, 3,   0,   2,   0};
    put32(header + 24, static_cast<uint32_t>(rate));
    put32(header + 28, static_cast<uint32_t>(rate) * 8);
    header[32] = 8;  // block align: two 4-byte samples
    header[34] = 32; // bits
    std::memcpy(header + 36, "data", 4);
    if (file_.straight()) {
        // A pipe cannot seek back to the sizes: a stream's WAV says "to the end" instead.
        put32(header + 4, 0xFFFFFFFFu);
        put32(header + 40, 0xFFFFFFFFu);
    }
    if (!file_.write(header, sizeof header, error)) {
        file_.discard();
        return false;
    }
    return true;
}

bool WavWriter::write(const float* stereo, size_t frames, std::string& error) {
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    if (!file_.isOpen() || frames == 0)
        return true;
    if (!file_.write(stereo, frames * 8, error)) {
        error_ = error;
        file_.discard();
        return false;
    }
    bytes_ += frames * 8;
    return true;
}

bool WavWriter::close(std::string& error) {
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    if (!file_.isOpen())
        return true;
    if (file_.straight())
        return file_.commit(error);
    const uint32_t data = static_cast<uint32_t>(std::min<unsigned long long>(bytes_, kMaxData));
    unsigned char size[4];
    put32(size, data + 36);
    if (!file_.seek(4, error) || !file_.write(size, 4, error)) {
        file_.discard();
        return false;
    }
    put32(size, data);
    if (!file_.seek(40, error) || !file_.write(size, 4, error)) {
        file_.discard();
        return false;
    }
    return file_.commit(error);
}
