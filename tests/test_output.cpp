// Catches frames written in the wrong layout or colours, a contact sheet that grows with the run
// or lays out a few frames wrongly, and outputs left half-written or replacing files they must not.
#include "audio/wav_source.h"
#include "files.h"
#include "output/capture.h"
#include "output/contact_sheet.h"
#include "output/output_file.h"
#include "output/video.h"
#include "output/wav_writer.h"
#include "output/yuv420.h"
#include "system/text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

// Writes pictures, video, contact sheets and sound into scratch folders and reads the results
// back, the PNGs through stb_image and the video by cutting its bytes at the frame markers.
// imageOf builds a picture from top-down rows and lays it out in a chosen format, so one expected
// result serves all four layouts. planesOf gives the 4:2:0 bytes that converted images and video
// frames are compared with. kWriters puts four writers behind one call, so finishing, abandoning
// and overwriting are held to the same rules. Folder listings show whether a temporary file stayed
// behind.
constexpr PixelFormat kFormats[] = {PixelFormat::Bgrx_TopDown, PixelFormat::Bgrx_BottomUp,
                                    PixelFormat::Rgbx_TopDown, PixelFormat::Rgbx_BottomUp};

// An image of these 0x00RRGGBB rows (top first), laid out in format; the x bytes are set, as
// GL leaves alpha, so a writer that reads them shows it.
Image imageOf(const std::vector<std::vector<uint32_t>>& rows,
              PixelFormat format = PixelFormat::Bgrx_TopDown) {
    // The rows must be non-empty and equally long: the width comes from the first row alone, while
    // the pixels of all rows are appended.
    Image img;
    img.height = static_cast<int>(rows.size());
    img.width = static_cast<int>(rows[0].size());
    for (const auto& row : rows)
        for (uint32_t p : row)
            img.pixels.push_back(p | 0xFF000000u);
    convertImage(img, format);
    // The top byte is set again after the conversion, so the result does not depend on what
    // convertImage leaves there.
    for (uint32_t& p : img.pixels)
        p |= 0xFF000000u;
    return img;
}

Image filled(int width, int height, uint32_t rgb) {
    return imageOf(std::vector<std::vector<uint32_t>>(
        static_cast<size_t>(height), std::vector<uint32_t>(static_cast<size_t>(width), rgb)));
}

// A 3 x 2 picture whose every pixel differs, so that a flip, a mirror or swapped channels show.
const std::vector<std::vector<uint32_t>> kPicture = {{0xFF0000, 0x00FF00, 0x0000FF},
                                                     {0x123456, 0xFFFFFF, 0x808000}};

// The PNG's pixels as 0x00RRGGBB, top row first; empty when it cannot be read.
std::vector<uint32_t> readPng(const std::string& path, int& w, int& h) {
    // Asking stb_image for three channels makes it drop any alpha, so a pixel is three bytes: 12
    // 34 56 in hex becomes 0x123456. On failure px is null, the loop does not start and the result
    // is empty.
    int n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    std::vector<uint32_t> out;
    for (int i = 0; px && i < w * h; ++i)
        out.push_back(static_cast<uint32_t>(px[3 * i] << 16 | px[3 * i + 1] << 8 | px[3 * i + 2]));
    stbi_image_free(px);
    return out;
}

