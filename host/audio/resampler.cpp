// A Kaiser-windowed sinc, tabulated once and read with linear interpolation.
#include "audio/resampler.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kZeroCrossings = 16; // each side, at the cutoff
constexpr double kBeta = 8.0;      // the Kaiser window's shape: about 80 dB of stop band

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50 && term > 1e-12 * sum; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
    }
    return sum;
}

} // namespace

Resampler::Resampler(int from, int to)
    : from_(from), to_(to), cutoff_(std::min(1.0, static_cast<double>(to) / from)) {
    // Below the output's Nyquist frequency, with a little room for the transition band.
    cutoff_ *= 0.97;
    reach_ = static_cast<int>(std::ceil(kZeroCrossings / cutoff_));
    kernel_.resize(static_cast<size_t>(reach_) * kPhases + 2);
    const double norm = besselI0(kBeta);
    for (size_t i = 0; i < kernel_.size(); ++i) {
        const double d = static_cast<double>(i) / kPhases;
        const double r = d / reach_;
        const double window = r >= 1.0 ? 0.0 : besselI0(kBeta * std::sqrt(1.0 - r * r)) / norm;
        const double x = kPi * cutoff_ * d;
        const double sinc = d == 0.0 ? 1.0 : std::sin(x) / x;
        kernel_[i] = static_cast<float>(cutoff_ * sinc * window);
    }
}

void Resampler::produce(const Read& read, long long first, long long count,
                        std::vector<float>& out) {
    if (count <= 0)
        return;
    // The input frames that the outputs' kernels cover, read in one piece.
    const long long lo = first * from_ / to_ - reach_;
    const long long hi = (first + count - 1) * from_ / to_ + reach_ + 1;
    input_.resize(static_cast<size_t>(hi - lo + 1) * 2);
    read(lo, static_cast<int>(hi - lo + 1), input_.data());
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(count) * 2);
    for (long long j = 0; j < count; ++j) {
        // Exact in integers: the position's whole frame and its fraction.
        const long long num = (first + j) * from_;
        const long long whole = num / to_;
        const double frac = static_cast<double>(num % to_) / to_;
        double l = 0.0, r = 0.0;
        for (int k = -reach_ + 1; k <= reach_; ++k) {
            const double d = std::fabs(k - frac) * kPhases;
            const size_t i = static_cast<size_t>(d);
            if (i + 1 >= kernel_.size())
                continue;
            const double w =
                kernel_[i] + (kernel_[i + 1] - kernel_[i]) * (d - static_cast<double>(i));
            const float* in = &input_[static_cast<size_t>(whole + k - lo) * 2];
            l += w * in[0];
            r += w * in[1];
        }
        float* o = &out[at + static_cast<size_t>(j) * 2];
        o[0] = static_cast<float>(l);
        o[1] = static_cast<float>(r);
    }
}
