// The header and module records, the one exported function and the module getter.
#include "entry.h"

namespace {

const char kDescription[] = "Tessaflare Build 2";

winampVisModule visModule = {
    kDescription,
    nullptr, // hwndParent
    nullptr, // hDllInstance
    0,       // sRate
    0,       // nCh
    25,      // latencyMs
    25,      // delayMs
    1,       // spectrumNch
    0,       // waveformNch
    {},      // spectrumData
    {},      // waveformData
    visConfig,
    visInit,
    visRender,
    visQuit,
    nullptr, // userData
};

winampVisHeader visHeader = {VIS_HDRVER, kDescription, visGetModule};

} // namespace

extern "C" winampVisHeader* winampVisGetHeader() {
    return &visHeader;
}

winampVisModule* visGetModule(int index) {
    return index == 0 ? &visModule : nullptr;
}
