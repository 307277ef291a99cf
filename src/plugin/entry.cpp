// Config, Init and Quit: the order in which settings, About box and window are reached.
#include "about.h"
#include "entry.h"
#include "settings.h"
#include "window/window.h"

void visConfig(winampVisModule* mod) {
    loadWindowSettings(mod);
    DialogBoxParamA(mod->hDllInstance, MAKEINTRESOURCEA(IDD_ABOUT), mod->hwndParent, aboutDlgProc,
                    0);
    saveWindowSettings(mod);
}

int visInit(winampVisModule* mod) {
    loadWindowSettings(mod);
    return createVisWindow(mod);
}

void visQuit(winampVisModule* mod) {
    saveWindowSettings(mod);
    destroyVisWindow(mod);
}
