// Decoded audio: WAV (PCM 8, 16, 24 bit, 32-bit float) and Ogg Vorbis, as float samples.
#pragma once

#include <string>
#include <vector>

struct Audio {
    int sampleRate = 0;
    int channels = 0;           // 1 or 2
    std::vector<float> samples; // interleaved, -1..1

    size_t frames() const {
        return channels ? samples.size() / channels : 0;
    }
    double seconds() const {
        return sampleRate ? static_cast<double>(frames()) / sampleRate : 0.0;
    }
    // Sample of channel c (0 or 1; mono repeats its one channel) at frame index i, 0 outside.
    float at(long long i, int c) const {
        if (i < 0 || i >= static_cast<long long>(frames()))
            return 0.0f;
        return samples[static_cast<size_t>(i) * channels + (c < channels ? c : 0)];
    }
};

// Decodes bytes holding a WAV or Ogg Vorbis file. On failure returns false and says why in error.
bool decodeAudio(const std::vector<unsigned char>& bytes, Audio& out, std::string& error);

// Reads and decodes a file.
bool loadAudioFile(const std::string& path, Audio& out, std::string& error);
