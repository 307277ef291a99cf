// --track N: the one entry of the list a run plays, and the line for a list too short for it.
#pragma once

#include "audio/playlist.h"

#include <string>

class ChosenTrack {
public:
    // n counts from 1; 0 chooses every entry.
    explicit ChosenTrack(long long n) : n_(n > 0 ? static_cast<size_t>(n) : 0) {}

    // Ends the list at the chosen entry.
    void narrow(TrackList& tracks) const {
        if (n_ > 0)
            tracks.endAfter(n_);
    }

    // Whether the entry the list handed out last is one to play.
    bool wanted(const TrackList& tracks) const {
        return n_ == 0 || tracks.taken() == n_;
    }

    // Once the list is read out: whether it ended before the chosen entry.
    bool beyondEnd(const TrackList& tracks) const {
        return tracks.taken() < n_;
    }

    // The error line for a list that ended before the chosen entry.
    std::string beyondEndError(const TrackList& tracks) const {
        return "--track " + std::to_string(n_) + ": the list has only " +
               std::to_string(tracks.taken()) + " track(s)";
    }

private:
    size_t n_;
};
