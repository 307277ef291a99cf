// The host window's class, its procedure and the line that shows what plays.
#include "host_window.h"

#include "system/text.h"

namespace {

// Makes the host's window and answers its messages. While there is a run, a timer copies its
// playing text into the label, a close request only sets the run's stop flag, and kRunDone
// destroys the window, which posts the quit message. The state hangs on the window's user data
// until WM_NCDESTROY frees it.
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT kShowEveryMs = 250;

struct HostState {
    VisRun* run;
    HWND label; // the text of what plays
    std::wstring shown;
    bool done; // the run is over: the window may go
};

LRESULT CALLBACK hostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null for messages sent while CreateWindowExW still runs, as the state is attached only after
    // it returns.
    auto* state = reinterpret_cast<HostState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_TIMER: {
        if (state && state->run && wParam == kShowTimer) {
            std::wstring text = state->run->signals.nowPlaying.text();
            // The text counts whole seconds, so most ticks at 250 ms find it unchanged and leave
            // the label unpainted.
            if (text != state->shown) {
                state->shown = std::move(text);
                SetWindowTextW(state->label, state->shown.c_str());
            }
        }
        return 0;
    }
    case WM_SIZE: {
        // Keeps an 8 pixel margin on every side: a client area of 300 by 80 gives a label of 284
        // by 64.
        if (state && state->label)
            MoveWindow(state->label, 8, 8, LOWORD(lParam) - 16, HIWORD(lParam) - 16, TRUE);
        return 0;
    }
    case WM_CLOSE: {
        // The visualisation thread winds down first; the window goes when it is done.
        if (state && state->run && !state->done) {
            // Destroying an owner destroys the windows it owns, so the plug-in's window would
            // vanish under a Render still going on.
            state->run->signals.stop = true;
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    }
    case kRunDone: {
        state->done = true;
        DestroyWindow(hwnd);
        return 0;
    }
    case WM_DESTROY: {
        KillTimer(hwnd, kShowTimer);
        PostQuitMessage(0);
        return 0;
    }
    case WM_NCDESTROY: {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete state;
        return 0;
    }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

} // namespace

HWND createHostWindow(VisRun* run, const std::string& description) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = hostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    // A class brush given as a system colour must be the colour's index plus one.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"vishost";
    RegisterClassW(&wc);
    // Beside the plug-in's default place, so that the two do not overlap.
    const std::wstring title = widen("vishost - " + description);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 420, 50,
                                320, 120, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd)
        return nullptr;
    auto* state = new HostState{run, nullptr, L"", false};
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    state->label = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT, 8, 8, 288,
                                   64, hwnd, nullptr, wc.hInstance, nullptr);
    SendMessageW(state->label, WM_SETFONT,
                 reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    // Without a run there is no text to poll, so no timer.
    if (run)
        SetTimer(hwnd, kShowTimer, kShowEveryMs, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}