// The names in dir, sorted.
std::vector<std::string> listing(const std::string& dir) {
    // dir must end in a separator, since the wildcard is appended to it directly.
    std::vector<std::string> names;
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW(widen(dir + "*").c_str(), &f);
    // A failed search gives INVALID_HANDLE_VALUE and so an empty list, the same answer as for an
    // empty folder.
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &f)) {
        const std::string name = narrow(f.cFileName);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
    // The order in which Windows returns names depends on the file system, so they are sorted
    // before tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A YUV4MPEG2 file's frames' planes, after checking its header names width x height.
std::vector<std::string> videoFrames(const std::string& bytes, int width, int height) {
    std::vector<std::string> frames;
    const size_t eol = bytes.find('\n');
    char expected[64];
    // The space after the height is part of the match: without it a header with H20 would pass for
    // a height of 2.
    std::snprintf(expected, sizeof expected, "YUV4MPEG2 W%d H%d ", width, height);
    if (eol == std::string::npos || bytes.rfind(expected, 0) != 0)
        return frames;
    // One luma byte a pixel plus two chroma planes of a quarter the size: 4 x 2 gives 8 + 2 + 2 =
    // 12 bytes.
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    // Each step passes the six-byte marker and one frame. A frame cut short at the end is not
    // returned, and a wrong marker stops the walk, so damage shows as too few frames.
    for (size_t at = eol + 1; at + 6 + size <= bytes.size(); at += 6 + size) {
        if (bytes.compare(at, 6, "FRAME\n") != 0)
            break;
        frames.push_back(bytes.substr(at + 6, size));
    }
    return frames;
}

// Gives the Y, U and V planes one after another in a single string. The frame may be smaller or
// larger than width x height, as toYuv420 pads or crops it; both sides should be even so that the
// chroma planes come out whole.
std::string planesOf(const Image& frame, int width, int height) {
    std::string planes(static_cast<size_t>(width) * height * 3 / 2, '\0');
    toYuv420(frame, width, height, reinterpret_cast<unsigned char*>(planes.data()));
    return planes;
}

// --- Pixel formats through each writer ---

TEST(PixelFormats, EveryWriterGivesThePictureWhateverItsLayout) {
    const std::string dir = makeScratchDir("formats");
    // The picture is three pixels wide and the planes four, so the reference includes a padded
    // black column as well as the colours.
    const std::string reference = planesOf(imageOf(kPicture), 4, 2);
    Image firstSheet;
    VideoWriter video;
    std::string error;
    // One video takes the frames of all four layouts, so the format has to be honoured frame by
    // frame and not fixed by the first.
    ASSERT_TRUE(video.open(dir + "all.y4m", false, error)) << error;
    ASSERT_TRUE(video.start(4, 2, 25, error)) << error;
    for (PixelFormat format : kFormats) {
        SCOPED_TRACE(pixelFormatName(format));
        const Image img = imageOf(kPicture, format);

        const std::string png = dir + pixelFormatName(format) + ".png";
        ASSERT_TRUE(writePng(png, img, false, error)) << error;
        int w = 0, h = 0;
        EXPECT_EQ(readPng(png, w, h), (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0x123456,
                                                             0xFFFFFF, 0x808000}));
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);

        EXPECT_EQ(planesOf(img, 4, 2), reference);
        // The writer gets its own copy, and img stays as it was made for the contact sheet below.
        Image frame = img;
        ASSERT_TRUE(video.write(frame, error)) << error;

        ContactSheet sheet;
        sheet.add(0, img, 0.0);
        const Image s = sheet.render();
        // The tile's top corners are the picture's (its lower left holds the label).
        EXPECT_EQ(s.rgb(ContactSheet::kGap, ContactSheet::kGap), 0xFF0000u);
        EXPECT_EQ(s.rgb(ContactSheet::kGap + ContactSheet::kTileSide - 1, ContactSheet::kGap),
                  0x0000FFu);
        // A 4 x 3 frame gives a tile 120 high, so a tile is 160 wide and this 3 x 2 picture about
        // 107 high. Offset 100 therefore lies in the picture's second row, whose last pixel is
        // 0x808000.
        EXPECT_EQ(s.rgb(ContactSheet::kGap + ContactSheet::kTileSide - 1, ContactSheet::kGap + 100),
                  0x808000u);
        // The first layout's sheet becomes the yardstick for the other three; on the first pass
        // the comparison is with itself.
        if (firstSheet.empty())
            firstSheet = s;
        EXPECT_EQ(s.pixels, firstSheet.pixels);
    }
    // The file stands at its path only once close succeeds, so it cannot be read back before this.
    ASSERT_TRUE(video.close(error)) << error;
    const std::vector<std::string> frames = videoFrames(readFile(dir + "all.y4m"), 4, 2);
    ASSERT_EQ(frames.size(), std::size(kFormats));
    for (const std::string& f : frames)
        EXPECT_EQ(f, reference);
}

