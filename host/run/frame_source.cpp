// The frame sources: a track's decoded stream and clock, and the live capture.
#include "frame_source.h"

#include "audio/decoders.h"
#include "audio/spectrum.h"
#include "system/clock.h"
#include "system/errors.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

namespace {

// Waits up to ms milliseconds, or until a message comes for this thread.
void waitForMessages(double ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::max(0.0, ms)) + 1,
                              QS_ALLINPUT);
}

} // namespace

std::unique_ptr<AudioSource> openTrack(const Track& track) {
    std::string error = track.error;
    std::unique_ptr<AudioSource> source;
    if (error.empty())
        source = openAudio(track.path, error);
    if (!source)
        printError(error);
    return source;
}

TrackFrames::TrackFrames(std::unique_ptr<AudioSource> source, const TrackPlay& play)
    : FrameSource(source ? source->sampleRate : play.format.rate,
                  source ? std::min(source->channels, 2) : play.format.channels),
      playback_(rate_, play.mute || play.offline || !source), offline_(play.offline),
      recording_(play.recording), period_(play.period), lookAhead_(play.latencyMs / 1000.0) {
    if (source) {
        expectedSeconds_ = source->expectedSeconds;
        stream_ = std::make_unique<AudioStream>(std::move(source));
    }
    if (recording_ && rate_ != play.format.rate)
        resampler_ = std::make_unique<Resampler>(rate_, play.format.rate);
}

FrameSource::Next TrackFrames::next(double& t, std::string&) {
    if (offline_) {
        t = static_cast<double>(frame_) * period_;
    } else {
        // Real time: the next frame when the clock reaches it, the sound kept fed meanwhile;
        // frames the clock has passed are not made up.
        if (stream_)
            playback_.feed(*stream_);
        t = playback_.position();
        const double at = static_cast<double>(due_) * period_;
        if (t < at) {
            waitForMessages((at - t) * 1000);
            return Next::Wait;
        }
    }
    if (stream_ && !stream_->has(static_cast<long long>(t * rate_)))
        return Next::End;
    if (offline_)
        ++frame_;
    else
        due_ = std::max(due_, static_cast<long long>(t / period_)) + 1;
    return Next::Frame;
}

void TrackFrames::sound(double t, float* frames) {
    if (!stream_) {
        std::fill(frames, frames + kFftSize * 2, 0.0f);
        return;
    }
    // Centred on the moment the module's latency ahead of t, as the player looks ahead for the
    // frame to appear in time.
    const long long centre = std::llround((t + lookAhead_) * rate_);
    analysed_ = centre - kFftSize / 2;
    stream_->read(analysed_, kFftSize, frames);
    releaseBefore();
}

void TrackFrames::played(double until, std::vector<float>& out) {
    auto read = [&](long long first, int count, float* into) {
        if (stream_)
            stream_->read(first, count, into);
        else
            std::fill(into, into + static_cast<size_t>(count) * 2, 0.0f);
    };
    if (!resampler_) {
        const long long end = std::llround(until * rate_);
        if (end > recorded_) {
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(end - recorded_) * 2);
            read(recorded_, static_cast<int>(end - recorded_), out.data() + at);
            recorded_ = end;
        }
    } else {
        const long long end = std::llround(until * resampler_->to());
        if (end > resampled_) {
            resampler_->produce(read, resampled_, end - resampled_, out);
            resampled_ = end;
        }
        recorded_ = resampled_ * resampler_->from() / resampler_->to() - resampler_->reach() - 1;
    }
    releaseBefore();
}

void TrackFrames::releaseBefore() {
    if (!stream_)
        return; // silence: no track's sound to let go of
    long long keep = std::min(analysed_, playback_.cursor());
    if (recording_)
        keep = std::min(keep, recorded_);
    stream_->release(keep);
}

std::string TrackFrames::clockName() const {
    return offline_ ? "the frame count (frames as fast as they draw)" : playback_.clockName();
}

long long TrackFrames::length() const {
    long long total = 0;
    if (stream_)
        stream_->ended(total);
    return total;
}

std::string TrackFrames::error() const {
    return stream_ ? stream_->error() : std::string();
}

LiveFrames::LiveFrames(LiveCapture& live, double period, bool keepAll)
    : FrameSource(live.sampleRate(), 2), live_(live), period_(period), keepAll_(keepAll),
      window_(static_cast<size_t>(kFftSize) * 2, 0.0f), lastFrame_(secondsNow()) {}

FrameSource::Next LiveFrames::next(double& t, std::string& error) {
    if (!live_.read(pending_, error))
        return Next::Failed;
    long long have = static_cast<long long>(pending_.size() / 2);
    // Frame n shows the sound from n periods in to n + 1, to the nearest frame of sound, so
    // that a recording's picture and sound stay in step however long it runs.
    const long long step =
        std::llround(static_cast<double>(frames_ + 1) * period_ * rate_) - shown_;
    const double now = secondsNow();
    if (have < step && now - lastFrame_ >= 2 * period_) {
        // NOTE: the loopback of an output that plays nothing sends no packets at all. After
        // two periods of nothing, the time that passed counts as silence, so frames still come
        // and a recording keeps the wall clock's length.
        const long long silent = std::max(step, std::llround((now - lastFrame_) * rate_)) - have;
        pending_.resize(pending_.size() + static_cast<size_t>(silent) * 2, 0.0f);
        have += silent;
    }
    if (have < step) {
        waitForMessages(5);
        return Next::Wait;
    }
    // A recording shows every period of the sound in its own frame; a live view shows the
    // newest sound, and frames that fell behind are not made up.
    const long long take = keepAll_ ? step : have;
    const size_t n = static_cast<size_t>(take) * 2;
    const size_t keep = std::min(n, window_.size());
    std::copy(window_.begin() + static_cast<long>(keep), window_.end(), window_.begin());
    std::copy(pending_.begin() + static_cast<long>(n - keep),
              pending_.begin() + static_cast<long>(n), window_.end() - static_cast<long>(keep));
    if (keepAll_)
        unplayed_.insert(unplayed_.end(), pending_.begin(),
                         pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    // The frame stands at the start of the period it shows, as a track's frames do.
    t = static_cast<double>(shown_) / rate_;
    shown_ += take;
    // The next frame comes a period after the sound shown so far, however much that was.
    frames_ = keepAll_ ? frames_ + 1
                       : static_cast<long long>(static_cast<double>(shown_) / (period_ * rate_));
    lastFrame_ = now;
    return Next::Frame;
}

void LiveFrames::sound(double, float* frames) {
    std::copy(window_.begin(), window_.end(), frames);
}

void LiveFrames::played(double, std::vector<float>& out) {
    out.insert(out.end(), unplayed_.begin(), unplayed_.end());
    unplayed_.clear();
}

std::string LiveFrames::clockName() const {
    return "the captured sound";
}
