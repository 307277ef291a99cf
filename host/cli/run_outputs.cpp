// Checking a run's outputs against its inputs, each other and the files already there.
#include "run_outputs.h"

#include "output/output_file.h"
#include "system/errors.h"
#include "system/file_identity.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>

#include <cctype>

namespace {

// "frame" + at least five digits + ".png", in any case: the name of a captured frame.
bool frameFileName(const std::string& name) {
    // Lower case on both sides of the comparison makes FRAME00001.PNG count too, as Windows file
    // names usually ignore case.
    const std::string l = lowerAscii(name);
    // 14 is "frame" (5), five digits and ".png" (4). The length test must come first: with a
    // shorter name size() - 4 could wrap round.
    if (l.size() < 14 || l.compare(0, 5, "frame") != 0 || l.compare(l.size() - 4, 4, ".png") != 0)
        return false;
    // Checks what lies between prefix and extension, indexes 5 to 9 in "frame00012.png". The cast
    // is needed because isdigit is undefined for the negative values a non-ASCII byte may have.
    for (size_t i = 5; i < l.size() - 4; ++i)
        if (!std::isdigit(static_cast<unsigned char>(l[i])))
            return false;
    return true;
}

// A frame file that already stands in folder, or "".
std::string standingFrameFile(const std::string& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((systemPath(folder) + L"\\frame*.png").c_str(), &found);
    // No match and a folder that cannot be searched both end here and count as no frame.
    if (find == INVALID_HANDLE_VALUE)
        return "";
    std::string name;
    do {
        // The wildcard also finds names such as frame_old.png, and folders, so each hit is tested
        // again. The loop ends at the first real frame, as one is enough for the message.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            frameFileName(narrow(found.cFileName)))
            name = narrow(found.cFileName);
    } while (name.empty() && FindNextFileW(find, &found));
    FindClose(find);
    return name;
}

// The folder path lies in: "." for a bare name, a drive's root with its backslash.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return ".";
    // The separator stays where it carries meaning: "C:\a.png" gives "C:\", because "C:" alone is
    // the drive's current folder, and "\a.png" gives "\". "out\a.png" gives plain "out".
    return path.substr(0, slash == 0 || (slash == 2 && path[1] == ':') ? slash + 1 : slash);
}

} // namespace

// The final output has an empty option name, so it appears as its path alone. option must not be
// null, since its first character is read.
std::string RunOutputs::shown(const Output& o) {
    return *o.option ? std::string(o.option) + " " + o.path : o.path;
}

// Collects the named outputs without touching the disk. "-" is left out for --video and
// --final-output, as standard output has no path to compare. The capture folder is kept apart
// because its files are known only by their name pattern.
RunOutputs::RunOutputs(const Options& opt) : captureDir_(opt.captureDir) {
    if (!opt.video.empty() && opt.video != "-")
        files_.push_back({"--video", opt.video, "the video"});
    if (!opt.sheet.empty())
        files_.push_back({"--sheet", opt.sheet, "the contact sheet"});
    if (!opt.record.empty())
        files_.push_back({"--record", opt.record, "the recording"});
    if (!opt.progress.empty())
        files_.push_back({"--progress", opt.progress, "the progress report"});
    if (!opt.finalOutput.empty() && opt.finalOutput != "-")
        // A wrapper's file: its user named it with the wrapper's words, not with this option.
        files_.push_back({"", opt.finalOutput, "the final output"});
}

// The first match wins, in the constructor's order. The pointer leads into files_ and is null when
// no output has this path.
const RunOutputs::Output* RunOutputs::outputAt(const std::string& path) const {
    for (const Output& o : files_)
        if (samePath(o.path, path))
            return &o;
    return nullptr;
}

// Goes by name and folder alone, so a path counts even before its frame has been written.
bool RunOutputs::isFrameFile(const std::string& path) const {
    if (captureDir_.empty())
        return false;
    const size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? path.substr(0, 1)
                                                          : path.substr(0, slash);
    return frameFileName(slash == std::string::npos ? path : path.substr(slash + 1)) &&
           samePath(folder, captureDir_);
}

