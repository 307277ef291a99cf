// The About box: closes on the close command and on Enter, ignores everything else.
#include "about.h"

INT_PTR CALLBACK aboutDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM) {
    switch (msg) {
    case WM_CLOSE: {
        EndDialog(dlg, 1);
        return 1;
    }
    case WM_COMMAND: {
        if (LOWORD(wParam) != IDOK)
            return 0;
        EndDialog(dlg, 1);
        return 1;
    }
    }
    return 0;
}
