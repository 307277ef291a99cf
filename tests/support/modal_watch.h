// Finds the modal boxes this process shows, reads them and closes them, within a time bound.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SeenBox {
    HWND hwnd;
    HWND owner;
    std::string caption;
    std::string text; // the message box's text, empty for other dialogs
    bool hasIcon;
    DWORD style;
    DWORD exStyle;
    bool ownerEnabled; // whether the owner accepted input while the box was up
    RECT client;
};

// Watches from construction until stop() for dialog boxes (class "#32770") of this process.
// Each new box is recorded, handed to onBox on the watching thread, and then closed with IDOK
// unless onBox returns false. Boxes still open at stop() or past the deadline are closed too,
// so a test never hangs on a modal loop.
class ModalWatcher {
public:
    using OnBox = std::function<bool(const SeenBox&)>;
    explicit ModalWatcher(OnBox onBox = nullptr, DWORD deadlineMs = 15000);
    ~ModalWatcher();

    std::vector<SeenBox> stop();

private:
    void run();

    OnBox onBox_;
    DWORD deadline_;
    bool stopping_ = false;
    std::mutex mutex_;
    std::vector<SeenBox> seen_;
    std::thread thread_;
};

// Closes a dialog box from another thread the way its OK button would.
void pressOk(HWND box);

// The visible dialog boxes of this process; what one shows; closing one whatever it is.
std::vector<HWND> openBoxes();
SeenBox readBox(HWND box);
void closeBox(HWND box);

// Whether a ModalWatcher is watching now (the test expects its boxes).
bool modalWatcherActive();

// Exactly one box was seen, and it is an "Error" message box with this text and, if icon is set,
// the error icon (else no icon).
::testing::AssertionResult oneErrorBox(const std::vector<SeenBox>& boxes, const std::string& text,
                                       bool icon);