// The tests run from the conflicts --overwrite cannot lift to those it can: an output against an
// input, against the capture frames and against another output, then files already standing.
bool RunOutputs::check(const Options& opt, std::string& error) const {
    std::vector<std::pair<std::string, const char*>> inputs;
    for (const std::string& a : opt.audio)
        inputs.push_back({a, "an input of this run"});
    // Checked even if other tracks were given and it will not play. Empty paths, such as a
    // --plugin that was not given, are skipped in the loop below.
    inputs.push_back({opt.defaultTrack, "the default track of this run"});
    inputs.push_back({opt.plugin, "the plug-in of this run"});
    for (const auto& [path, what] : inputs) {
        if (path.empty())
            continue;
        error = inputRefusal(path, what);
        if (!error.empty())
            return false;
    }
    for (const Output& o : files_)
        if (isFrameFile(o.path)) {
            error = shown(o) + " is a file that --capture " + captureDir_ +
                    " writes: name another file";
            return false;
        }
    for (size_t i = 0; i < files_.size(); ++i)
        for (size_t j = i + 1; j < files_.size(); ++j)
            if (samePath(files_[i].path, files_[j].path)) {
                error = shown(files_[i]) + " and " + shown(files_[j]) + " name the same file";
                return false;
            }
    if (opt.overwrite)
        return true;
    for (const Output& o : files_) {
        FileId id;
        // Only an existing file stops the run here; folders and devices are left to checkFolders.
        if (lookUpPath(o.path, id) == PathKind::File) {
            error = shown(o) + ": a file already stands there; pass --overwrite to replace it";
            return false;
        }
    }
    if (!captureDir_.empty()) {
        // One standing frame of any number is enough to refuse, even if this run would not reach
        // that number.
        const std::string frame = standingFrameFile(captureDir_);
        if (!frame.empty()) {
            error = "--capture " + captureDir_ + " already holds frames (" + frame +
                    "); pass --overwrite to replace them";
            return false;
        }
    }
    return true;
}

// Looks at whether each place can be written at all, which check does not do. It creates nothing,
// and --overwrite plays no part.
bool RunOutputs::checkFolders(std::string& error) const {
    for (const Output& o : files_) {
        error = OutputFile::nameRefusal(o.path, o.what);
        if (!error.empty())
            return false;
        FileId id;
        const PathKind kind = lookUpPath(o.path, id);
        // A device has no parent folder to look for, so the tests below are skipped.
        if (kind == PathKind::Device)
            continue; // written straight
        if (kind == PathKind::Folder) {
            error = std::string("cannot write ") + o.what + " to " + o.path + ": it is a folder";
            return false;
        }
        // The file itself may be missing, but its folder must already exist.
        if (lookUpPath(folderOf(o.path), id) != PathKind::Folder) {
            error = systemError(std::string("cannot write ") + o.what + " to " + o.path,
                                static_cast<HRESULT>(ERROR_PATH_NOT_FOUND));
            return false;
        }
    }
    if (captureDir_.empty())
        return true;
    FileId id;
    const PathKind kind = lookUpPath(captureDir_, id);
    // The capture folder may be missing if its parent stands: "out\shots" passes when only out
    // exists, while "a\b\c" with only a is refused.
    if (kind == PathKind::Folder ||
        (kind == PathKind::Nothing && lookUpPath(folderOf(captureDir_), id) == PathKind::Folder))
        return true;
    error = "cannot make the capture folder " + captureDir_;
    return false;
}

// Gives the line for a path that is to be skipped, or "" if it clashes with none of this run's
// outputs.
std::string RunOutputs::refusal(const std::string& path) const {
    if (const Output* o = outputAt(path))
        return "skipping " + path + ": it is this run's " +
               (*o->option ? std::string(o->option) + " output" : "final output");
    if (isFrameFile(path))
        return "skipping " + path + ": it is one of this run's --capture frames";
    return "";
}

// Shared by check and entryRefusal, so named inputs and playlist entries follow one rule; what is
// put into the sentence after the path. "" means no clash.
std::string RunOutputs::inputRefusal(const std::string& path, const char* what) const {
    if (const Output* o = outputAt(path))
        return shown(*o) + " names " + path + ", " + what +
               ": an output never replaces an input; name another file";
    if (isFrameFile(path))
        return "--capture " + captureDir_ + " would write over " + path + ", " + what +
               ": name another folder";
    return "";
}

// For tracks that come out of a playlist, which check cannot see because it has only the words of
// the command line.
std::string RunOutputs::entryRefusal(const std::string& path) const {
    return inputRefusal(path, "a track of a playlist of this run");
}