TEST(PixelFormats, AnImageThatDoesNotHoldItsSizeIsRefusedByName) {
    const std::string dir = makeScratchDir("formats");
    Image bad = imageOf(kPicture, PixelFormat::Rgbx_BottomUp);
    // Five pixels remain for a 3 x 2 image, so its size and its data disagree.
    bad.pixels.pop_back();
    std::string error;
    EXPECT_FALSE(writePng(dir + "bad.png", bad, false, error));
    EXPECT_NE(error.find("RGBx bottom-up"), std::string::npos) << error;
    EXPECT_NE(error.find("3 x 2"), std::string::npos) << error;
    // The listing covers a leftover temporary file as well as the PNG itself.
    EXPECT_TRUE(listing(dir).empty());
}

// --- The 4:2:0 conversion ---

TEST(Yuv420, KnownColoursGiveTheirBt601Values) {
    struct Case {
        const char* name;
        uint32_t rgb;
        int y, u, v;
    };
    const Case cases[] = {
        {"white", 0xFFFFFF, 235, 128, 128}, {"black", 0x000000, 16, 128, 128},
        {"red", 0xFF0000, 82, 90, 240},     {"green", 0x00FF00, 145, 54, 34},
        {"blue", 0x0000FF, 41, 240, 110},
    };
    for (const Case& c : cases)
        for (PixelFormat format : kFormats) {
            Image img = filled(4, 2, c.rgb);
            convertImage(img, format);
            const std::string p = planesOf(img, 4, 2);
            for (size_t i = 0; i < p.size(); ++i) {
                // The 12 bytes of a 4 x 2 picture are eight of Y, then two of U at 8 and 9, then
                // two of V at 10 and 11.
                const int want = i < 8 ? c.y : i < 10 ? c.u : c.v;
                // The margin of one allows for rounding: red's exact luma is about 81.5, so 81 and
                // 82 both pass.
                EXPECT_NEAR(static_cast<unsigned char>(p[i]), want, 1)
                    << c.name << " " << pixelFormatName(format) << " byte " << i;
            }
        }
}

