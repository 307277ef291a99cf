// The run's outputs: the frames' pictures (PNG files, the contact sheet, the video), read back as
// each needs, and the recording of their sound; all finished in one place.
#pragma once

#include "output/capture.h"
#include "output/contact_sheet.h"
#include "output/video.h"
#include "output/wav_writer.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// What the run asks of its outputs.
struct OutputSettings {
    std::string captureDir; // PNGs of every `every`th frame; empty: none
    int every = 1;
    std::string sheet;  // the contact sheet; empty: none
    std::string video;  // the video's path as given, for the report ("-": standard output)
    std::string record; // the recording's path, for the report
    bool overwrite = false;
    bool verbose = false;
};

class FrameOutput {
public:
    // video and record: opened, or null when the run writes none.
    FrameOutput(OutputSettings settings, std::FILE* report, VideoWriter* video, WavWriter* record,
                double fps)
        : opt_(std::move(settings)), report_(report), video_(video), record_(record), fps_(fps) {}

    // Takes frame number `frame`, shown at `seconds` into the run, of the plug-in's window where
    // an output wants it.
    bool add(long long frame, double seconds, HWND window, std::string& error);

    // Whether the run records its sound: addSound wants it after every frame.
    bool recording() const {
        return record_ != nullptr;
    }

    // Appends stereo frames of sound, at the run's rate, to the recording.
    bool addSound(const std::vector<float>& stereo, std::string& error);

    // Completes the video, writes the contact sheet and closes the recording, each renamed into
    // place, and says on the report stream what this run wrote ("vishost: wrote PATH"); false
    // with the first failure's error (the other outputs are still completed).
    bool finish(std::string& error);

private:
    Image& grab(HWND window, long long frame);

    const OutputSettings opt_;
    std::FILE* report_;
    VideoWriter* video_;
    WavWriter* record_;
    double fps_;
    ContactSheet sheet_;
    long long captured_ = 0; // PNG files written
    Image image_;            // the back buffer's frame
    Image screen_;           // the screen's
    Image noWindow_;         // what there is to read without a window: nothing
    RECT size_ = {};
    int checksLeft_ = 0;
    // The back buffer's next check against the screen outside a size change, and the gap after.
    static constexpr long long kLongestCheckGap = 1600;
    long long nextCheck_ = 50;
    long long checkGap_ = 50;
    bool screenOnly_ = false;
};
