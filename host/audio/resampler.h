// Stereo sound from one sample rate to another, through a windowed-sinc filter.
#pragma once

#include <functional>
#include <vector>

class Resampler {
public:
    // read(first, count, out) gives input frames [first, first + count) as stereo floats; frames
    // outside the input are silence.
    using Read = std::function<void(long long first, int count, float* out)>;

    Resampler(int from, int to);

    int from() const {
        return from_;
    }
    int to() const {
        return to_;
    }

    // Appends output frames [first, first + count), at the output rate, to out (two floats each).
    // Output frame j stands at input position j * from / to. The input read lies within
    // [first * from / to - reach(), (first + count) * from / to + reach()].
    void produce(const Read& read, long long first, long long count, std::vector<float>& out);

    // How many input frames each side of a position the filter reads.
    int reach() const {
        return reach_;
    }

private:
    int from_;
    int to_;
    double cutoff_; // of the input's Nyquist frequency: 1 when upsampling
    int reach_;
    static constexpr int kPhases = 512; // kernel samples per input frame
    std::vector<float> kernel_;         // the kernel at d = i / kPhases, i = 0 .. reach * kPhases
    std::vector<float> input_;
};
