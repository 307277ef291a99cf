// The video writer: a YUV4MPEG2 stream, each frame converted and written on a thread of its own.
#include "output/video.h"

#include "output/yuv420.h"
#include "system/clock.h"
#include "system/errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Turns captured images into a YUV4MPEG2 stream, with conversion and writing on a worker thread so
// the frame loop waits only when the queue is full. open prepares the target, start writes the
// stream header and launches the thread, write queues images, and close drains the queue before it
// commits the file. The queue, the spare images and the failure state are shared under one mutex,
// with one condition variable signalling both directions.
void frameRate(double fps, int& num, int& den) {
    den = 1000;
    num = static_cast<int>(fps * den + 0.5);
    // The first common divisor found going down is the greatest: 29.97 gives 29970:1000, divided
    // by 10 to 2997:100.
    for (int g = std::min(num, den); g > 1; --g)
        if (num % g == 0 && den % g == 0) {
            num /= g;
            den /= g;
            break;
        }
}

} // namespace

int evenSide(int side) {
    // Clears the lowest bit, so 641 becomes 640, and a side of 0 or 1 is raised to 2: 4:2:0 colour
    // planes have half the width and height.
    return std::max(2, side & ~1);
}

VideoWriter::~VideoWriter() {
    stopThread();
    file_.discard();
}

bool VideoWriter::open(const std::string& path, bool overwrite, std::string& error) {
    toStdout_ = path == "-";
    // NOTE: the C runtime's stdout is in text mode and would turn each 0x0A into 0x0D 0x0A; the
    // frames go to the handle itself, past the runtime, and nothing else is printed to standard
    // output while they do.
    open_ = toStdout_ ? file_.openStandardOutput("the video", error)
                      : file_.create(path, overwrite, "the video", error);
    return open_;
}

bool VideoWriter::start(int width, int height, double fps, std::string& error) {
    width_ = width;
    height_ = height;
    // One byte of luma per pixel and two quarter-size colour planes: 640 x 480 needs 460,800
    // bytes.
    planes_.resize(static_cast<size_t>(width) * height * 3 / 2);
    int num = 0, den = 0;
    frameRate(fps, num, den);
    char header[128];
    const int n =
        std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width,
                      height, num, den);
    // Written before the thread exists, so the header precedes every frame and file_ has one user
    // at a time.
    if (!file_.write(header, static_cast<size_t>(n), error))
        return false;
    thread_ = std::thread([this] { drain(); });
    return true;
}

bool VideoWriter::write(Image& frame, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failed_ && queue_.size() >= kQueued) {
        const double t0 = secondsNow();
        changed_.wait(lock, [&] { return failed_ || queue_.size() < kQueued; });
        times_.waitedForRoom += secondsNow() - t0;
    }
    if (failed_) {
        error = error_;
        return false;
    }
    // The caller's pixels are taken, not copied, and it gets back a used image's buffer or an
    // empty image. Anything else that needs this frame must read it before this call.
    queue_.push_back(std::move(frame));
    frame = Image{};
    if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    return true;
}

void VideoWriter::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const double t0 = secondsNow();
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // An empty queue after the wait means closing_ is set, so frames still queued at closing
        // are written first.
        if (queue_.empty())
            return;
        times_.waitedForFrames += secondsNow() - t0;
        Image frame = std::move(queue_.front());
        queue_.pop_front();
        const bool skip = failed_;
        // Unlocked while encoding, so write can queue frames meanwhile.
        lock.unlock();
        std::string error;
        const bool ok = skip || encode(frame, error);
        lock.lock();
        if (!ok && !failed_) {
            failed_ = true;
            error_ = error;
            // Later frames would follow a broken stream, so they are dropped; a waiting write
            // wakes and returns the error.
            queue_.clear();
        }
        spare_.push_back(std::move(frame));
        changed_.notify_all();
    }
}

bool VideoWriter::encode(const Image& frame, std::string& error) {
    if (!checkImage(frame, "the video", error))
        return false;
    const double t0 = secondsNow();
    toYuv420(frame, width_, height_, planes_.data());
    const double t1 = secondsNow();
    const bool ok =
        file_.write("FRAME\n", 6, error) && file_.write(planes_.data(), planes_.size(), error);
    times_.converting += t1 - t0;
    times_.writing += secondsNow() - t1;
    ++times_.frames;
    return ok;
}

void VideoWriter::stopThread() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool VideoWriter::close(std::string& error) {
    // After the join no other thread touches failed_, error_ or file_, so they are used below
    // without the lock.
    stopThread();
    if (!open_)
        return true;
    open_ = false;
    if (failed_ || !started()) {
        error =
            failed_ ? error_ : "cannot write the video to " + file_.path() + ": no frame was drawn";
        file_.discard();
        return false;
    }
    return file_.commit(error);
}
