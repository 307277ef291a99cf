// The run's progress for a program that supervises it (--progress FILE): blocks of key=value
// lines, as ffmpeg's -progress writes them, so that no program reads a line meant for people.
#pragma once

#include "output/output_file.h"

#include <mutex>
#include <string>

// A block:
//   frame=N           frames drawn so far
//   seconds=S         seconds of sound played so far, over every track
//   state=S           starting, running, or ended (the last block)
//   ending=WORDS      the last block: the summary line's ending, or "none" for a run that
//                     ended before its frame loop (a refused track, a plug-in that will not load)
//   exit_code=N       the last block: vishost's exit code
//   output=PATH       the last block: one for each file the run wrote, percent-encoded as
//                     --encoded-paths writes a path
//   progress=continue (every block but the last) or progress=end
// A named pipe or a device takes each block as it comes; a file is complete when the run ends.
class ProgressFeed {
public:
    // Opens the feed and writes the first block (state=starting); false with error.
    bool open(const std::string& path, bool overwrite, std::string& error);

    // Frame number `frames` drawn, `seconds` of sound in: a block at most twice a second.
    void frame(long long frames, double seconds);

    // A file the run wrote, named in the last block.
    void wrote(const std::string& path);

    // The frame loop's ending (its summary line's words) and its count of frames.
    void ended(const char* words, long long frames);

    // Writes the last block with the run's exit code and closes the feed (a file is renamed in).
    void end(int exitCode);

private:
    void write(const std::string& block);

    std::mutex mutex_;
    OutputFile file_;
    bool open_ = false;
    long long frames_ = 0;
    double seconds_ = 0.0;
    double lastBlock_ = -1.0;
    std::string ending_ = "none";
    std::string outputs_;
};

// The process's one feed: a run has at most one.
ProgressFeed& progressFeed();
