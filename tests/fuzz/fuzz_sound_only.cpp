// Fuzzes the search for a video's tracks other than its sound: it must read only within the
// bytes and end, and each patch must lie within them and over an MP4 trak box's type or a
// Matroska TrackEntry's ID, once each. Also the full open's length (MP3 frames counted), bounded
// as the header's is.
#include "audio/header_length.h"
#include "audio/sound_only.h"
#include "memory_bytes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const Memory bytes(data, size);
    std::set<uint64_t> seen;
    for (const BytePatch& p : soundOnlyPatches(bytes)) {
        if (p.count == 0 || p.at > size || p.count > size - p.at || !seen.insert(p.at).second)
            std::abort();
        const bool trak = p.count == 4 && std::memcmp(data + p.at, "trak", 4) == 0 &&
                          std::memcmp(p.bytes, "free", 4) == 0;
        const bool entry = p.count == 1 && data[p.at] == 0xAE && p.bytes[0] == 0xEC;
        if (!trak && !entry)
            std::abort();
    }
    bool recognised = false;
    const double seconds = containerSeconds(bytes, true, recognised);
    if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(size) * 8 / 4000 ||
        (seconds > 0 && !recognised))
        std::abort();
    return 0;
}
