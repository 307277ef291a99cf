// The test programs' main: GoogleTest, with a guard that fails a test on any box it shows that no
// ModalWatcher of the test is there to handle, and closes it, so that no test waits on a box.
#include "modal_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

// How long a box may stand unhandled before the guard closes it and fails the test.
constexpr auto kGrace = std::chrono::milliseconds(1000);

class BoxGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        stopping_ = false;
        thread_ = std::thread([this] { watch(); });
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        stopping_ = true;
        thread_.join();
    }

private:
    void watch() {
        std::map<HWND, std::chrono::steady_clock::time_point> firstSeen;
        while (!stopping_) {
            const auto now = std::chrono::steady_clock::now();
            for (HWND box : openBoxes()) {
                auto [at, fresh] = firstSeen.emplace(box, now);
                if (modalWatcherActive() || now - at->second < kGrace)
                    continue;
                const SeenBox seen = readBox(box);
                ADD_FAILURE() << "a box nobody expected: \"" << seen.caption << "\": \""
                              << seen.text << "\"";
                closeBox(box);
                firstSeen.erase(at);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new BoxGuard);
    return RUN_ALL_TESTS();
}