TEST(Yuv420, AnOddImageIsPaddedWithBlackAndALargerOneCropped) {
    // 3 x 3 red in a 4 x 4 picture: the last column and row black; the blocks that mix red and
    // black have half red's chroma.
    for (PixelFormat format : kFormats) {
        SCOPED_TRACE(pixelFormatName(format));
        Image img = filled(3, 3, 0xFF0000);
        convertImage(img, format);
        const std::string p = planesOf(img, 4, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(static_cast<unsigned char>(p[static_cast<size_t>(y) * 4 + x]),
                          x < 3 && y < 3 ? 82 : 16)
                    << x << "," << y;
        // The 4 x 4 luma plane takes 16 bytes, and U and V follow with four bytes each, one for
        // every 2 x 2 block.
        const unsigned char* u = reinterpret_cast<const unsigned char*>(p.data()) + 16;
        const unsigned char* v = u + 4;
        EXPECT_NEAR(u[0], 90, 1);
        EXPECT_NEAR(v[0], 240, 1);
        // Blocks 1 and 2 are the top right and bottom left. Averaging red with black's neutral 128
        // gives (90 + 128) / 2 = 109 for U and (240 + 128) / 2 = 184 for V.
        for (int block : {1, 2}) {
            EXPECT_NEAR(u[block], 109, 1) << block; // two red, two black
            EXPECT_NEAR(v[block], 184, 1) << block;
        }
        // With three black pixels U is (90 + 3 * 128) / 4 = 118.5 and V is (240 + 3 * 128) / 4 =
        // 156.
        EXPECT_NEAR(u[3], 118, 1); // one red, three black
        EXPECT_NEAR(v[3], 156, 1);
    }
    // 5 x 3 into 4 x 2: the picture's top left corner, the rest cut.
    std::vector<std::vector<uint32_t>> rows(3, std::vector<uint32_t>(5, 0xFFFFFF));
    // Black marks pixels that must be cut: the fifth column and the start of the third row. In a
    // bottom-up image that third row is stored first, so a crop that counts rows in storage order
    // would let its black pixel in.
    rows[0][4] = rows[1][4] = rows[2][0] = 0x000000;
    EXPECT_EQ(planesOf(imageOf(rows, PixelFormat::Rgbx_BottomUp), 4, 2),
              planesOf(filled(4, 2, 0xFFFFFF), 4, 2));
}

TEST(Yuv420, EightAtATimeIsThePixelAtATimeConversionByteForByte) {
    // Frames of odd and even sides, narrower, wider and as wide as their pictures, whose widths
    // leave every remainder of eight columns; pixels random, with the channels' extremes mixed
    // in, and random x bytes.
    struct Size {
        int frameWidth, frameHeight, width, height;
    };
    // 1 x 1 into 2 x 2 is nearly all padding, 9 x 3 into 8 x 2 loses a column and a row, and 1280
    // x 720 fits exactly.
    const Size sizes[] = {{1, 1, 2, 2},         {3, 2, 2, 2},          {7, 5, 6, 4},
                          {8, 2, 8, 2},         {9, 3, 8, 2},          {13, 4, 16, 4},
                          {17, 9, 16, 8},       {31, 7, 34, 8},        {45, 3, 46, 2},
                          {641, 481, 640, 480}, {1280, 720, 1280, 720}};
    // The fixed seed gives the same pixels on every run, so a reported difference can be
    // reproduced.
    std::mt19937 rng(26);
    const uint32_t extremes[] = {0x00000000, 0xFFFFFFFF, 0x00FF0000, 0x0000FF00,
                                 0x000000FF, 0xFF00FFFF, 0x00FFFF00, 0x7F808080};
    for (const Size& s : sizes)
        for (PixelFormat format : kFormats) {
            SCOPED_TRACE(std::to_string(s.frameWidth) + " x " + std::to_string(s.frameHeight) +
                         " into " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                         ", " + pixelFormatName(format));
            Image frame;
            frame.width = s.frameWidth;
            frame.height = s.frameHeight;
            // The format only says how to read the words. Random pixels need no conversion, and
            // both functions are given the same frame.
            frame.format = format;
            for (int i = 0; i < s.frameWidth * s.frameHeight; ++i)
                frame.pixels.push_back(rng() % 4 == 0 ? extremes[rng() % std::size(extremes)]
                                                      : static_cast<uint32_t>(rng()));
            const size_t size = static_cast<size_t>(s.width) * s.height * 3 / 2;
            // The buffers start with different fills, so a byte that neither conversion writes
            // shows up as a difference instead of matching by chance.
            std::string fast(size, '\x5A'), scalar(size, '\xA5');
            toYuv420(frame, s.width, s.height, reinterpret_cast<unsigned char*>(fast.data()));
            toYuv420Scalar(frame, s.width, s.height,
                           reinterpret_cast<unsigned char*>(scalar.data()));
            ASSERT_EQ(fast.size(), scalar.size());
            // Only the first differing byte is reported, which keeps a failure on a 1280 x 720
            // frame readable.
            const auto differ = std::mismatch(fast.begin(), fast.end(), scalar.begin());
            EXPECT_TRUE(differ.first == fast.end())
                << "first difference at byte " << (differ.first - fast.begin()) << " of " << size;
        }
}

// --- The contact sheet ---

TEST(ContactSheetBound, TenThousandFramesGiveAtMostAHundredEvenlySpacedLabelledTiles) {
    ContactSheet sheet;
    const Image frame = filled(4, 3, 0x808080);
    // The highest count is kept through the run, because a sheet that outgrew its bound and
    // thinned out later would look right at the end.
    size_t most = 0;
    constexpr long long kFrames = 10000;
    // Frames are offered in order and added only when wanted. At 40 a second the last one, 9999,
    // lies at 249.975 seconds.
    for (long long f = 0; f < kFrames; ++f)
        if (sheet.wants(f)) {
            sheet.add(f, frame, static_cast<double>(f) / 40);
            most = std::max(most, sheet.tiles());
        }
    EXPECT_LE(most, static_cast<size_t>(ContactSheet::kMaxTiles));
    // This must stop the test when it fails: the spacing below reads the second tile's time.
    ASSERT_GE(sheet.tiles(), static_cast<size_t>(ContactSheet::kMaxTiles / 2));
    const std::vector<double> t = sheet.times();
    EXPECT_EQ(t.front(), 0.0);
    const double spacing = t[1] - t[0];
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_NEAR(t[i] - t[i - 1], spacing, 1e-9) << i;
    // One more step past the last tile would go beyond the final frame, so no stretch at the end
    // is left without a tile.
    EXPECT_GT(t.back() + spacing, (kFrames - 1) / 40.0) << "the tiles reach the run's end";

    const Image s = sheet.render();
    // The division rounds up, so a partly filled last row still counts.
    const int rows =
        (static_cast<int>(sheet.tiles()) + ContactSheet::kColumns - 1) / ContactSheet::kColumns;
    // Each column is a tile and one gap, and a further gap closes the other edge; the height
    // follows the same rule with 4 x 3 frames on tiles 120 high.
    EXPECT_EQ(s.width, ContactSheet::kColumns * (ContactSheet::kTileSide + ContactSheet::kGap) +
                           ContactSheet::kGap);
    EXPECT_EQ(s.height, rows * (120 + ContactSheet::kGap) + ContactSheet::kGap);
    // Each tile's lower left corner holds a label in black and white over the grey frame, and
    // no two tiles' labels are alike.
    std::vector<std::vector<uint32_t>> labels;
    for (int i = 0; i < static_cast<int>(sheet.tiles()); ++i) {
        const int ox = ContactSheet::kGap +
                       i % ContactSheet::kColumns * (ContactSheet::kTileSide + ContactSheet::kGap);
        const int oy = ContactSheet::kGap + i / ContactSheet::kColumns * (120 + ContactSheet::kGap);
        std::vector<uint32_t> label;
        int ink = 0, box = 0;
        // The label is looked for in the 48 x 14 pixels at the tile's lower left. White is counted
        // as its digits and black as the box behind them.
        for (int y = oy + 120 - 14; y < oy + 120; ++y)
            for (int x = ox; x < ox + 48; ++x) {
                label.push_back(s.rgb(x, y));
                ink += s.rgb(x, y) == 0xFFFFFF;
                box += s.rgb(x, y) == 0x000000;
            }
        EXPECT_GT(ink, 20) << "tile " << i;
        EXPECT_GT(box, 20) << "tile " << i;
        // This point lies to the right of the label and above it, so it must still show the
        // frame's grey.
        EXPECT_EQ(s.rgb(ox + 100, oy + 60), 0x808080u) << "tile " << i;
        // Labels show whole seconds, so they can differ only if tiles are over a second apart. At
        // most a hundred tiles across 250 seconds are about 2.5 seconds apart or more.
        EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 0) << "tile " << i;
        labels.push_back(label);
    }
}

