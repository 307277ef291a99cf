// The bytes of a file as the header readers see them, and the one rule for a length those bytes
// could hold.
#pragma once

#include <cstdint>

// The bytes of a file, read at offsets.
class HeaderBytes {
public:
    virtual ~HeaderBytes() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes from at: false unless they lie within the size and all came.
    bool read(uint64_t at, void* into, uint32_t n) const;

private:
    virtual bool fetch(uint64_t at, void* into, uint32_t n) const = 0;
};

// seconds, when a file of fileSize bytes could hold that much sound (at 4 kbit/s or more);
// else 0: a declared length beyond it is a lie, left unknown. The system's decoders' lengths
// and the headers' are judged alike, so that both say the same.
double believedSeconds(double seconds, uint64_t fileSize);
