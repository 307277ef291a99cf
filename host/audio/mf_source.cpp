// Decoding through Media Foundation's source reader, to 32-bit float at the file's own rate.
#include "audio/audio_source.h"

#include "system/text.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kAudio = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
constexpr int kOpenSeconds = 10;

std::string hresult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

// Media Foundation is started once, for the whole process, on first use. Every thread that uses
// a reader joins COM's multithreaded apartment, where a reader may move between threads (the
// stream's decoding thread joins it when it starts).
bool startMediaFoundation() {
    static std::once_flag once;
    static HRESULT started = E_FAIL;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::call_once(once, [] { started = MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET); });
    return SUCCEEDED(started);
}

class MfSource : public AudioSource {
public:
    explicit MfSource(IMFSourceReader* reader) : reader_(reader) {}
    ~MfSource() override {
        reader_->Release();
    }

    size_t read(float* out, size_t frames, std::string& error) override {
        size_t done = 0;
        while (done < frames) {
            if (pendingAt_ < pending_.size()) {
                const size_t n = std::min(frames - done, (pending_.size() - pendingAt_) / 2);
                std::memcpy(out + 2 * done, pending_.data() + pendingAt_, n * 2 * sizeof(float));
                pendingAt_ += n * 2;
                done += n;
                continue;
            }
            if (ended_ || !next(error))
                break;
        }
        return done;
    }

private:
    // Decodes the next sample into pending_; false at the end or on an error.
    bool next(std::string& error) {
        pending_.clear();
        pendingAt_ = 0;
        DWORD flags = 0;
        IMFSample* sample = nullptr;
        const HRESULT hr = reader_->ReadSample(kAudio, 0, nullptr, &flags, nullptr, &sample);
        if (FAILED(hr)) {
            error = "decoding failed (Media Foundation " + hresult(hr) + ")";
            ended_ = true;
            return false;
        }
        if (flags & (MF_SOURCE_READERF_ENDOFSTREAM | MF_SOURCE_READERF_ERROR))
            ended_ = true;
        if (!sample)
            return !ended_;
        IMFMediaBuffer* buffer = nullptr;
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* data = nullptr;
            DWORD length = 0;
            if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
                const auto* in = reinterpret_cast<const float*>(data);
                const size_t count = length / sizeof(float) / static_cast<size_t>(channels);
                pending_.resize(count * 2);
                for (size_t i = 0; i < count; ++i) {
                    const float* f = in + i * static_cast<size_t>(channels);
                    pending_[2 * i] = f[0];
                    pending_[2 * i + 1] = channels > 1 ? f[1] : f[0];
                }
                buffer->Unlock();
            }
            buffer->Release();
        }
        sample->Release();
        return true;
    }

    IMFSourceReader* reader_;
    std::vector<float> pending_;
    size_t pendingAt_ = 0;
    bool ended_ = false;
};

std::unique_ptr<AudioSource> openReader(const std::string& path, std::string& error) {
    IMFSourceReader* reader = nullptr;
    HRESULT hr = MFCreateSourceReaderFromURL(widen(path).c_str(), nullptr, &reader);
    if (FAILED(hr)) {
        error = path + ": not a file the system can decode (Media Foundation " + hresult(hr) + ")";
        return nullptr;
    }
    auto source = std::make_unique<MfSource>(reader);
    reader->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    IMFMediaType* want = nullptr;
    hr = reader->SetStreamSelection(kAudio, TRUE);
    if (SUCCEEDED(hr))
        hr = MFCreateMediaType(&want);
    if (SUCCEEDED(hr)) {
        want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
        hr = reader->SetCurrentMediaType(kAudio, nullptr, want);
        want->Release();
    }
    if (hr == MF_E_INVALIDSTREAMNUMBER) {
        error = path + " has no audio stream";
        return nullptr;
    }
    IMFMediaType* got = nullptr;
    if (SUCCEEDED(hr))
        hr = reader->GetCurrentMediaType(kAudio, &got);
    if (FAILED(hr)) {
        error =
            path + ": the system cannot decode its audio (Media Foundation " + hresult(hr) + ")";
        return nullptr;
    }
    UINT32 channels = 0, rate = 0, bits = 0;
    GUID subtype = {};
    got->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
    got->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
    got->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    got->GetGUID(MF_MT_SUBTYPE, &subtype);
    got->Release();
    if (subtype != MFAudioFormat_Float || bits != 32 || channels < 1 || channels > 64 ||
        rate < 1000 || rate > 768000) {
        error = path + ": the system decodes it to a layout vishost does not take (" +
                std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz)";
        return nullptr;
    }
    source->sampleRate = static_cast<int>(rate);
    source->channels = static_cast<int>(channels);
    source->decoder = "Media Foundation";
    PROPVARIANT duration;
    PropVariantInit(&duration);
    if (SUCCEEDED(reader->GetPresentationAttribute(static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE),
                                                   MF_PD_DURATION, &duration)) &&
        duration.vt == VT_UI8)
        source->expectedSeconds = static_cast<double>(duration.uhVal.QuadPart) / 1e7;
    PropVariantClear(&duration);
    return source;
}

// The reader's opening on a thread of its own, which the caller may stop waiting for.
struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<AudioSource> source;
    std::string error;
};

} // namespace

std::unique_ptr<AudioSource> openMediaFoundation(const std::string& path, std::string& error) {
    if (!startMediaFoundation()) {
        error = path + ": the system's media decoders (Media Foundation) are not available";
        return nullptr;
    }
    // NOTE: under Wine, GStreamer behind Media Foundation can hang on a damaged file instead of
    // failing. The file is opened on a thread of its own, and given up on after a while; that
    // thread is then left to itself.
    auto opening = std::make_shared<Opening>();
    std::thread([opening, path] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::string why;
        auto source = openReader(path, why);
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->source = std::move(source);
        opening->error = why;
        opening->finished = true;
        opening->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(opening->mutex);
    if (!opening->done.wait_for(lock, std::chrono::seconds(kOpenSeconds),
                                [&] { return opening->finished; })) {
        error = path + ": the system's decoder did not open it within " +
                std::to_string(kOpenSeconds) + " s (a damaged file?)";
        return nullptr;
    }
    error = opening->error;
    return std::move(opening->source);
}
