// The host's two records, laid out to the byte for a 32-bit process.
#pragma once

#include <windows.h>

#include <cstddef>

// Host and plug-in share these records as raw memory, so field order and sizes are the contract,
// and the assertions stop the build when either drifts. The host takes the header, asks getModule
// for a module by index, then drives the plug-in through the module's four function pointers, each
// of which receives the module itself.
struct winampVisModule {
    const char* description;
    HWND hwndParent;
    HINSTANCE hDllInstance;
    int sRate;
    int nCh;
    int latencyMs;
    int delayMs;
    int spectrumNch;
    int waveformNch;
    // One row per channel; the frame reads row 0 only, every fourth byte up to index 284.
    unsigned char spectrumData[2][576];
    unsigned char waveformData[2][576];
    void (*Config)(winampVisModule* mod);
    int (*Init)(winampVisModule* mod);
    int (*Render)(winampVisModule* mod);
    void (*Quit)(winampVisModule* mod);
    void* userData;
};

struct winampVisHeader {
    int version;
    const char* description;
    winampVisModule* (*getModule)(int index);
};

// With 8-byte pointers every field after the first would move.
static_assert(sizeof(void*) == 4, "the host's records are those of a 32-bit process");

static_assert(offsetof(winampVisHeader, version) == 0);
static_assert(offsetof(winampVisHeader, description) == 4);
static_assert(offsetof(winampVisHeader, getModule) == 8);
static_assert(sizeof(winampVisHeader) == 12);

static_assert(offsetof(winampVisModule, description) == 0);
static_assert(offsetof(winampVisModule, hwndParent) == 4);
static_assert(offsetof(winampVisModule, hDllInstance) == 8);
static_assert(offsetof(winampVisModule, sRate) == 12);
static_assert(offsetof(winampVisModule, nCh) == 16);
static_assert(offsetof(winampVisModule, latencyMs) == 20);
static_assert(offsetof(winampVisModule, delayMs) == 24);
static_assert(offsetof(winampVisModule, spectrumNch) == 28);
static_assert(offsetof(winampVisModule, waveformNch) == 32);
static_assert(offsetof(winampVisModule, spectrumData) == 36);
// Two rows of 576 bytes after offset 36 give 1188; the waveform rows then end at 2340, a multiple
// of 4, so Config follows without padding.
static_assert(offsetof(winampVisModule, waveformData) == 1188);
static_assert(offsetof(winampVisModule, Config) == 2340);
static_assert(offsetof(winampVisModule, Init) == 2344);
static_assert(offsetof(winampVisModule, Render) == 2348);
static_assert(offsetof(winampVisModule, Quit) == 2352);
static_assert(offsetof(winampVisModule, userData) == 2356);
static_assert(sizeof(winampVisModule) == 2360);

// The header version the host expects.
constexpr int VIS_HDRVER = 0x101;
