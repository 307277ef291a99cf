// The tracks to play: the AUDIO arguments in order, with .m3u and .m3u8 playlists read out.
#pragma once

#include <string>
#include <vector>

struct Track {
    std::string path;
    std::string error; // set when the entry names no playable file (a playlist that failed)
};

// A path ending in .m3u or .m3u8 (any case).
bool isPlaylist(const std::string& path);

// The tracks of the arguments: each file as it is, each playlist's entries in its place (paths
// relative to the playlist's folder, `#` lines skipped; .m3u8 is UTF-8, .m3u UTF-8 or else the
// system's code page). A playlist that cannot be read, names no track or names itself (also
// through another) gives one entry with its error instead.
std::vector<Track> expandPlaylists(const std::vector<std::string>& args);

// The tracks of the arguments in play order, handed out one at a time.
class TrackList {
public:
    explicit TrackList(const std::vector<std::string>& args) : tracks_(expandPlaylists(args)) {}

    // The next entry, or false after the last.
    bool next(Track& out) {
        if (at_ >= tracks_.size())
            return false;
        out = tracks_[at_++];
        return true;
    }

    // Whether the arguments named anything at all.
    bool empty() const {
        return tracks_.empty();
    }

    // How many entries next() has handed out.
    size_t taken() const {
        return at_;
    }

private:
    std::vector<Track> tracks_;
    size_t at_ = 0;
};
