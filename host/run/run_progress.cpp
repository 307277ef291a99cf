// The progress line's words and the time left, and the host window's text of what plays.
#include "run_progress.h"

#include "output/progress_feed.h"
#include "system/clock.h"
#include "system/progress_line.h"
#include "system/text.h"

#include <algorithm>
#include <cstdio>

void NowPlaying::set(const std::string& track, size_t index, double seconds, double length) {
    std::lock_guard<std::mutex> lock(mutex_);
    track_ = track;
    index_ = index;
    seconds_ = seconds;
    length_ = std::max(length, seconds);
}

std::wstring NowPlaying::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seconds_ < 0)
        return L"";
    auto clock = [](double s) {
        char t[32];
        const long long whole = static_cast<long long>(s);
        std::snprintf(t, sizeof t, "%lld:%02lld", whole / 60, whole % 60);
        return std::string(t);
    };
    std::string text = track_.empty() ? "(no track)" : std::to_string(index_) + ". " + track_;
    text += "\n" + clock(seconds_);
    if (length_ > 0)
        text += " of " + clock(length_) + ", " + clock(length_ - seconds_) + " left";
    return widen(text);
}

RunProgress::RunProgress(const Options& opt, bool offline, double period, NowPlaying& nowPlaying)
    : opt_(opt), offline_(offline), period_(period), nowPlaying_(nowPlaying) {}

void RunProgress::start(double now) {
    start_ = now;
    lastProgress_ = start_;
}

void RunProgress::sumList(TrackList tracks) {
    whole_ = std::make_unique<ListLength>(std::move(tracks));
}

void RunProgress::track(size_t index, const std::string& name, double seconds) {
    track_ = index;
    trackName_ = name;
    trackSeconds_ = seconds;
}

void RunProgress::frame(long long frame, double before, double t) {
    const double wall = secondsNow();
    progressFeed().frame(frame + 1, before + t);
    // The host's window shows it four times a second.
    if (wall - lastShown_ >= 0.1) {
        nowPlaying_.set(trackName_, track_, t, trackSeconds_);
        lastShown_ = wall;
    }
    if (opt_.quiet || wall - lastProgress_ < 0.5)
        return;
    lastProgress_ = wall;
    const double heard = before + t;
    char left[48] = "";
    bool sure = true;
    const double end = runEnd(before, sure);
    if (offline_ && end > 0 && heard > 0) {
        // Time left at the pace so far; "+" while the list's length is not all known.
        const double remain = std::clamp((end - heard) * (wall - start_) / heard, 0.0, 1e7);
        std::snprintf(left, sizeof left, "  %d:%02d%s left", static_cast<int>(remain) / 60,
                      static_cast<int>(remain) % 60, sure ? "" : "+");
    }
    // A track that plays past the length it declared is as long as it plays.
    trackSeconds_ = trackSeconds_ > 0 ? std::max(trackSeconds_, t) : 0.0;
    char length[32] = "";
    if (trackSeconds_ > 0)
        std::snprintf(length, sizeof length, " of %.0f s", trackSeconds_);
    char rest[160];
    std::snprintf(rest, sizeof rest, "frame %lld  %.1f s%s  %.1f fps%s", frame + 1, t, length,
                  static_cast<double>(frame + 1) / (wall - start_), left);
    showProgress(
        trackName_.empty() ? "" : printable(trackName_) + " (track " + std::to_string(track_) + ")",
        rest);
}

// The whole list's end, the current track's while the list is not yet summed, or where --seconds
// or --frames stop the run first. sure: false while the list's length is not all known.
double RunProgress::runEnd(double before, bool& sure) const {
    double end = trackSeconds_ > 0 ? before + trackSeconds_ : 0.0;
    sure = !whole_;
    if (whole_)
        end = std::max(end, whole_->seconds(sure));
    const double frames = opt_.frames > 0 ? static_cast<double>(opt_.frames) * period_ : -1.0;
    for (const double bound : {opt_.seconds, frames})
        if (bound >= 0 && (end <= 0 || bound <= end)) {
            end = bound;
            sure = true;
        }
    return end;
}
