// RGB to BT.601 limited-range 4:2:0, written straight to the file or pipe.
#include "output/video.h"

#include "system/text.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string systemError(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "system error " + std::to_string(code) : s;
}

void frameRate(double fps, int& num, int& den) {
    den = 1000;
    num = static_cast<int>(fps * den + 0.5);
    for (int g = std::min(num, den); g > 1; --g)
        if (num % g == 0 && den % g == 0) {
            num /= g;
            den /= g;
            break;
        }
}

} // namespace

int evenSide(int side) {
    return std::max(2, side & ~1);
}

VideoWriter::~VideoWriter() {
    std::string ignored;
    close(ignored);
}

bool VideoWriter::open(const std::string& path, std::string& error) {
    path_ = path == "-" ? "standard output" : path;
    if (path == "-") {
        // NOTE: the C runtime's stdout is in text mode and would turn each 0x0A into 0x0D 0x0A;
        // the frames go to the handle itself, past the runtime, and nothing else is printed
        // to standard output while they do.
        handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
        ownHandle_ = false;
    } else {
        handle_ = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        ownHandle_ = true;
    }
    if (handle_ == INVALID_HANDLE_VALUE || handle_ == nullptr) {
        handle_ = nullptr;
        error = "cannot write the video to " + path_ + ": " + systemError(GetLastError());
        return false;
    }
    return true;
}

bool VideoWriter::start(int width, int height, double fps, std::string& error) {
    width_ = width;
    height_ = height;
    planes_.resize(static_cast<size_t>(width) * height * 3 / 2);
    int num = 0, den = 0;
    frameRate(fps, num, den);
    char header[128];
    const int n =
        std::snprintf(header, sizeof header, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420jpeg\n", width,
                      height, num, den);
    if (!put(header, static_cast<size_t>(n), error))
        return false;
    thread_ = std::thread([this] { drain(); });
    return true;
}

bool VideoWriter::put(const void* data, size_t size, std::string& error) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
        if (!WriteFile(handle_, p, chunk, &wrote, nullptr) || wrote == 0) {
            error = "writing the video to " + path_ + " failed: " + systemError(GetLastError());
            return false;
        }
        p += wrote;
        size -= wrote;
    }
    return true;
}

bool VideoWriter::write(Image& frame, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || queue_.size() < kQueued; });
    if (failed_) {
        error = error_;
        return false;
    }
    queue_.push_back(std::move(frame));
    frame = Image{};
    if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    return true;
}

void VideoWriter::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        Image frame = std::move(queue_.front());
        queue_.pop_front();
        const bool skip = failed_;
        lock.unlock();
        std::string error;
        const bool ok = skip || encode(frame, error);
        lock.lock();
        if (!ok && !failed_) {
            failed_ = true;
            error_ = error;
            queue_.clear();
        }
        spare_.push_back(std::move(frame));
        changed_.notify_all();
    }
}

bool VideoWriter::encode(const Image& frame, std::string& error) {
    const int w = width_, h = height_;
    unsigned char* Y = planes_.data();
    unsigned char* U = Y + static_cast<size_t>(w) * h;
    unsigned char* V = U + static_cast<size_t>(w / 2) * (h / 2);
    // Rows and columns past the frame (a window smaller than the stream) are black.
    // The frame's row y counted from the top, whichever way its rows run.
    auto at = [&](int y) { return static_cast<size_t>(frame.raw ? frame.height - 1 - y : y); };
    auto row = [&](int y) -> const uint32_t* {
        return y < frame.height && w <= frame.width ? &frame.pixels[at(y) * frame.width] : nullptr;
    };
    const int redShift = frame.redFirst ? 0 : 16, blueShift = frame.redFirst ? 16 : 0;
    std::vector<uint32_t>& padded = padded_;
    padded.assign(static_cast<size_t>(w) * 2, 0);
    for (int y = 0; y < h; y += 2) {
        const uint32_t* rows[2];
        for (int dy = 0; dy < 2; ++dy) {
            rows[dy] = row(y + dy);
            if (!rows[dy]) {
                uint32_t* p = &padded[static_cast<size_t>(dy) * w];
                std::fill(p, p + w, 0u);
                if (y + dy < frame.height)
                    std::copy_n(&frame.pixels[at(y + dy) * frame.width], std::min(w, frame.width),
                                p);
                rows[dy] = p;
            }
        }
        unsigned char* y0 = Y + static_cast<size_t>(y) * w;
        unsigned char* y1 = y0 + w;
        unsigned char* u = U + static_cast<size_t>(y / 2) * (w / 2);
        unsigned char* v = V + static_cast<size_t>(y / 2) * (w / 2);
        for (int x = 0; x < w; x += 2) {
            int sr = 0, sg = 0, sb = 0;
            const uint32_t quad[4] = {rows[0][x], rows[0][x + 1], rows[1][x], rows[1][x + 1]};
            unsigned char* out[4] = {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1};
            for (int k = 0; k < 4; ++k) {
                const int r = (quad[k] >> redShift) & 0xFF, g = (quad[k] >> 8) & 0xFF,
                          b = (quad[k] >> blueShift) & 0xFF;
                *out[k] = static_cast<unsigned char>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
                sr += r;
                sg += g;
                sb += b;
            }
            // The 2 x 2 block's average, in the same fixed point (sums of four, so >> 10).
            u[x / 2] =
                static_cast<unsigned char>(((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128);
            v[x / 2] =
                static_cast<unsigned char>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
        }
    }
    return put("FRAME\n", 6, error) && put(planes_.data(), planes_.size(), error);
}

bool VideoWriter::close(std::string& error) {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    if (!handle_)
        return true;
    bool ok = !failed_;
    if (failed_)
        error = error_;
    if (ownHandle_) {
        if (!FlushFileBuffers(handle_) && ok) {
            error = "writing the video to " + path_ + " failed: " + systemError(GetLastError());
            ok = false;
        }
        CloseHandle(handle_);
    }
    handle_ = nullptr;
    return ok;
}