TEST(ContactSheetBound, LabelsSayMinutesAndSeconds) {
    EXPECT_EQ(sheetLabel(0), "0:00");
    // Seconds are cut off, not rounded: 59.99 must not become 1:00.
    EXPECT_EQ(sheetLabel(59.99), "0:59");
    EXPECT_EQ(sheetLabel(61), "1:01");
    // Minutes run on past 59 with no hours field, so 3605 seconds reads 60:05, and a negative time
    // is shown as zero.
    EXPECT_EQ(sheetLabel(3600 + 5), "60:05");
    EXPECT_EQ(sheetLabel(-1), "0:00");
}

TEST(ContactSheetBound, AFewFramesLieInOneRowOfTheirOwnWidth) {
    // The distance from one tile's left edge to the next.
    constexpr int kCell = ContactSheet::kTileSide + ContactSheet::kGap;
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        // Tile i is filled with 0x100000 times i + 1, which reaches 0xC00000 for the twelfth, so
        // each colour names its tile and a swapped order shows.
        ContactSheet sheet;
        for (int i = 0; i < n; ++i)
            sheet.add(i, filled(8, 6, 0x100000u * static_cast<uint32_t>(i + 1)), i);
        const Image s = sheet.render();
        // Up to kColumns frames make a sheet exactly n tiles wide; beyond that the width stays and
        // rows are added.
        const int cols = std::min(n, ContactSheet::kColumns);
        const int rows = (n + ContactSheet::kColumns - 1) / ContactSheet::kColumns;
        ASSERT_EQ(s.width, cols * kCell + ContactSheet::kGap);
        ASSERT_EQ(s.height, rows * (120 + ContactSheet::kGap) + ContactSheet::kGap);
        for (int i = 0; i < n; ++i) {
            const int ox = ContactSheet::kGap + i % cols * kCell;
            const int oy = ContactSheet::kGap + i / cols * (120 + ContactSheet::kGap);
            // Ten rows down is well above the label, which sits in the tile's bottom rows.
            EXPECT_EQ(s.rgb(ox + 80, oy + 10), 0x100000u * static_cast<uint32_t>(i + 1)) << i;
            EXPECT_EQ(s.rgb(ox + ContactSheet::kTileSide + 1, oy + 10), ContactSheet::kBackground)
                << "the gap after tile " << i;
        }
        // Past the last tile of the last row: background only.
        const int last = n - 1;
        // One cell beyond the last tile's left edge. When the last row is full this equals the
        // sheet's width and the loop below checks nothing.
        const int lx = ContactSheet::kGap + last % cols * kCell + kCell;
        for (int x = lx; x < s.width; ++x)
            EXPECT_EQ(s.rgb(x, s.height - 20), ContactSheet::kBackground) << x;
    }
}

