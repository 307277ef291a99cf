// Frames as a YUV4MPEG2 stream: a header line, then each frame's 4:2:0 planes.
#pragma once

#include "output/capture.h"
#include "output/output_file.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where the stream's time went, in seconds, for a run's report: the frame loop held up waiting
// for room in the writer's queue, and the writing thread converting, writing (held up by a slow
// reader) and waiting for the next frame.
struct VideoTimes {
    long long frames = 0;
    double waitedForRoom = 0.0;
    double converting = 0.0;
    double writing = 0.0;
    double waitedForFrames = 0.0;
};

class VideoWriter {
public:
    VideoWriter() = default;
    // A stream not closed successfully is thrown away: its temporary file is deleted.
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // Opens path ("-": standard output), a file being written beside it and renamed in at close
    // (replacing a file there only with overwrite); false with error when it cannot be written.
    bool open(const std::string& path, bool overwrite, std::string& error);

    // Writes the stream's header, for frames of width x height (both even) at fps a second.
    bool start(int width, int height, double fps, std::string& error);

    // Hands one frame, in any pixel format, to the writing thread, which converts it (cropped or
    // padded with black to the stream's size) and writes it while the next frame draws. False
    // with error once the file or pipe has refused a frame (a full disk, a reader that went
    // away). The frame's pixels are taken, not copied: frame is left with room from an earlier
    // one.
    bool write(Image& frame, std::string& error);

    // Flushes, closes and renames the file into place; false with error when what was written
    // did not all arrive, the file then thrown away.
    bool close(std::string& error);

    bool started() const {
        return width_ > 0;
    }
    bool toStandardOutput() const {
        return toStdout_;
    }
    // Complete once close has returned.
    VideoTimes times() const {
        return times_;
    }

private:
    bool encode(const Image& frame, std::string& error);
    void drain();
    void stopThread();

    OutputFile file_;
    bool toStdout_ = false;
    bool open_ = false;
    int width_ = 0;
    int height_ = 0;
    std::vector<unsigned char> planes_;

    // The frames on their way to the writing thread, and the rooms it has finished with.
    static constexpr size_t kQueued = 2;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Image> queue_;
    std::vector<Image> spare_;
    bool closing_ = false;
    bool failed_ = false;
    std::string error_;
    VideoTimes times_; // waitedForRoom under mutex_, the rest the writing thread's own
};

// The stream's size for a window of this client size: rounded down to even, at least 2.
int evenSide(int side);
