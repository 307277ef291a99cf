// The key=value progress blocks for a supervising program, written as the run goes.
#include "output/progress_feed.h"

#include "system/clock.h"
#include "system/text.h"

#include <cstdio>

namespace {

// How often a running block is written, in seconds.
constexpr double kBlockSeconds = 0.5;

} // namespace

bool ProgressFeed::open(const std::string& path, bool overwrite, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_.create(path, overwrite, "the progress report", error))
        return false;
    open_ = true;
    lastBlock_ = secondsNow();
    write("frame=0\nseconds=0.000\nstate=starting\nprogress=continue\n");
    return true;
}

void ProgressFeed::frame(long long frames, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_ = frames;
    seconds_ = seconds;
    if (!open_)
        return;
    const double now = secondsNow();
    if (now - lastBlock_ < kBlockSeconds)
        return;
    lastBlock_ = now;
    char block[128];
    std::snprintf(block, sizeof block,
                  "frame=%lld\nseconds=%.3f\nstate=running\nprogress=continue\n", frames_,
                  seconds_);
    write(block);
}

void ProgressFeed::wrote(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_ += "output=" + percentEncoded(path) + "\n";
}

void ProgressFeed::ended(const char* words, long long frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = words;
    frames_ = frames;
}

void ProgressFeed::end(int exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_)
        return;
    char head[128];
    std::snprintf(head, sizeof head, "frame=%lld\nseconds=%.3f\nstate=ended\n", frames_, seconds_);
    write(head + ("ending=" + ending_ + "\nexit_code=" + std::to_string(exitCode) + "\n") +
          outputs_ + "progress=end\n");
    std::string error;
    if (open_)
        file_.commit(error); // a feed that cannot be kept is no failure of the run
    open_ = false;
}

// A feed whose reader has gone is closed; the run goes on without it.
void ProgressFeed::write(const std::string& block) {
    std::string error;
    if (!file_.write(block.data(), block.size(), error)) {
        file_.discard();
        open_ = false;
    }
}

ProgressFeed& progressFeed() {
    static ProgressFeed feed;
    return feed;
}
