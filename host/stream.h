// A track decoded ahead on a thread of its own into a bounded buffer of stereo frames.
#pragma once

#include "audio_source.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AudioStream {
public:
    // Starts decoding source; the buffer holds `seconds` of audio at the most.
    explicit AudioStream(std::unique_ptr<AudioSource> source, double seconds = 8.0);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    int sampleRate() const {
        return rate_;
    }
    const AudioSource& source() const {
        return *source_;
    }

    // Copies frames [first, first + count) into out, two floats a frame, waiting while the
    // decoder has not reached them. Frames before the start, past the end or already released
    // are silence.
    void read(long long first, int count, float* out);

    // Frames before `frame` are no longer wanted: the decoder may reuse their room.
    void release(long long frame);

    // True once the decoder has reached the end; total is then the track's frame count.
    bool ended(long long& total) const;

    // Whether the track has frame `frame`, waiting for the decoder to tell.
    bool has(long long frame);

    // What stopped the decoder before the end of the file, if anything.
    std::string error() const;

private:
    void decode();

    std::unique_ptr<AudioSource> source_;
    int rate_;
    std::vector<float> ring_; // capacity_ frames, frame f at (f % capacity_) * 2
    long long capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long long base_ = 0;    // the oldest frame still held
    long long written_ = 0; // one past the newest decoded frame
    bool ended_ = false;
    bool stopping_ = false;
    std::string error_;
    std::thread thread_;
};
