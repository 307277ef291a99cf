// Reading each frame back once, for every output that wants it, and handing it on; the sound to
// the recording; and every output finished.
#include "output/frame_output.h"

#include "output/progress_feed.h"
#include "system/progress_line.h"
#include "system/text.h"

#include <GL/gl.h>

#include <algorithm>

bool FrameOutput::add(long long frame, double seconds, HWND window, std::string& error) {
    const bool png = !opt_.captureDir.empty() && frame % opt_.every == 0;
    const bool tile = !opt_.sheet.empty() && sheet_.wants(frame);
    if (!png && !tile && !video_)
        return true;
    Image& img = window ? grab(window, frame) : noWindow_;
    if (img.empty()) {
        error = "cannot read the plug-in's window";
        return false;
    }
    // Each output takes the frame in the layout it was read in.
    if (png) {
        char name[32];
        std::snprintf(name, sizeof name, "\\frame%05lld.png", frame);
        if (!writePng(opt_.captureDir + name, img, opt_.overwrite, error, "the frame"))
            return false;
        ++captured_;
    }
    if (tile)
        sheet_.add(frame, img, seconds);
    if (video_) {
        if (!video_->started() &&
            !video_->start(evenSide(img.width), evenSide(img.height), fps_, error))
            return false;
        return video_->write(img, error);
    }
    return true;
}

bool FrameOutput::addSound(const std::vector<float>& stereo, std::string& error) {
    return !record_ || record_->write(stereo.data(), stereo.size() / 2, error);
}

bool FrameOutput::finish(std::string& error) {
    bool ok = true;
    const auto wrote = [&](const std::string& path, const std::string& detail = "") {
        printLine(report_, "vishost: wrote %s%s\n", printable(path).c_str(), detail.c_str());
        progressFeed().wrote(path);
    };
    std::string failure;
    if (video_) {
        const bool closed = video_->close(failure);
        if (opt_.verbose) {
            const VideoTimes t = video_->times();
            std::fprintf(report_,
                         "video: %lld frames; the frame loop waited %.2f s for the writer, which "
                         "converted for %.2f s, wrote for %.2f s and waited %.2f s for frames\n",
                         t.frames, t.waitedForRoom, t.converting, t.writing, t.waitedForFrames);
        }
        if (closed) {
            if (!video_->toStandardOutput())
                wrote(opt_.video);
        } else {
            error = failure;
            ok = false;
        }
    }
    if (!opt_.sheet.empty()) {
        if (sheet_.write(opt_.sheet, opt_.overwrite, failure))
            wrote(opt_.sheet);
        else if (ok) {
            error = failure;
            ok = false;
        }
    }
    if (captured_ > 0)
        wrote(opt_.captureDir, " (" + std::to_string(captured_) + " frames)");
    if (record_) {
        // A recording into a pipe is its reader's, as a video to standard output is.
        if (record_->close(failure)) {
            if (!record_->streamed())
                wrote(opt_.record);
        } else if (ok) {
            error = failure;
            ok = false;
        }
    }
    std::fflush(report_);
    return ok;
}

// The frame just drawn. NOTE: llvmpipe cannot read a window's front buffer, and a read
// through GDI (which sees the screen) costs milliseconds a frame (2.5 at 640 x 480, 17 at
// 1920 x 1080, bench/bench stages).
// Mesa's back buffer still holds the frame after the swap, except on the first frame after a
// resize; so the back buffer is read, and checked against the screen on the first frames after
// each size change and then on frames ever further apart: frame 50, 100, 200 and so on, at
// least every 1,600th (40 s at 40 frames a second). A frame that differs is taken from the
// screen; after a difference outside a size change, every frame is.
// The back buffer's frame is handed on as GL gave it (rows bottom to top, in GL's byte order):
// each output reads that layout itself, and the video takes the pixels without a copy.
Image& FrameOutput::grab(HWND window, long long frame) {
    RECT client;
    GetClientRect(window, &client);
    if (client.right != size_.right || client.bottom != size_.bottom) {
        size_ = client;
        checksLeft_ = 3;
    }
    const bool afterResize = checksLeft_ > 0;
    const bool check = afterResize || frame >= nextCheck_;
    if (!screenOnly_ && grabBackBuffer(client.right, client.bottom, image_) && !check)
        return image_;
    if (afterResize)
        --checksLeft_;
    else if (frame >= nextCheck_) {
        nextCheck_ = frame + checkGap_;
        checkGap_ = std::min(checkGap_ * 2, kLongestCheckGap);
    }
    glFinish();
    screen_ = grabWindow(window);
    if (!screenOnly_ && !afterResize) {
        convertImage(image_, screen_.format);
        if (screen_.pixels != image_.pixels) {
            screenOnly_ = true;
            if (opt_.verbose)
                printLine(report_,
                          "frame %lld: the back buffer differs from the screen; frames are "
                          "read from the screen from here on\n",
                          frame);
        }
    }
    return screen_;
}
