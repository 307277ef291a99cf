// What a run shows of its progress: the progress line, with the time left, and the host window's
// text of what plays.
#pragma once

#include "audio/playlist.h"
#include "list_length.h"
#include "cli/options.h"

#include <memory>
#include <mutex>
#include <string>

// What the frame loop is playing, written by the visualisation thread, read by the host's.
class NowPlaying {
public:
    void set(const std::string& track, size_t index, double seconds, double length);
    // "2. song.flac", then "0:12 of 3:00, 2:48 left"; empty before the first frame.
    std::wstring text() const;

private:
    mutable std::mutex mutex_;
    std::string track_;
    size_t index_ = 0;
    double seconds_ = -1.0;
    double length_ = 0.0;
};

// Told of each track and each frame, it shows the progress line twice a second (unless --quiet)
// and sets what the host's window shows four times a second.
class RunProgress {
public:
    // offline: frames as fast as they draw, so that the line tells the time left; period: the
    // seconds of sound a frame.
    RunProgress(const Options& opt, bool offline, double period, NowPlaying& nowPlaying);

    // The run started at `now` (secondsNow()).
    void start(double now);

    // Sums the length of the whole list (none of whose entries has been taken) beside the run,
    // for the time left of a run that does not keep to the clock.
    void sumList(TrackList tracks);

    // The track that plays from now on: its number in the list, its name, the length it declares
    // (0: none).
    void track(size_t index, const std::string& name, double seconds);

    // Frame number `frame` drawn, at t seconds into the current track; before: the seconds of
    // the tracks before it.
    void frame(long long frame, double before, double t);

private:
    // Where the run's sound time will end, in seconds (0: not known).
    double runEnd(double before, bool& sure) const;

    const Options& opt_;
    const bool offline_;
    const double period_;
    NowPlaying& nowPlaying_;
    std::unique_ptr<ListLength> whole_; // summing the list's length, for the time left
    size_t track_ = 0;
    std::string trackName_;
    double trackSeconds_ = 0.0;
    double start_ = 0.0;
    double lastProgress_ = 0.0;
    double lastShown_ = -1.0; // when nowPlaying was last set
};
