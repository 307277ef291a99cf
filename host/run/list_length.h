// The length of a run's whole list of tracks, summed on a thread of its own while the run plays.
#pragma once

#include "audio/playlist.h"

#include <windows.h>

#include <memory>

// Reads out its own copy of the list for the length each track's file declares, from its header
// where it has one (opening the track in full where not), so that the first track plays at once
// and a long list costs the run nothing.
class ListLength {
public:
    // No more entries than this are counted; a longer list's sum stays incomplete.
    static constexpr size_t kMaxCounted = 10000;

    // tracks: a list none of whose entries has been taken yet.
    explicit ListLength(TrackList tracks);
    ~ListLength();
    ListLength(const ListLength&) = delete;
    ListLength& operator=(const ListLength&) = delete;

    // The declared lengths summed so far, in seconds; complete once every entry is counted and
    // each declared its length.
    double seconds(bool& complete) const;

private:
    struct State;
    static DWORD WINAPI walk(void* state);

    std::shared_ptr<State> state_; // shared with the thread, which may outlive the object
    HANDLE thread_ = nullptr;
};
