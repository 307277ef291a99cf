// The decoding thread and the ring of frames it fills.
#include "stream.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kChunk = 4096; // frames decoded at a time

} // namespace

AudioStream::AudioStream(std::unique_ptr<AudioSource> source, double seconds)
    : source_(std::move(source)), rate_(source_->sampleRate),
      capacity_(std::max<long long>(static_cast<long long>(seconds * rate_), 4 * kChunk)) {
    ring_.resize(static_cast<size_t>(capacity_) * 2);
    thread_ = std::thread([this] { decode(); });
}

AudioStream::~AudioStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void AudioStream::decode() {
    // Media Foundation's readers work in COM's multithreaded apartment.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<float> chunk(kChunk * 2);
    for (;;) {
        std::string error;
        const size_t n = source_->read(chunk.data(), kChunk, error);
        std::unique_lock<std::mutex> lock(mutex_);
        if (n == 0) {
            ended_ = true;
            error_ = error;
            break;
        }
        for (size_t done = 0; done < n;) {
            changed_.wait(lock, [&] { return stopping_ || written_ - base_ < capacity_; });
            if (stopping_)
                break;
            const long long room = capacity_ - (written_ - base_);
            const long long at = written_ % capacity_;
            const size_t take = static_cast<size_t>(
                std::min<long long>({room, static_cast<long long>(n - done), capacity_ - at}));
            std::memcpy(&ring_[static_cast<size_t>(at) * 2], &chunk[done * 2],
                        take * 2 * sizeof(float));
            written_ += static_cast<long long>(take);
            done += take;
            changed_.notify_all();
        }
        if (stopping_)
            break;
    }
    changed_.notify_all();
    CoUninitialize();
}

void AudioStream::read(long long first, int count, float* out) {
    std::unique_lock<std::mutex> lock(mutex_);
    const long long last = first + count;
    // Waiting for frames the buffer has no room for yet would never end: wait only for those
    // that fit beside what is held.
    const long long need = std::min(last, base_ + capacity_);
    changed_.wait(lock, [&] { return ended_ || stopping_ || written_ >= need; });
    for (long long f = first; f < last; ++f) {
        float* o = out + (f - first) * 2;
        if (f < base_ || f >= written_) {
            o[0] = o[1] = 0.0f;
        } else {
            const float* in = &ring_[static_cast<size_t>(f % capacity_) * 2];
            o[0] = in[0];
            o[1] = in[1];
        }
    }
}

void AudioStream::release(long long frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base_ = std::max(base_, std::min(frame, written_));
    }
    changed_.notify_all();
}

bool AudioStream::ended(long long& total) const {
    std::lock_guard<std::mutex> lock(mutex_);
    total = written_;
    return ended_;
}

bool AudioStream::has(long long frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    const long long need = std::min(frame + 1, base_ + capacity_);
    changed_.wait(lock, [&] { return ended_ || stopping_ || written_ >= need; });
    // A frame past the buffer's room is not decoded yet, but the track goes on that far.
    return frame < written_ || !ended_;
}

std::string AudioStream::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}
