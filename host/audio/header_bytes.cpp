// A file's bytes read within their size, and the length a file of that size could hold.
#include "audio/header_bytes.h"

bool HeaderBytes::read(uint64_t at, void* into, uint32_t n) const {
    return at <= size() && n <= size() - at && fetch(at, into, n);
}

double believedSeconds(double seconds, uint64_t fileSize) {
    return seconds > 0 && seconds <= static_cast<double>(fileSize) * 8 / 4000 ? seconds : 0.0;
}
