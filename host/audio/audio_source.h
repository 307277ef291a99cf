// Audio files opened for decoding, frame by frame, whatever their length.
#pragma once

#include <memory>
#include <string>

class AudioSource {
public:
    virtual ~AudioSource() = default;

    // Reads up to `frames` frames into out as interleaved stereo floats, -1..1 (a mono file
    // gives both channels alike; channels past the second are dropped). Returns how many were
    // read: 0 at the end, or on a decoding error, which is then said in error.
    virtual size_t read(float* out, size_t frames, std::string& error) = 0;

    int sampleRate = 0;
    int channels = 0;             // the file's own count
    double expectedSeconds = 0.0; // the length the file declares; 0 when it declares none
    const char* decoder = "";     // which decoder reads it, for --verbose
};

// Opens a file with the first decoder that takes it; null with error (naming the file) if none.
std::unique_ptr<AudioSource> openAudio(const std::string& path, std::string& error);

// The decoders on their own, for tests: each null with error when it cannot read the file.
std::unique_ptr<AudioSource> openMediaFoundation(const std::string& path, std::string& error);
// openWav sets *unsupported when the file is a sound WAV in an encoding it does not read.
std::unique_ptr<AudioSource> openWav(const std::string& path, std::string& error,
                                     bool* unsupported = nullptr);
std::unique_ptr<AudioSource> openVorbis(const std::string& path, std::string& error);

// Checks the identification and comment headers at the start of an Ogg Vorbis file: every
// length and count in the comment header must fit in the packet that holds it. True when they
// do; otherwise false with the reason.
bool checkVorbisHeaders(const unsigned char* bytes, size_t size, std::string& error);
