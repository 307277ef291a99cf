// The About box's dialog procedure and the resource identifiers the DLL carries.
#pragma once

#include <windows.h>

#define IDD_ABOUT 101
#define IDI_QUADSPIN 108
#define IDB_CREDITS 110

#ifndef RC_INVOKED
INT_PTR CALLBACK aboutDlgProc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam);
#endif
