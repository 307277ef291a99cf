// The contact sheet: evenly spaced tiles of a run of any length, each labelled with a tiny font.
#include "output/contact_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Digits and a colon, 3 x 5 pixels, a row a byte (bit 2 the left column).
constexpr unsigned char kGlyphs[11][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 0, 2, 0},
};
constexpr int kScale = 2; // each font pixel is 2 x 2
constexpr int kPad = 2;   // around the text, inside its box
constexpr uint32_t kLabelBox = 0x000000;
constexpr uint32_t kLabelInk = 0xFFFFFF;

// Writes text in white on a black box in the tile's lower left corner, clipped to the tile.
void drawLabel(Image& tile, const std::string& text) {
    // A glyph is 3 font pixels wide with 1 of space after it, so characters start 8 pixels apart.
    const int advance = 4 * kScale;
    // The space after the last character is taken off again: "1:05" needs 4 + 4 * 8 - 2 = 34
    // pixels, in a box 4 + 10 = 14 high.
    const int boxW = 2 * kPad + static_cast<int>(text.size()) * advance - kScale;
    const int boxH = 2 * kPad + 5 * kScale;
    const int top = tile.height - boxH;
    // The clipping is needed for very flat or narrow tiles: in a tile 1 pixel high, top is -13 and
    // most of the box falls outside.
    auto put = [&](int x, int y, uint32_t colour) {
        if (x >= 0 && x < tile.width && y >= 0 && y < tile.height)
            tile.pixels[static_cast<size_t>(y) * tile.width + x] = colour;
    };
    for (int y = 0; y < boxH; ++y)
        for (int x = 0; x < boxW; ++x)
            put(x, top + y, kLabelBox);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Holds for digits and colons only, since another character would index outside the table.
        // sheetLabel makes nothing else.
        const unsigned char* glyph = kGlyphs[c == ':' ? 10 : c - '0'];
        const int left = kPad + static_cast<int>(i) * advance;
        for (int gy = 0; gy < 5; ++gy)
            for (int gx = 0; gx < 3; ++gx)
                if (glyph[gy] >> (2 - gx) & 1)
                    for (int dy = 0; dy < kScale; ++dy)
                        for (int dx = 0; dx < kScale; ++dx)
                            put(left + gx * kScale + dx, top + kPad + gy * kScale + dy, kLabelInk);
    }
}

} // namespace

// Rounds down to whole seconds: 125.9 gives "2:05" and 3725 gives "62:05". Zero, negative times
// and NaN all give "0:00".
std::string sheetLabel(double seconds) {
    const long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

void ContactSheet::add(long long frame, const Image& image, double seconds) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height)
        return;
    Tile tile;
    tile.frame = frame;
    tile.seconds = seconds;
    Image& t = tile.image;
    // The frame's shape, scaled to fit the tile's square.
    if (image.width >= image.height) {
        // The longer side becomes 160, also for images smaller than that: 1920 x 1080 becomes 160
        // x 90. For 4000 x 10 the division gives 0, which max raises to 1 so the tile keeps a row.
        t.width = kTileSide;
        t.height = std::max(
            1, static_cast<int>(static_cast<long long>(image.height) * kTileSide / image.width));
    } else {
        t.height = kTileSide;
        t.width = std::max(
            1, static_cast<int>(static_cast<long long>(image.width) * kTileSide / image.height));
    }
    t.pixels.resize(static_cast<size_t>(t.width) * t.height);
    // Takes the nearest source pixel without blending. For 1080 rows in 90, tile row y reads
    // source row 12 * y, the last being 1068; as y stays below t.height, the source index stays
    // inside the image.
    for (int y = 0; y < t.height; ++y) {
        const uint32_t* row =
            image.row(static_cast<int>(static_cast<long long>(y) * image.height / t.height));
        for (int x = 0; x < t.width; ++x)
            t.pixels[static_cast<size_t>(y) * t.width + x] =
                toRgb(row[static_cast<long long>(x) * image.width / t.width], image.format);
    }
    drawLabel(t, sheetLabel(seconds));
    tiles_.push_back(std::move(tile));
    // With step 1, the tile for frame 100 is the 101st; the step becomes 2 and frames 0, 2, ...
    // 100 stay, 51 tiles. The even spacing relies on callers adding just the frames that wants
    // accepts under the current step.
    while (tiles_.size() > static_cast<size_t>(kMaxTiles)) {
        step_ *= 2;
        std::erase_if(tiles_, [&](const Tile& kept) { return kept.frame % step_ != 0; });
    }
}

Image ContactSheet::render() const {
    Image sheet;
    if (tiles_.empty())
        return sheet;
    // Cells are as high as the highest tile but always kTileSide wide; a smaller tile sits in its
    // cell's upper left corner with background around it.
    int cellH = 0;
    for (const Tile& t : tiles_)
        cellH = std::max(cellH, t.image.height);
    const int n = static_cast<int>(tiles_.size());
    const int cols = std::min(kColumns, n);
    // Rounds up, so a part-filled last row counts: 23 tiles in 10 columns take 3 rows.
    const int rows = (n + cols - 1) / cols;
    sheet.width = cols * (kTileSide + kGap) + kGap;
    sheet.height = rows * (cellH + kGap) + kGap;
    sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, kBackground);
    for (int i = 0; i < n; ++i) {
        const Image& t = tiles_[static_cast<size_t>(i)].image;
        // Tile 12 of a ten-column sheet with cells 90 high is in column 2 of row 1, so it starts
        // at x = 4 + 2 * 164 = 332 and y = 4 + 94 = 98.
        const int ox = kGap + (i % cols) * (kTileSide + kGap);
        const int oy = kGap + (i / cols) * (cellH + kGap);
        for (int y = 0; y < t.height; ++y)
            std::copy_n(&t.pixels[static_cast<size_t>(y) * t.width], t.width,
                        &sheet.pixels[static_cast<size_t>(oy + y) * sheet.width + ox]);
    }
    return sheet;
}

bool ContactSheet::write(const std::string& path, bool overwrite, std::string& error) const {
    // Caught here to give the real reason; the empty image from render would otherwise be refused
    // by writePng for its size.
    if (tiles_.empty()) {
        error = "cannot write the contact sheet " + path + ": no frame was taken";
        return false;
    }
    return writePng(path, render(), overwrite, error, "the contact sheet");
}

std::vector<double> ContactSheet::times() const {
    std::vector<double> out;
    for (const Tile& t : tiles_)
        out.push_back(t.seconds);
    return out;
}
