// Outputs written under a temporary name in their own folder and renamed in when complete.
#include "output/output_file.h"

#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <algorithm>
#include <atomic>

namespace {

// Puts an output at its path only once it is whole. create opens a temporary file in the same
// folder, write and seek fill it, and commit flushes, closes and renames it; an output dropped
// before that is deleted by discard, which the destructor also calls. A device, a pipe or standard
// output has no temporary name, so an empty temp_ marks output that goes straight to its target
// and is never renamed. The flag here is shared by the whole process and, once set by a failed
// write to standard output, stays set.
std::atomic<bool> outputLeft{false};

// How many temporary names an output tries before it gives up.
constexpr int kTempNames = 100;

// ".NAME.vishost-PID.tmp" (then "-2", "-3", ... should one stand there) beside path.
std::string tempName(const std::string& path, int attempt) {
    // Both separators count, and a path without one gives start 0, a name in the current folder.
    // With process 42, "out\a.png" becomes "out\.a.png.vishost-42.tmp" on attempt 1 and
    // "out\.a.png.vishost-42-2.tmp" on attempt 2.
    const size_t slash = path.find_last_of("\\/");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(0, start) + "." + path.substr(start) + ".vishost-" +
                       std::to_string(GetCurrentProcessId());
    if (attempt > 1)
        name += "-" + std::to_string(attempt);
    return name + ".tmp";
}

} // namespace

std::string OutputFile::nameRefusal(const std::string& path, const std::string& what) {
    if (sayableName(path))
        return "";
    return "cannot write " + what + " to " + path +
           ": a file cannot be made under a name with bytes that are no UTF-8 or a backslash of "
           "its own here; name another file";
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::fail(const std::string& step, std::string& error) {
    // The error text is built first, since the calls in discard can overwrite the thread's last
    // error.
    error = lastError(step);
    discard();
    return false;
}

bool OutputFile::create(const std::string& path, bool overwrite, const std::string& what,
                        std::string& error) {
    // Drops whatever an earlier use left open, so one object can serve several outputs in turn.
    discard();
    path_ = path;
    what_ = what;
    overwrite_ = overwrite;
    error = nameRefusal(path, what);
    if (!error.empty())
        return false;
    const std::wstring wide = systemPath(path);
    // A device or a pipe at the path takes the output itself: nothing there is a file to keep,
    // and nothing could be renamed onto it.
    HANDLE existing = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // OPEN_EXISTING neither creates nor truncates, so a disk file found by this probe keeps its
    // contents and is closed again. It is not refused here even without overwrite; that is settled
    // by the rename in commit.
    if (existing != INVALID_HANDLE_VALUE) {
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            handle_ = existing;
            return true;
        }
        CloseHandle(existing);
    }
    for (int attempt = 1; attempt <= kTempNames; ++attempt) {
        const std::string temp = tempName(path, attempt);
        // CREATE_NEW fails on a name already taken, so another file is never written over, and
        // share mode 0 keeps others from opening this one while it is written.
        HANDLE h = CreateFileW(systemPath(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = h;
            temp_ = temp;
            return true;
        }
        // Only a taken name is worth another attempt; any other failure, such as a missing folder,
        // would meet the next name too.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = lastError("cannot write " + what + " to " + path);
            return false;
        }
    }
    // What stands in the way is the temporary names, not the output: say so, and which.
    error = "cannot write " + what + " to " + path + ": the temporary names it is written under (" +
            tempName(path, 1) + " to -" + std::to_string(kTempNames) +
            ") are all taken; remove them if no run is writing them";
    return false;
}

bool OutputFile::openStandardOutput(const std::string& what, std::string& error) {
    discard();
    path_ = "standard output";
    what_ = what;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr) {
        error = lastError("cannot write " + what + " to standard output");
        return false;
    }
    handle_ = out;
    // From here on discard and commit let go of the handle without closing it.
    borrowed_ = true;
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string& error) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD wrote = 0;
        // WriteFile counts in a 32-bit DWORD, so a size_t is cut into pieces of at most 1 MiB: 2.5
        // MiB goes out in three calls if each takes its whole piece. A shorter write just moves p
        // on by what was taken.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
        // A success that took 0 bytes counts as a failure, as the loop would otherwise never end.
        if (!WriteFile(handle_, p, chunk, &wrote, nullptr) || wrote == 0) {
            const DWORD code = GetLastError();
            if (borrowed_ && readerGone(code))
                outputLeft = true;
            error = systemError("writing " + what_ + " to " + path_ + " failed",
                                static_cast<HRESULT>(code));
            return false;
        }
        p += wrote;
        size -= wrote;
    }
    return true;
}

bool OutputFile::seek(uint64_t offset, std::string& error) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) {
        error = lastError("writing " + what_ + " to " + path_ + " failed");
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (!handle_) {
        error = "cannot write " + what_ + " to " + path_ + ": it was never opened";
        return false;
    }
    // Output written straight has nothing to rename: a device or pipe is closed, and standard
    // output is only released.
    if (temp_.empty()) {
        const bool ok = borrowed_ || CloseHandle(handle_) != 0;
        handle_ = nullptr;
        borrowed_ = false;
        if (!ok)
            error = lastError("writing " + what_ + " to " + path_ + " failed");
        return ok;
    }
    // On the disk before it takes the output's name, so a crash leaves the old file or the new.
    if (!FlushFileBuffers(handle_))
        return fail("writing " + what_ + " to " + path_ + " failed", error);
    const bool closed = CloseHandle(handle_) != 0;
    // Cleared before the result is looked at, so that discard, reached through fail, does not
    // close the handle a second time.
    handle_ = nullptr;
    if (!closed)
        return fail("writing " + what_ + " to " + path_ + " failed", error);
    // Without the replace flag the move itself refuses an existing file, so one that appears at
    // any time up to this call is kept.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (overwrite_ ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(systemPath(temp_).c_str(), systemPath(path_).c_str(), flags)) {
        // Read before discard, whose own calls may change it.
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            discard();
            error = "cannot write " + what_ + " to " + path_ +
                    ": a file appeared there during the run and is left as it was (--overwrite "
                    "replaces it)";
            return false;
        }
        error = systemError("cannot write " + what_ + " to " + path_, static_cast<HRESULT>(code));
        discard();
        return false;
    }
    // The temporary name no longer belongs to this object; clearing it keeps a later discard from
    // deleting whatever stands under it.
    temp_.clear();
    return true;
}

void OutputFile::discard() {
    // The handle goes first, because a file opened with share mode 0 cannot be deleted while it is
    // open. Every field is reset, so a second call does nothing.
    if (handle_ && !borrowed_)
        CloseHandle(handle_);
    handle_ = nullptr;
    borrowed_ = false;
    if (!temp_.empty()) {
        DeleteFileW(systemPath(temp_).c_str());
        temp_.clear();
    }
}

bool readerGone(DWORD code) {
    // NOTE: Windows says ERROR_NO_DATA (or ERROR_BROKEN_PIPE) for a write to a pipe whose
    // reader has closed it; Wine, on a Linux pipe, ERROR_PIPE_NOT_CONNECTED.
    return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED;
}

bool standardOutputLeft() {
    return outputLeft;
}

bool writeOutputFile(const std::string& path, const void* data, size_t size, bool overwrite,
                     const std::string& what, std::string& error) {
    OutputFile file;
    // The chain stops at the first failure with that step's error, and the local file's destructor
    // removes an unfinished temporary file.
    return file.create(path, overwrite, what, error) && file.write(data, size, error) &&
           file.commit(error);
}
