// Fuzzes the header reader of FLAC, MP3, ADTS, MP4 and Matroska: it must read only within the
// bytes, end, and give a length that is a number no more than the bytes could hold at 4 kbit/s.
#include "audio/header_length.h"
#include "memory_bytes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const double seconds = containerSeconds(Memory(data, size));
    if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(size) * 8 / 4000)
        std::abort();
    return 0;
}
