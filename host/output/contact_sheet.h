// A contact sheet of a run: at most kMaxTiles small frames spread evenly over it, each labelled
// with its time.
#pragma once

#include "output/capture.h"

#include <string>
#include <vector>

class ContactSheet {
public:
    static constexpr int kMaxTiles = 100;
    static constexpr int kColumns = 10;
    static constexpr int kTileSide = 160; // a tile fits a square of this side
    static constexpr int kGap = 4;
    static constexpr uint32_t kBackground = 0x303030;

    // Whether frame number `frame` (counted from 0, every frame of the run) is one the sheet
    // keeps: every step()-th. The run's length is not known ahead, so once kMaxTiles are held
    // every other tile goes and the step doubles, keeping between half of kMaxTiles and
    // kMaxTiles, evenly spaced, from the first frame on.
    bool wants(long long frame) const {
        return frame % step_ == 0;
    }

    // Takes a small copy of frame number `frame` (one it wants), shown at `seconds` into the run.
    void add(long long frame, const Image& image, double seconds);

    // The sheet: tiles in rows of up to kColumns, each its frame's time in its lower left
    // corner, on a dark background. Empty when no frame was taken.
    Image render() const;

    // Renders the sheet and writes it as a PNG through a temporary file; false with error.
    bool write(const std::string& path, bool overwrite, std::string& error) const;

    size_t tiles() const {
        return tiles_.size();
    }
    // The times of the tiles held, in seconds, in order.
    std::vector<double> times() const;
    long long step() const {
        return step_;
    }

private:
    struct Tile {
        Image image; // Bgrx_TopDown, labelled
        long long frame;
        double seconds;
    };
    std::vector<Tile> tiles_;
    long long step_ = 1;
};

// The label of a time: m:ss, the minutes as many as it takes.
std::string sheetLabel(double seconds);
