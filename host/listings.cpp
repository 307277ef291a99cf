// The system's audio endpoints and the list's tracks, one a line.
#include "listings.h"

#include "audio/header_length.h"
#include "audio/live_capture.h"
#include "run/chosen_track.h"
#include "system/exit_codes.h"
#include "output/output_file.h"
#include "run/frame_source.h"
#include "system/com.h"
#include "system/errors.h"
#include "system/progress_line.h"
#include "system/text.h"

#include <cstdio>

int listed(int code) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    const DWORD error = GetLastError();
    if (readerGone(error))
        return kExitReaderGone;
    // Any other failed write (a full disk, a full device) is an output that failed: said once,
    // as a failed --video - is.
    printError(
        systemError("writing the listing to standard output failed", static_cast<HRESULT>(error)));
    return kExitOutput;
}

int listDevices() {
    std::vector<CaptureDevice> devices;
    std::string error;
    if (!listCaptureDevices(devices, error)) {
        printError(error);
        return kExitCapture;
    }
    for (const CaptureDevice& d : devices)
        std::printf("%s %s%s\n", d.render ? "output" : "input ", printable(d.name).c_str(),
                    d.isDefault ? "  (default)" : "");
    return listed(kExitOk);
}

int listTracks(const Options& opt, const RunOutputs& outputs) {
    ComApartment com;
    TrackList tracks(opt.audio, [&](const std::string& path) { return outputs.refusal(path); });
    const ChosenTrack chosen(opt.track);
    chosen.narrow(tracks);
    bool any = false;
    Track t;
    while (tracks.next(t)) {
        if (!chosen.wanted(tracks))
            continue;
        // The length from the file's header where it declares one (a read of a few bytes);
        // the full open, which also says why a track does not open, only where none does.
        double seconds = t.error.empty() ? headerSeconds(t.path) : 0.0;
        if (seconds <= 0) {
            const std::unique_ptr<AudioSource> source = openTrack(t);
            if (!source)
                continue;
            seconds = source->expectedSeconds;
        }
        // Tabs separate the fields; the path, last, is made safe to print, so that each track
        // stays on its one line with no tab of its own (encoded, it reads back exactly too).
        const std::string path = opt.encodedPaths ? percentEncoded(t.path) : printable(t.path);
        char length[32] = "-";
        if (seconds > 0)
            std::snprintf(length, sizeof length, "%.3f", seconds);
        // Flushed line by line: a reader may start on the first tracks of a long list.
        printLine(stdout, "%zu\t%s\t%s\n", tracks.taken(), length, path.c_str());
        // The first line that could not be written ends the listing.
        const int code = listed(kExitOk);
        if (code != kExitOk)
            return code;
        any = true;
    }
    if (chosen.beyondEnd(tracks)) {
        printError(chosen.beyondEndError(tracks));
        return kExitAudio;
    }
    return any ? kExitOk : kExitAudio; // each track's line has been printed
}
