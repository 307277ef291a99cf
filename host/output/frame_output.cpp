// Reading each frame back once, for every output that wants it, and handing it on.
#include "output/frame_output.h"

#include <GL/gl.h>

bool FrameOutput::add(long long frame, double seconds, HWND window, std::string& error) {
    (void)seconds; // for the contact sheet's labels
    const bool still = (!opt_.captureDir.empty() || !opt_.sheet.empty()) && frame % opt_.every == 0;
    if (!still && !video_)
        return true;
    Image& img = window ? grab(window, frame, still) : none_;
    if (img.empty()) {
        error = "cannot read the plug-in's window";
        return false;
    }
    if (still && !opt_.captureDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "\\frame%05lld.png", frame);
        if (!writePng(opt_.captureDir + name, img)) {
            error = "cannot write " + opt_.captureDir + name;
            return false;
        }
    }
    if (still && !opt_.sheet.empty())
        sheet_.add(img);
    if (video_) {
        if (!video_->started() &&
            !video_->start(evenSide(img.width), evenSide(img.height), fps_, error))
            return false;
        return video_->write(img, error);
    }
    return true;
}

bool FrameOutput::finish(std::string& error) {
    if (video_ && !video_->close(error))
        return false;
    if (!opt_.sheet.empty() && !sheet_.write(opt_.sheet)) {
        error = "cannot write the contact sheet " + opt_.sheet;
        return false;
    }
    return true;
}

// The frame just drawn. NOTE: llvmpipe cannot read a window's front buffer, and a read
// through GDI (which sees the screen) costs several milliseconds a frame. Mesa's back
// buffer still holds the frame after the swap, except on the first frame after a resize;
// so the back buffer is read, and checked against the screen on the first frames after
// each size change and on every 50th frame. A frame that differs is taken from the
// screen; after a difference outside a size change, every frame is.
// A frame that only the video takes is left as GL gave it (the video turns it the right
// way up itself).
Image& FrameOutput::grab(HWND window, long long frame, bool still) {
    RECT client;
    GetClientRect(window, &client);
    if (client.right != size_.right || client.bottom != size_.bottom) {
        size_ = client;
        checksLeft_ = 3;
    }
    const bool afterResize = checksLeft_ > 0;
    const bool check = afterResize || frame % 50 == 0;
    if (!screenOnly_ && grabBackBuffer(client.right, client.bottom, image_, !still && !check) &&
        !check)
        return image_;
    if (afterResize)
        --checksLeft_;
    glFinish();
    screen_ = grabWindow(window);
    if (!screenOnly_ && screen_.pixels != image_.pixels && !afterResize) {
        screenOnly_ = true;
        if (opt_.verbose)
            std::fprintf(report_,
                         "frame %lld: the back buffer differs from the screen; frames are "
                         "read from the screen from here on\n",
                         frame);
    }
    return screen_;
}
