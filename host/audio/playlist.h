// The tracks to play: the AUDIO arguments in order, with .m3u and .m3u8 playlists read out as
// they play.
#pragma once

#include "system/file_identity.h"

#include <functional>
#include <string>
#include <vector>

// How deep playlists may name playlists; the list that would open one level further is
// reported by name instead.
constexpr int kMaxPlaylistDepth = 8;

// The largest playlist file read.
constexpr size_t kMaxPlaylistBytes = 16u << 20;

struct Track {
    std::string path;
    std::string error; // set when the entry names no playable file (a playlist that failed)
};

// The tracks of the arguments in play order, handed out one at a time. Each file is handed out
// as it is, each playlist's entries in its place (paths relative to the playlist's folder, `#`
// lines skipped; UTF-16 with a byte-order mark, .m3u8 UTF-8, .m3u UTF-8 or else the system's
// code page). A playlist is read only when play reaches it, and only the playlists open at the
// moment are held, so the first track comes at once however many the lists name. A playlist
// that cannot be read, names no track, names itself (also through another, or by another
// spelling of its name) or lies deeper than kMaxPlaylistDepth gives one entry with its error.
class TrackList {
public:
    // Why a playlist's entry may not be played (an output of this run), or "" when it may.
    using Refusal = std::function<std::string(const std::string& path)>;

    explicit TrackList(std::vector<std::string> args, Refusal refuse = nullptr);

    // The next entry, or false after the last.
    bool next(Track& out);

    // The same list again, from its start.
    TrackList fresh() const {
        TrackList list(args_, refuse_);
        list.last_ = last_;
        return list;
    }

    // Hands out no entry after the nth (counting from 1).
    void endAfter(size_t n) {
        last_ = n;
    }

    // Whether the arguments named anything at all.
    bool empty() const {
        return args_.empty();
    }

    // How many entries next() has handed out.
    size_t taken() const {
        return taken_;
    }

private:
    // A playlist being played: its text (as UTF-8) and how far it has been read.
    struct OpenList {
        std::string path;
        std::string folder; // what its relative entries are relative to
        FileId id;
        std::string text;
        size_t at = 0;
        bool named = false; // it has named an entry
    };

    // Opens the playlist at path onto the stack; false with out holding the entry's error.
    bool open(const std::string& path, Track& out);
    // The list's next entry line, trimmed; false at its end.
    static bool nextEntry(OpenList& list, std::string& line);

    std::vector<std::string> args_;
    size_t arg_ = 0;
    Refusal refuse_;
    std::vector<OpenList> open_; // the innermost last
    size_t taken_ = 0;
    size_t last_ = 0; // 0: no end but the list's
};
