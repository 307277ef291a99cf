// Summing the declared lengths of a list's tracks on a thread of its own.
#include "list_length.h"

#include "audio/decoders.h"
#include "audio/header_length.h"
#include "system/com.h"

#include <atomic>
#include <mutex>

struct ListLength::State {
    explicit State(TrackList list) : tracks(std::move(list)) {}

    TrackList tracks;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    double seconds = 0.0;
    bool complete = false;
};

ListLength::ListLength(TrackList tracks) : state_(std::make_shared<State>(std::move(tracks))) {
    auto* held = new std::shared_ptr<State>(state_);
    thread_ = CreateThread(nullptr, 0, walk, held, 0, nullptr);
    if (!thread_)
        delete held; // no sum: the progress line keeps to what it knows
}

ListLength::~ListLength() {
    if (!thread_)
        return;
    state_->stop = true;
    // A decoder's open is bounded, but not short: the run does not wait for one to end. The
    // thread holds its own share of the state and goes with the process.
    WaitForSingleObject(thread_, 1000);
    CloseHandle(thread_);
    thread_ = nullptr;
}

double ListLength::seconds(bool& complete) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    complete = state_->complete;
    return state_->seconds;
}

DWORD WINAPI ListLength::walk(void* param) {
    const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(param));
    State& s = **held;
    ComApartment com;
    bool known = true; // every track so far declared its length
    bool over = false; // the list is longer than kMaxCounted entries
    Track track;
    try {
        while (!s.stop && s.tracks.next(track)) {
            if ((over = s.tracks.taken() > kMaxCounted))
                break;
            if (!track.error.empty())
                continue;
            // The header's length, and the full open only where the header declares none.
            double seconds = headerSeconds(track.path);
            if (seconds <= 0) {
                std::string error;
                const std::unique_ptr<AudioSource> source = openAudio(track.path, error);
                if (!source)
                    continue; // the run says why when it comes to the track
                seconds = source->expectedSeconds;
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            s.seconds += seconds;
            known = known && seconds > 0;
        }
    } catch (const std::bad_alloc&) {
        return 0; // the sum stays incomplete
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.complete = known && !s.stop && !over;
    return 0;
}