// --- Outputs written beside and renamed in ---

// Each writer, writing a small output to path: complete says whether it finishes (closes) or
// is abandoned, as when the run fails or the process ends before.
struct Writer {
    const char* name;
    // Gives back the writer's own verdict. An abandoned video or WAV returns true although it was
    // not closed, so callers should judge an abandoned run by the folder and not by this result.
    std::function<bool(const std::string& path, bool overwrite, bool complete, std::string& error)>
        run;
};

const Writer kWriters[] = {
    {"PNG",
     [](const std::string& path, bool overwrite, bool complete, std::string& error) {
         if (!complete) {
             // A width of 5 with two rows calls for ten pixels where the picture holds six, the
             // kind of mismatch writePng refuses.
             Image bad = imageOf(kPicture);
             bad.width = 5; // a failure in the middle of writing
             return writePng(path, bad, overwrite, error);
         }
         return writePng(path, imageOf(kPicture), overwrite, error);
     }},
    {"contact sheet",
     [](const std::string& path, bool overwrite, bool complete, std::string& error) {
         // A sheet without tiles stands for the abandoned case; its write must leave the path
         // alone.
         ContactSheet sheet;
         if (complete)
             sheet.add(0, imageOf(kPicture), 0);
         return sheet.write(path, overwrite, error);
     }},
    {"video",
     [](const std::string& path, bool overwrite, bool complete, std::string& error) {
         VideoWriter video;
         Image frame = imageOf(kPicture);
         if (!video.open(path, overwrite, error) || !video.start(4, 2, 25, error) ||
             !video.write(frame, error))
             return false;
         // An abandoned run skips close, and the writer goes out of scope with its file
         // unfinished. Its temporary file must be gone by the time the caller lists the folder.
         return !complete || video.close(error);
     }},
    {"WAV",
     [](const std::string& path, bool overwrite, bool complete, std::string& error) {
         WavWriter wav;
         const float sound[4] = {0.5f, -0.5f, 0.25f, -0.25f};
         // The count is in stereo frames, so four floats are two frames.
         if (!wav.open(path, 44100, overwrite, error) || !wav.write(sound, 2, error))
             return false;
         return !complete || wav.close(error);
     }},
};

