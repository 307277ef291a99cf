// A track decoded ahead on a thread of its own into a bounded buffer of stereo frames.
#pragma once

#include "audio/audio_source.h"

#include <memory>
#include <string>

class AudioStream {
public:
    // Starts decoding source; the buffer holds `seconds` of audio at the most. A decoder that
    // gives nothing for `patience` seconds while it is waited for is taken to have hung.
    explicit AudioStream(std::unique_ptr<AudioSource> source, double seconds = 8.0,
                         double patience = 10.0);
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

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

    // What stopped the decoder before the end of the file, or how far short of its declared
    // length the track ended, if anything.
    std::string error() const;

private:
    // What the decoding thread shares with the stream; it outlives the stream when the thread
    // has hung in the decoder and cannot be joined.
    struct Shared;

    std::shared_ptr<Shared> shared_;
    int rate_;
};
