// The decoding thread and the ring of frames it fills.
#include "audio/stream.h"

#include "system/com.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = 4096; // frames decoded at a time

// "1:02"
std::string minutes(double seconds) {
    const long long s = static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

} // namespace

struct AudioStream::Shared {
    std::unique_ptr<AudioSource> source;
    std::chrono::duration<double> patience;
    std::vector<float> ring; // capacity frames, frame f at (f % capacity) * 2
    long long capacity = 0;
    mutable std::mutex mutex;
    std::condition_variable changed;
    long long base = 0;    // the oldest frame still held
    long long written = 0; // one past the newest decoded frame
    bool ended = false;
    bool stopping = false;
    bool hung = false;     // the decoder gave nothing for the patience while it was waited for
    bool finished = false; // the decoding thread has left its loop
    int rate = 0;
    double expected = 0.0; // the length the file declares
    std::string error;
    std::thread thread;

    void decode();

    // Waits until ready() holds, the decoder ends, or it has hung; the lock is held.
    template <typename Ready> void waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
        while (!ended && !stopping && !ready()) {
            const long long before = written;
            if (changed.wait_for(lock, patience) == std::cv_status::timeout && written == before &&
                !ended && !ready()) {
                // NOTE: a decoder that hangs inside a damaged file (GStreamer behind Wine's
                // Media Foundation can) would stop the frame loop: the track ends here instead.
                hung = ended = true;
                error = "the decoder stopped answering";
                source->cancelled = true;
            }
        }
    }
};

void AudioStream::Shared::decode() {
    // Media Foundation's readers work in COM's multithreaded apartment.
    ComApartment com;
    std::vector<float> chunk(kChunk * 2);
    for (;;) {
        std::string why;
        const ReadResult got = source->read(chunk.data(), kChunk, why);
        std::unique_lock<std::mutex> lock(mutex);
        if (hung)
            break;
        for (size_t done = 0; done < got.frames && !stopping;) {
            changed.wait(lock, [&] { return stopping || written - base < capacity; });
            if (stopping)
                break;
            const long long room = capacity - (written - base);
            const long long at = written % capacity;
            const size_t take = static_cast<size_t>(std::min<long long>(
                {room, static_cast<long long>(got.frames - done), capacity - at}));
            std::memcpy(&ring[static_cast<size_t>(at) * 2], &chunk[done * 2],
                        take * 2 * sizeof(float));
            written += static_cast<long long>(take);
            done += take;
            changed.notify_all();
        }
        if (stopping)
            break;
        if (got.status != Decoded::More || got.frames == 0) {
            ended = true;
            error = why;
            // A track that stops well short of the length it declares says so.
            const double reached = static_cast<double>(written) / rate;
            if (error.empty() && written > 0 && expected - reached > std::max(1.0, expected / 20))
                error = "the track ended at " + minutes(reached) + " of its " + minutes(expected) +
                        ": damaged or cut short?";
            break;
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    changed.notify_all();
}

AudioStream::AudioStream(std::unique_ptr<AudioSource> source, double seconds, double patience)
    : shared_(std::make_shared<Shared>()), rate_(source->sampleRate) {
    Shared& s = *shared_;
    s.source = std::move(source);
    s.rate = rate_;
    s.expected = s.source->expectedSeconds;
    s.patience = std::chrono::duration<double>(patience);
    s.capacity = std::max<long long>(static_cast<long long>(seconds * rate_), 4 * kChunk);
    s.ring.resize(static_cast<size_t>(s.capacity) * 2);
    // The thread holds the shared part too, so that a hung one never outlives what it uses.
    s.thread = std::thread([keep = shared_] { keep->decode(); });
}

AudioStream::~AudioStream() {
    bool finished;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        shared_->source->cancelled = true;
        shared_->changed.notify_all();
        // A decoder that does not come back within the patience may never come back; one that
        // hung but heeds the cancel comes back within moments.
        const auto wait = shared_->hung ? std::chrono::duration<double>(1.0) : shared_->patience;
        finished = shared_->changed.wait_for(lock, wait, [&] { return shared_->finished; });
    }
    if (finished)
        shared_->thread.join();
    else
        shared_->thread.detach();
}

void AudioStream::read(long long first, int count, float* out) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const long long last = first + count;
    // Waiting for frames the buffer has no room for yet would never end: wait only for those
    // that fit beside what is held.
    const long long need = std::min(last, s.base + s.capacity);
    s.waitFor(lock, [&] { return s.written >= need; });
    for (long long f = first; f < last; ++f) {
        float* o = out + (f - first) * 2;
        if (f < s.base || f >= s.written) {
            o[0] = o[1] = 0.0f;
        } else {
            const float* in = &s.ring[static_cast<size_t>(f % s.capacity) * 2];
            o[0] = in[0];
            o[1] = in[1];
        }
    }
}

void AudioStream::release(long long frame) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->base = std::max(shared_->base, std::min(frame, shared_->written));
    }
    shared_->changed.notify_all();
}

bool AudioStream::ended(long long& total) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    total = shared_->written;
    return shared_->ended;
}

bool AudioStream::has(long long frame) {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mutex);
    const long long need = std::min(frame + 1, s.base + s.capacity);
    s.waitFor(lock, [&] { return s.written >= need; });
    // A frame past the buffer's room is not decoded yet, but the track goes on that far.
    return frame < s.written || !s.ended;
}

std::string AudioStream::error() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->error;
}
