// Fuzzes the header reader of FLAC, MP3 and MP4: it must read only within the bytes, end, and
// give a length that is a number no more than the bytes could hold at 4 kbit/s.
#include "audio/header_length.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

class Memory : public HeaderBytes {
public:
    Memory(const unsigned char* data, size_t size) : data_(data), size_(size) {}
    uint64_t size() const override {
        return size_;
    }

private:
    bool fetch(uint64_t at, void* into, uint32_t n) const override {
        if (at > size_ || n > size_ - at)
            std::abort(); // a read the size check let past
        std::memcpy(into, data_ + at, n);
        return true;
    }

    const unsigned char* data_;
    size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const double seconds = containerSeconds(Memory(data, size));
    if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(size) * 8 / 4000)
        std::abort();
    return 0;
}