TEST(OutputFiles, EachWriterRenamesItsFileInOnlyWhenComplete) {
    const std::string old = "the file that stood here";
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        // The listings below are compared whole, so each writer has to start with an empty folder.
        const std::string dir = makeScratchDir("outputs");
        std::string error;

        // A new file: written, and nothing else left in the folder.
        ASSERT_TRUE(w.run(dir + "new", false, true, error)) << error;
        EXPECT_EQ(listing(dir), std::vector<std::string>{"new"});
        const std::string made = readFile(dir + "new");
        // Rules out an empty or token file, since these bytes serve as the expected content
        // further down.
        EXPECT_GT(made.size(), 16u);

        // Abandoned: the file that stood there is untouched, and no temporary file stays.
        writeFile(dir + "kept", old);
        error.clear();
        // The result is left unchecked because the writers differ in what they return here; the
        // untouched file is what counts.
        w.run(dir + "kept", true, false, error);
        EXPECT_EQ(readFile(dir + "kept"), old);
        // An abandoned new output leaves nothing at its path.
        w.run(dir + "never", false, false, error);
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"kept", "new"}));

        // An existing file without overwrite: refused at completion, left as it was.
        error.clear();
        // The output itself is complete this time, so the existing file is the only reason to
        // refuse.
        EXPECT_FALSE(w.run(dir + "kept", false, true, error));
        EXPECT_NE(error.find(dir + "kept"), std::string::npos) << error;
        EXPECT_NE(error.find("--overwrite"), std::string::npos) << error;
        EXPECT_EQ(readFile(dir + "kept"), old);
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"kept", "new"}));

        // With overwrite, replaced by the complete output.
        ASSERT_TRUE(w.run(dir + "kept", true, true, error)) << error;
        // The same input must give the same bytes as the first run, which also shows that nothing
        // of the old file remains.
        EXPECT_EQ(readFile(dir + "kept"), made);
        EXPECT_EQ(listing(dir), (std::vector<std::string>{"kept", "new"}));
    }
}

TEST(OutputFiles, NothingStandsAtThePathUntilCommitAndAFileThatAppearsMeanwhileStays) {
    const std::string dir = makeScratchDir("outputs");
    std::string error;
    OutputFile file;
    ASSERT_TRUE(file.create(dir + "out.bin", false, "the test output", error)) << error;
    ASSERT_TRUE(file.write("abc", 3, error)) << error;
    EXPECT_FALSE(fileExists(dir + "out.bin"));
    // Before the commit the folder holds just the temporary file, hidden by no other name: a dot,
    // the output's name and the process id.
    const std::vector<std::string> during = listing(dir);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".out.bin.vishost-" + std::to_string(GetCurrentProcessId()), 0), 0u)
        << during[0];
    // The path was free at create and is taken by commit. Without overwrite the commit must check
    // again and give way.
    writeFile(dir + "out.bin", "someone else's");
    EXPECT_FALSE(file.commit(error));
    EXPECT_NE(error.find("appeared"), std::string::npos) << error;
    EXPECT_EQ(readFile(dir + "out.bin"), "someone else's");
    // The failed commit has to clear its temporary file at once, as file is still in scope here.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"out.bin"});
}

