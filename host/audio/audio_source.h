// What every decoder is: a source of frames, what opening one came to, and what they share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// What a read came to, beside the frames it gave.
enum class Decoded {
    More,   // more frames may follow
    End,    // the track is over: no frames follow
    Failed, // decoding failed (said in error): no frames follow
};

struct ReadResult {
    size_t frames = 0; // frames written, also with End or Failed
    Decoded status = Decoded::More;
};

// Prints a source's notice as the run's error line.
void sayNotice(const std::string& line);

class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Reads up to `frames` frames into out as interleaved stereo floats, -1..1 (a mono file
    // gives both channels alike; more channels are mixed down to two).
    virtual ReadResult read(float* out, size_t frames, std::string& error) = 0;

    int sampleRate = 0;
    int channels = 0;             // the file's own count
    double expectedSeconds = 0.0; // the length the file declares; 0 when it declares none
    const char* decoder = "";     // which decoder reads it, for --verbose
    // Set when the reader gives up on the source: a decoder that can ends a long read early.
    std::atomic<bool> cancelled{false};
    // Says in one line what the source leaves out as it plays (a chained file's part that cannot
    // be played), naming the file: as the run's error line, unless its opener says otherwise.
    std::function<void(const std::string& line)> notice = sayNotice;
};

// What asking one decoder to open a file came to.
enum class OpenStatus {
    Opened,
    Refused,      // the file is damaged, hostile or unreadable: error says why
    OtherDecoder, // a kind of file this decoder leaves to the system's decoders
};

struct Opened {
    OpenStatus status = OpenStatus::Refused;
    std::unique_ptr<AudioSource> source; // set when Opened
    std::string error;                   // otherwise why, naming the file

    static Opened refused(std::string why) {
        Opened o;
        o.error = std::move(why);
        return o;
    }
};

// Runs open on a thread of its own and gives up on it after `seconds` (an error naming path):
// a decoder may hang inside a damaged file. Giving up sets the flag open is given, so that a
// decoder that looks at it stops and its thread ends; one that does not is left to finish.
Opened openWithin(int seconds, const std::string& path,
                  std::function<Opened(const std::atomic<bool>& cancelled)> open);

// Mixes one frame of `channels` samples (WAVE's channel order: front left, front right, centre,
// low frequency, back or side left and right, ...) down to stereo.
void downmix(const float* in, int channels, float* out);
