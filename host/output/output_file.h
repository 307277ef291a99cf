// An output file written beside its place under a temporary name and renamed in when complete.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    // A file not committed is deleted: whatever stood at the path stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file (".NAME.vishost-PID.tmp") in path's folder; what names the
    // output in errors is `what` ("the video", "the recording"). A path that already names a
    // device or a pipe (NUL, a FIFO, Z:\dev\full under Wine) is written straight, since there
    // is no file there to keep. False with error.
    bool create(const std::string& path, bool overwrite, const std::string& what,
                std::string& error);

    // Why no output can be made at path (under Wine, a Linux name Wine cannot say: see
    // sayableName), in the words of create's error; "" when it can.
    static std::string nameRefusal(const std::string& path, const std::string& what);

    // Writes to this process's standard output instead, which is the process's, not the file's:
    // it is never closed, and errors name it "standard output". False with error.
    bool openStandardOutput(const std::string& what, std::string& error);

    // Writes all of data at the file's position; false with error.
    bool write(const void* data, size_t size, std::string& error);

    // Moves the file's position to offset bytes from its start; false with error.
    bool seek(uint64_t offset, std::string& error);

    // Flushes and closes the file (standard output is left open) and renames it to its path
    // (replacing a file there only with overwrite); false with error, the temporary file deleted.
    bool commit(std::string& error);

    // Closes and deletes the temporary file, leaving the path as it was.
    void discard();

    bool isOpen() const {
        return handle_ != nullptr;
    }
    // Whether the path itself is written: a device, a pipe or standard output, which may not
    // seek.
    bool straight() const {
        return handle_ != nullptr && temp_.empty();
    }
    const std::string& path() const {
        return path_;
    }

private:
    bool fail(const std::string& step, std::string& error);

    HANDLE handle_ = nullptr;
    std::string path_;
    std::string temp_;      // empty when the path itself is written (a device or a pipe)
    bool borrowed_ = false; // the handle is standard output's: released, never closed
    std::string what_;
    bool overwrite_ = false;
};

// Whether a failed write's code (GetLastError) says that the pipe's reader has gone.
bool readerGone(DWORD code);

// Whether a write to standard output has failed for its reader's leaving (a pipe closed by
// `head`, ffprobe): the run then ends silently, as a Unix tool ends by SIGPIPE.
bool standardOutputLeft();

// Writes size bytes to path through an OutputFile; false with error.
bool writeOutputFile(const std::string& path, const void* data, size_t size, bool overwrite,
                     const std::string& what, std::string& error);
