// Frames as a YUV4MPEG2 stream: a header line, then each frame's 4:2:0 planes.
#pragma once

#include "capture.h"

#include <windows.h>

#include <string>
#include <vector>

class VideoWriter {
public:
    VideoWriter() = default;
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Opens path ("-": standard output); false with error when it cannot be written.
    bool open(const std::string& path, std::string& error);

    // Writes the stream's header, for frames of width x height (both even) at fps a second.
    bool start(int width, int height, double fps, std::string& error);

    // Writes one frame, cropped or padded with black to the stream's size. False with error
    // when the file or pipe refuses it (a full disk, a reader that went away).
    bool write(const Image& frame, std::string& error);

    // Flushes and closes; false with error when what was written did not all arrive.
    bool close(std::string& error);

    bool started() const {
        return width_ > 0;
    }

private:
    bool put(const void* data, size_t size, std::string& error);

    HANDLE handle_ = nullptr;
    bool ownHandle_ = false;
    std::string path_;
    int width_ = 0;
    int height_ = 0;
    std::vector<unsigned char> planes_;
    std::vector<uint32_t> padded_; // two rows, for a frame narrower or shorter than the stream
};

// The stream's size for a window of this client size: rounded down to even, at least 2.
int evenSide(int side);
