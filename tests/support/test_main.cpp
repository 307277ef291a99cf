// The test programs' main: GoogleTest, with a guard that fails a test on any box it shows that no
// ModalWatcher of the test is there to handle, and closes it, so that no test waits on a box.
#include "modal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

// How long a box may stand unhandled before the guard closes it and fails the test. Once one
// has, a fault that shows a box on every call is plain, so later boxes are closed at once: a
// test that shows hundreds still ends well within its time limit.
constexpr auto kGrace = std::chrono::milliseconds(1000);

class BoxGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        stopping_ = false;
        closedSilently_ = 0;
        thread_ = std::thread([this] { watch(); });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        stopping_ = true;
        thread_.join();
        if (closedSilently_ > 0)
            ADD_FAILURE() << "and " << closedSilently_ << " more such boxes";
    }

private:
    void watch() {
        std::map<HWND, std::chrono::steady_clock::time_point> firstSeen;
        bool reported = false; // this test has failed on a box already
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            const auto grace = seenOne_ ? std::chrono::milliseconds(0) : kGrace;
            for (HWND box : openBoxes()) {
                auto [at, fresh] = firstSeen.emplace(box, now);
                if (modalWatcherActive() || now - at->second < grace)
                    continue;
                if (!reported) {
                    const SeenBox seen = readBox(box);
                    ADD_FAILURE() << "a box nobody expected: \"" << seen.caption << "\": \""
                                  << seen.text << "\"";
                    reported = true;
                } else {
                    ++closedSilently_;
                }
                seenOne_ = true;
                closeBox(box);
                firstSeen.erase(at);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(seenOne_ ? 5 : 50));
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<bool> seenOne_{false}; // some test of this program has shown an unexpected box
    std::atomic<int> closedSilently_{0};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new BoxGuard);
    return RUN_ALL_TESTS();
}
