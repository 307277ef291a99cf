// Live input: the sound the system is playing, captured through WASAPI as it comes.
#pragma once

#include <string>
#include <vector>

struct CaptureDevice {
    std::string name; // the endpoint's friendly name
    bool render;      // an output (captured by loopback) rather than an input
    bool isDefault;   // the default output, or the default input
};

// The system's active audio endpoints, outputs first; false with error when there are none to
// be had (no audio service).
bool listCaptureDevices(std::vector<CaptureDevice>& out, std::string& error);

class LiveCapture {
public:
    LiveCapture() = default;
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // Starts capturing: without a match, what the default output plays (by loopback, or, where
    // the system refuses loopback, through the capture endpoint that monitors that output);
    // with one, the first endpoint whose name contains it (any case). False with error.
    bool open(const std::string& match, std::string& error);

    // Appends what has been captured since the last call, as interleaved stereo floats; false
    // with error once the device has gone away.
    bool read(std::vector<float>& out, std::string& error);

    int sampleRate() const {
        return rate_;
    }
    const std::string& deviceName() const {
        return name_;
    }
    // The capture's period, as the system gives it, in milliseconds.
    double periodMs() const {
        return periodMs_;
    }
    const char* method() const {
        return loopback_ ? "loopback of the output" : "capture endpoint";
    }

private:
    struct Impl;
    Impl* impl_ = nullptr;
    int rate_ = 0;
    std::string name_;
    bool loopback_ = false;
    double periodMs_ = 0.0;
    unsigned long long lastPacket_ = 0; // when the last packet came (GetTickCount64)
};
