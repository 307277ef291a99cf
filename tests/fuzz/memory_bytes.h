// The fuzz input as a header reader's bytes: a read the reader's size check let past aborts.
#pragma once

#include "audio/header_length.h"

#include <cstdlib>
#include <cstring>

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
