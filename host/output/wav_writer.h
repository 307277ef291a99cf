// A WAV file of 32-bit float stereo, written beside its place and renamed in when closed.
#pragma once

#include "output/output_file.h"

#include <cstddef>
#include <string>

class WavWriter {
public:
    // Opens path for a recording at rate frames a second (replacing a file there at close only
    // with overwrite); false with error.
    bool open(const std::string& path, int rate, bool overwrite, std::string& error);

    // Appends frames interleaved stereo frames; false with error.
    bool write(const float* stereo, size_t frames, std::string& error);

    // Fills in the sizes (a recording past 4 GiB keeps the largest the header can say) and
    // renames the file into place; false with error, the file thrown away. A writer not closed
    // leaves nothing at the path.
    bool close(std::string& error);

    // Whether the recording goes straight into a pipe or a device, with no file to show for it.
    bool streamed() const {
        return streamed_;
    }

private:
    OutputFile file_;
    unsigned long long bytes_ = 0;
    std::string error_; // the failure that threw the file away
    bool streamed_ = false;
};