TEST(OutputFiles, TemporaryNamesAllTakenAreNamedAsWhatIsInTheWay) {
    const std::string dir = makeScratchDir("outputs");
    // Occupies the plain temporary name and those numbered 2 to 100, a hundred in all, so that no
    // candidate is left to the writer.
    const std::string stem = dir + ".out.wav.vishost-" + std::to_string(GetCurrentProcessId());
    writeFile(stem + ".tmp", "");
    for (int i = 2; i <= 100; ++i)
        writeFile(stem + "-" + std::to_string(i) + ".tmp", "");
    std::string error;
    EXPECT_FALSE(writeOutputFile(dir + "out.wav", "abc", 3, false, "the recording", error));
    EXPECT_NE(error.find("cannot write the recording to " + dir + "out.wav: the temporary names"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(stem + ".tmp"), std::string::npos) << error;
    // The output path itself is free, so a bare system message about an existing file would point
    // the reader at the wrong name.
    EXPECT_EQ(error.find("File exists"), std::string::npos) << error;
    EXPECT_FALSE(fileExists(dir + "out.wav"));
}

TEST(OutputFiles, ADeviceIsWrittenStraight) {
    const std::string dir = makeScratchDir("outputs");
    // NUL is a relative name, so a temporary file made beside it would land in the current folder.
    // Making that the scratch folder lets the listing show it.
    SetCurrentDirectoryW(widen(dir).c_str());
    std::string error;
    EXPECT_TRUE(writeOutputFile("NUL", "abc", 3, false, "the test output", error)) << error;
    // Windows does not let a process's current folder be removed, so the process moves out of the
    // scratch folder again. The check above is non-fatal so that this line is reached.
    SetCurrentDirectoryW(widen(exeDir()).c_str());
    EXPECT_TRUE(listing(dir).empty());
}

TEST(OutputFiles, AFolderThatIsNotThereIsAnErrorNamingThePath) {
    const std::string dir = makeScratchDir("outputs");
    std::string error;
    VideoWriter video;
    // The missing folder has to be reported by open, before any frame is made.
    EXPECT_FALSE(video.open(dir + "none\\v.y4m", false, error));
    EXPECT_NE(error.find("cannot write the video to " + dir + "none\\v.y4m"), std::string::npos)
        << error;
}

// --- The WAV writer ---

TEST(WavFiles, TheRecordingReadsBackAsWritten) {
    const std::string dir = makeScratchDir("wav");
    std::vector<float> sound(2 * 3000);
    // The values run from -100/128 to 99/128. Dividing by a power of two is exact in a float, so
    // the comparison at the end can ask for equality.
    for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 128.0f;
    WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.open(dir + "r.wav", 48000, false, error)) << error;
    ASSERT_TRUE(wav.write(sound.data(), 1000, error)) << error;
    // The first write took 1000 frames, which are 2000 floats, so the second starts at float 2000
    // and brings the remaining 2000 frames.
    ASSERT_TRUE(wav.write(sound.data() + 2000, 2000, error)) << error;
    ASSERT_TRUE(wav.close(error)) << error;

    const std::string bytes = readFile(dir + "r.wav");
    ASSERT_EQ(bytes.size(), 44u + sound.size() * 4);
    // The two length fields, at bytes 4 and 40, depend on the total, which open was not told. For
    // 6000 samples of four bytes they must read 24036 and 24000.
    uint32_t riff = 0, data = 0;
    std::memcpy(&riff, bytes.data() + 4, 4);
    std::memcpy(&data, bytes.data() + 40, 4);
    EXPECT_EQ(riff, bytes.size() - 8);
    EXPECT_EQ(data, sound.size() * 4);
    Opened opened = openWav(dir + "r.wav");
    ASSERT_TRUE(opened.source) << opened.error;
    AudioSource* source = opened.source.get();
    EXPECT_EQ(source->sampleRate, 48000);
    EXPECT_EQ(source->channels, 2);
    // There is room for one frame more than was written. Asking for 3001 and getting 3000 shows
    // that reading stops at the end of the sound.
    std::vector<float> back(sound.size() + 2);
    EXPECT_EQ(source->read(back.data(), 3001, error).frames, 3000u) << error;
    back.resize(sound.size());
    EXPECT_EQ(back, sound);
}

} // namespace
