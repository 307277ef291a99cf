// The files a run writes, checked before it starts against what it reads and what stands at
// their paths, so that no output destroys a file of the user's.
#pragma once

#include "options.h"

#include <string>
#include <vector>

class RunOutputs {
public:
    // The outputs the options name: --video (not standard output), --sheet, --record,
    // --final-output (which a wrapper writes, not the run; not standard output), and the frame
    // files of --capture.
    explicit RunOutputs(const Options& opt);

    // True when no output names an input of the run (a track or playlist of the command line,
    // the default track, the plug-in), no two outputs name one file, and, unless --overwrite, none
    // names a file that already stands there (for --capture: no frame files in the folder). Else
    // false with error saying which and why. Files are compared by identity where they exist.
    bool check(const Options& opt, std::string& error) const;

    // True when each output can be made where it is named: its folder stands (for --capture,
    // the folder itself or the one it would be made in) and no folder stands in its place.
    // Else false with error in the words the writing would have failed with.
    bool checkFolders(std::string& error) const;

    // Why a track reached inside a playlist may not be played: it is an output of the run.
    // "" when it may.
    std::string refusal(const std::string& path) const;

    // The error for an output that names a track reached inside a playlist (one refusal()
    // refuses): the run would skip it, but the output would still replace it.
    std::string entryRefusal(const std::string& path) const;

private:
    struct Output {
        const char* option;
        std::string path;
        const char* what; // how its writer names it in errors
    };
    // Which output path names, or null.
    const Output* outputAt(const std::string& path) const;
    // Whether path names a frame file of --capture.
    bool isFrameFile(const std::string& path) const;
    // An output as its messages name it: its option and path, or the path alone for a
    // wrapper's.
    static std::string shown(const Output& o);
    // The error for an output or a capture frame at path, an input of the run (what says which
    // one), or empty when there is none.
    std::string inputRefusal(const std::string& path, const char* what) const;

    std::vector<Output> files_;
    std::string captureDir_;
};
