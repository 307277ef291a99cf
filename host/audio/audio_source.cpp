// What the decoders share: the bounded open, the line a source says what it skips in, and the
// stereo downmix.
#include "audio/audio_source.h"

#include "system/errors.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// An open on a thread of its own, which the caller may stop waiting for.
struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<bool> cancelled{false};
    Opened result;
};

} // namespace

Opened openWithin(int seconds, const std::string& path,
                  std::function<Opened(const std::atomic<bool>& cancelled)> open) {
    auto opening = std::make_shared<Opening>();
    std::thread thread;
    try {
        thread = std::thread([opening, open = std::move(open)] {
            Opened result = open(opening->cancelled);
            std::lock_guard<std::mutex> lock(opening->mutex);
            opening->result = std::move(result);
            opening->finished = true;
            opening->done.notify_all();
        });
    } catch (const std::system_error&) {
        return Opened::refused(path + ": the system refused a thread to open it on");
    }
    std::unique_lock<std::mutex> lock(opening->mutex);
    if (!opening->done.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return opening->finished; })) {
        // A decoder that heeds the flag ends within moments, and takes its memory with it.
        opening->cancelled = true;
        const bool ended = opening->done.wait_for(lock, std::chrono::seconds(2),
                                                  [&] { return opening->finished; });
        lock.unlock();
        // NOTE: a thread that hangs in a decoder is never joined. One that finishes is: a
        // detached thread still running its last lines (its captures' destructors, the C
        // runtime's thread exit) when the process exits can crash the exit.
        if (ended)
            thread.join();
        else
            thread.detach();
        return Opened::refused(path + ": the decoder did not open it within " +
                               std::to_string(seconds) + " s (a damaged file?)");
    }
    Opened result = std::move(opening->result);
    lock.unlock();
    thread.join();
    return result;
}

void sayNotice(const std::string& line) {
    printError(line);
}

void downmix(const float* in, int channels, float* out) {
    // ITU-R BS.775's coefficients: the centre and each surround at -3 dB into its side, the
    // low-frequency channel left out; each side scaled by the sum of its coefficients, so that
    // full-scale input stays within -1..1.
    constexpr float k = 0.70710678f;
    float l = in[0], r = channels > 1 ? in[1] : in[0];
    float weight = 1.0f;
    auto both = [&](float v) {
        l += k * v;
        r += k * v;
    };
    auto sides = [&](float left, float right) {
        l += k * left;
        r += k * right;
    };
    switch (channels) {
    case 3: // FL FR FC
        both(in[2]);
        weight += k;
        break;
    case 4: // FL FR BL BR
        sides(in[2], in[3]);
        weight += k;
        break;
    case 5: // FL FR FC BL BR
        both(in[2]);
        sides(in[3], in[4]);
        weight += 2 * k;
        break;
    case 6: // FL FR FC LFE BL BR
        both(in[2]);
        sides(in[4], in[5]);
        weight += 2 * k;
        break;
    case 7: // FL FR FC LFE BC SL SR
        both(in[2]);
        both(in[4]);
        sides(in[5], in[6]);
        weight += 3 * k;
        break;
    case 8: // FL FR FC LFE BL BR SL SR
        both(in[2]);
        sides(in[4], in[5]);
        sides(in[6], in[7]);
        weight += 3 * k;
        break;
    default: // mono, stereo, or more than vishost knows the order of: the first two
        break;
    }
    out[0] = l / weight;
    out[1] = r / weight;
}
