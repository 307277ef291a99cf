// The watching thread behind ModalWatcher.
#include "modal_watch.h"

#include <algorithm>
#include <atomic>

namespace {

// Polls this process for visible dialog boxes from a second thread, because a modal box keeps the
// thread that opened it inside its own loop. ModalWatcher starts run(), which lists the boxes with
// openBoxes, reads each new one with readBox, stores it in seen_ and closes it unless the callback
// objects. The mutex guards seen_ and stopping_, which stop() and the thread share. This counter
// tells modalWatcherActive whether a watcher is still unjoined.
std::atomic<int> activeWatchers{0};

struct Found {
    std::vector<HWND> boxes;
};

BOOL CALLBACK collectBox(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char cls[16] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    if (pid == GetCurrentProcessId() && std::string(cls) == "#32770" && IsWindowVisible(hwnd))
        reinterpret_cast<Found*>(lp)->boxes.push_back(hwnd);
    return TRUE;
}

struct BoxParts {
    std::string text;
    bool hasIcon = false;
};

// Collects from the box's visible Static children: an icon counts only if the control really holds
// one, and of several non-empty texts the last one enumerated wins.
BOOL CALLBACK readPart(HWND child, LPARAM lp) {
    auto* parts = reinterpret_cast<BoxParts*>(lp);
    char cls[16] = {};
    GetClassNameA(child, cls, sizeof cls);
    if (lstrcmpiA(cls, "Static") != 0 || !IsWindowVisible(child))
        return TRUE;
    LONG style = GetWindowLongA(child, GWL_STYLE);
    if ((style & SS_TYPEMASK) == SS_ICON) {
        if (SendMessageA(child, STM_GETICON, 0, 0))
            parts->hasIcon = true;
    } else if ((style & SS_TYPEMASK) != SS_BITMAP) {
        char text[512] = {};
        GetWindowTextA(child, text, sizeof text);
        if (text[0])
            parts->text = text;
    }
    return TRUE;
}

} // namespace

SeenBox readBox(HWND box) {
    SeenBox s = {};
    s.hwnd = box;
    s.owner = GetWindow(box, GW_OWNER);
    char caption[256] = {};
    GetWindowTextA(box, caption, sizeof caption);
    s.caption = caption;
    BoxParts parts;
    EnumChildWindows(box, readPart, reinterpret_cast<LPARAM>(&parts));
    s.text = parts.text;
    s.hasIcon = parts.hasIcon;
    s.style = static_cast<DWORD>(GetWindowLongA(box, GWL_STYLE));
    s.exStyle = static_cast<DWORD>(GetWindowLongA(box, GWL_EXSTYLE));
    s.ownerEnabled = s.owner && IsWindowEnabled(s.owner);
    GetClientRect(box, &s.client);
    return s;
}

std::vector<HWND> openBoxes() {
    Found found;
    EnumWindows(collectBox, reinterpret_cast<LPARAM>(&found));
    return found.boxes;
}

// Posts both an OK command and WM_CLOSE, so a dialog that ignores one may still heed the other.
void closeBox(HWND box) {
    pressOk(box);
    PostMessageA(box, WM_CLOSE, 0, 0);
}

bool modalWatcherActive() {
    return activeWatchers > 0;
}

void pressOk(HWND box) {
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

ModalWatcher::ModalWatcher(OnBox onBox, DWORD deadlineMs)
    : onBox_(std::move(onBox)), deadline_(GetTickCount() + deadlineMs) {
    ++activeWatchers;
    thread_ = std::thread([this] { run(); });
}

ModalWatcher::~ModalWatcher() {
    stop();
}

// Can be called again, as the destructor does after a test's own call: the thread is joined and
// the counter lowered only the first time. The lock is dropped before the join because run() needs
// it to see stopping_.
std::vector<SeenBox> ModalWatcher::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        thread_.join();
        --activeWatchers;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void ModalWatcher::run() {
    std::vector<HWND> handled;
    for (;;) {
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        // The signed difference survives the tick counter's wrap: with a deadline of 0xFFFFFFF0
        // and a tick count of 0x10 it is 32, so late.
        bool late = static_cast<LONG>(GetTickCount() - deadline_) > 0;
        const std::vector<HWND> boxes = openBoxes();
        for (HWND box : boxes) {
            if (std::find(handled.begin(), handled.end(), box) != handled.end()) {
                // A box already handled, such as one the callback chose to keep, is left alone
                // until stop or the deadline; then it is told to close on every pass until it is
                // gone.
                if (stopping || late)
                    closeBox(box);
                continue;
            }
            handled.push_back(box);
            SeenBox s = readBox(box);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.push_back(s);
            }
            // The callback runs without the lock held, and its answer is overruled once the
            // watcher is stopping or late.
            if (!onBox_ || onBox_(s) || stopping || late)
                pressOk(box);
        }
        // A closed box's handle may come back for a new box.
        handled.erase(std::remove_if(handled.begin(), handled.end(),
                                     [&](HWND h) {
                                         return std::find(boxes.begin(), boxes.end(), h) ==
                                                boxes.end();
                                     }),
                      handled.end());
        // Ends only after a pass that found no box, so one told to close in this pass is looked
        // for again.
        if (stopping && boxes.empty())
            return;
        Sleep(20);
    }
}

::testing::AssertionResult oneErrorBox(const std::vector<SeenBox>& boxes, const std::string& text,
                                       bool icon) {
    if (boxes.size() != 1)
        return ::testing::AssertionFailure() << boxes.size() << " boxes, not one";
    const SeenBox& b = boxes[0];
    if (b.text != text || b.caption != "Error" || b.hasIcon != icon)
        return ::testing::AssertionFailure()
               << "box \"" << b.caption << "\": \"" << b.text << "\", "
               << (b.hasIcon ? "with" : "without") << " icon";
    return ::testing::AssertionSuccess();
}
