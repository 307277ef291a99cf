// Decoding through Media Foundation's source reader, to 32-bit float at the file's own rate.
#include "audio/mf_source.h"

#include "audio/header_length.h"
#include "audio/mf_byte_stream.h"
#include "audio/sound_only.h"

#include "system/com.h"
#include "system/errors.h"
#include "system/path.h"
#include "system/text.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr DWORD kAudio = static_cast<DWORD>(MF_SOURCE_READER_FIRST_AUDIO_STREAM);
constexpr int kOpenSeconds = 10;
constexpr LONGLONG kSecond = 10000000; // Media Foundation's time unit is 100 ns

// Media Foundation's own codes in words; the system's message table (which systemError reads)
// does not hold them.
std::string mfError(const std::string& step, HRESULT hr) {
    struct Words {
        HRESULT code;
        const char* words;
    };
    static const Words table[] = {
        {MF_E_INVALIDMEDIATYPE, "the decoder does not take this kind of stream"},
        {MF_E_UNSUPPORTED_BYTESTREAM_TYPE, "no media source reads this kind of file"},
        {MF_E_UNSUPPORTED_SCHEME, "no media source reads this kind of path"},
        {MF_E_TOPO_CODEC_NOT_FOUND, "no decoder for its codec is installed"},
        {MF_E_INVALIDSTREAMNUMBER, "no such stream"},
        {MF_E_UNSUPPORTED_FORMAT, "the format is not supported"},
        {MF_E_INVALID_FILE_FORMAT, "the file's format is invalid"},
        {E_FAIL, "the system's decoder failed on it (under Wine: GStreamer has no element for it,"
                 " or could not read it)"},
    };
    for (const Words& w : table) {
        if (w.code == hr)
            return errorWithCode(step, w.words, hr);
    }
    return systemError(step, hr);
}

// Media Foundation is started once, for the whole process, on first use, and never shut down:
// a reader may still be in use on a decoding thread that was given up on.
bool startMediaFoundation() {
    static std::once_flag once;
    static HRESULT started = E_FAIL;
    std::call_once(once, [] {
        ComApartment com;
        started = MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET);
    });
    return SUCCEEDED(started);
}

// A source reader of a video file's sound alone: the file read through a byte stream that hides
// its other tracks, so that no decoder is asked for its picture. NOTE: under Wine, GStreamer's
// media source refuses the whole file (MF_E_INVALIDMEDIATYPE) when it has no media type for one
// of its streams' decoded formats, as for a 4:4:4 picture (VP9 or H.264 from RGB sources), even
// with that stream never selected.
HRESULT createSoundOnlyReader(const std::wstring& path, std::vector<BytePatch> patches,
                              IMFSourceReader** reader) {
    IMFByteStream* stream = patchedFileStream(path, std::move(patches));
    if (!stream)
        return HRESULT_FROM_WIN32(GetLastError());
    IMFSourceResolver* resolver = nullptr;
    IUnknown* object = nullptr;
    IMFMediaSource* source = nullptr;
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    // The path goes with the stream: the system picks the source for its kind by its extension.
    HRESULT hr = MFCreateSourceResolver(&resolver);
    if (SUCCEEDED(hr))
        hr = resolver->CreateObjectFromByteStream(
            stream, path.c_str(),
            MF_RESOLUTION_MEDIASOURCE |
                MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE,
            nullptr, &type, &object);
    if (SUCCEEDED(hr))
        hr = object->QueryInterface(IID_IMFMediaSource, reinterpret_cast<void**>(&source));
    if (SUCCEEDED(hr)) {
        hr = MFCreateSourceReaderFromMediaSource(source, nullptr, reader);
        if (FAILED(hr))
            source->Shutdown();
    }
    for (IUnknown* held : {static_cast<IUnknown*>(source), object, static_cast<IUnknown*>(resolver),
                           static_cast<IUnknown*>(stream)}) {
        if (held)
            held->Release();
    }
    return hr;
}

// A source reader of the file's first audio stream, decoding to float; the reader is set (and
// must be released) whenever it was made, also when hr says its audio cannot be had. A file
// with patches is read through them (createSoundOnlyReader), or else as it is.
HRESULT createReader(const std::wstring& path, const std::vector<BytePatch>& patches,
                     IMFSourceReader** reader) {
    HRESULT hr = patches.empty() ? MFCreateSourceReaderFromURL(path.c_str(), nullptr, reader)
                                 : createSoundOnlyReader(path, patches, reader);
    // A system whose sources do not take the stream still has the file itself.
    if (FAILED(hr) && !patches.empty())
        hr = MFCreateSourceReaderFromURL(path.c_str(), nullptr, reader);
    if (FAILED(hr))
        return hr;
    IMFSourceReader* r = *reader;
    r->SetStreamSelection(static_cast<DWORD>(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    IMFMediaType* want = nullptr;
    hr = r->SetStreamSelection(kAudio, TRUE);
    if (SUCCEEDED(hr))
        hr = MFCreateMediaType(&want);
    if (SUCCEEDED(hr)) {
        want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        want->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
        hr = r->SetCurrentMediaType(kAudio, nullptr, want);
        want->Release();
        want = nullptr;
    }
    return hr;
}

class MfSource : public AudioSource {
public:
    MfSource(IMFSourceReader* reader, std::wstring path, std::vector<BytePatch> patches)
        : reader_(reader), path_(std::move(path)), patches_(std::move(patches)) {}
    ~MfSource() override {
        reader_->Release();
        reader_ = nullptr;
    }

    ReadResult read(float* out, size_t frames, std::string& error) override {
        ReadResult r;
        while (r.frames < frames) {
            if (pendingAt_ < pending_.size()) {
                const size_t n = std::min(frames - r.frames, (pending_.size() - pendingAt_) / 2);
                std::memcpy(out + 2 * r.frames, pending_.data() + pendingAt_,
                            n * 2 * sizeof(float));
                pendingAt_ += n * 2;
                r.frames += n;
                continue;
            }
            if (ended_ != Decoded::More || !next(error)) {
                r.status = ended_;
                break;
            }
        }
        return r;
    }

    LONGLONG duration = 0; // what the file declares, in 100 ns; 0 when unknown or not trusted

private:
    // Decodes the next sample into pending_; false once the track is over (ended_ says how).
    bool next(std::string& error) {
        pending_.clear();
        pendingAt_ = 0;
        DWORD flags = 0;
        LONGLONG at = 0;
        IMFSample* sample = nullptr;
        const HRESULT hr = reader_->ReadSample(kAudio, 0, nullptr, &flags, &at, &sample);
        const bool failed = FAILED(hr) || (flags & MF_SOURCE_READERF_ERROR);
        if (failed || (flags & MF_SOURCE_READERF_ENDOFSTREAM)) {
            if (sample)
                sample->Release();
            // NOTE: under Wine, GStreamer's demuxers end the stream, or fail, at a damaged
            // stretch in the middle of a file. Where the file declares a length that is still
            // ahead, the reader is moved past the damage and reads on.
            if (skipDamage())
                return true;
            if (failed) {
                error = mfError("decoding failed", FAILED(hr) ? hr : E_FAIL);
                ended_ = Decoded::Failed;
            } else {
                ended_ = Decoded::End;
            }
            return false;
        }
        if (!sample)
            return true;
        LONGLONG length = 0;
        if (SUCCEEDED(sample->GetSampleDuration(&length)))
            reached_ = std::max(reached_, at + length);
        skips_ = 0;
        IMFMediaBuffer* buffer = nullptr;
        if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
            BYTE* data = nullptr;
            DWORD bytes = 0;
            if (SUCCEEDED(buffer->Lock(&data, nullptr, &bytes))) {
                const auto* in = reinterpret_cast<const float*>(data);
                const size_t count = bytes / sizeof(float) / static_cast<size_t>(channels);
                pending_.resize(count * 2);
                for (size_t i = 0; i < count; ++i)
                    downmix(in + i * static_cast<size_t>(channels), channels, &pending_[2 * i]);
                buffer->Unlock();
            }
            buffer->Release();
        }
        sample->Release();
        return true;
    }

    // Moves the reader a step past where decoding stopped, when the declared length is still
    // ahead; each failed try steps twice as far. False when there is nothing more to try.
    bool skipDamage() {
        constexpr LONGLONG kStep = kSecond / 4;
        if (duration <= 0 || skips_ >= 6)
            return false;
        const LONGLONG to = reached_ + (kStep << skips_);
        if (to >= duration - kSecond / 2)
            return false;
        ++skips_;
        // NOTE: Wine's reader stays at its end once it has reached it, seeking or not: a new
        // reader is opened in its place and moved on.
        IMFSourceReader* fresh = nullptr;
        HRESULT hr = createReader(path_, patches_, &fresh);
        if (SUCCEEDED(hr)) {
            PROPVARIANT position;
            PropVariantInit(&position);
            position.vt = VT_I8;
            position.hVal.QuadPart = to;
            hr = fresh->SetCurrentPosition(GUID_NULL, position);
            PropVariantClear(&position);
        }
        if (FAILED(hr)) {
            if (fresh)
                fresh->Release();
            return false;
        }
        reader_->Release();
        reader_ = fresh;
        reached_ = to;
        return true;
    }

    IMFSourceReader* reader_;
    std::wstring path_;
    std::vector<BytePatch> patches_; // what hides a video's other tracks
    std::vector<float> pending_;
    size_t pendingAt_ = 0;
    Decoded ended_ = Decoded::More;
    LONGLONG reached_ = 0; // the end of the latest sample decoded, in 100 ns
    int skips_ = 0;        // tries to skip damage since the last sample decoded
};

Opened openReader(const std::string& path) {
    ComApartment com;
    IMFSourceReader* reader = nullptr;
    std::vector<BytePatch> patches = soundOnlyFilePatches(path);
    HRESULT hr = createReader(systemPath(path), patches, &reader);
    if (!reader)
        return Opened::refused(path + ": not a file the system can decode (" +
                               mfError("Media Foundation", hr) + ")");
    auto source = std::make_unique<MfSource>(reader, systemPath(path), std::move(patches));
    if (hr == MF_E_INVALIDSTREAMNUMBER)
        return Opened::refused(path + " has no audio stream");
    IMFMediaType* got = nullptr;
    if (SUCCEEDED(hr))
        hr = reader->GetCurrentMediaType(kAudio, &got);
    if (FAILED(hr))
        return Opened::refused(path + ": the system cannot decode its audio (" +
                               mfError("Media Foundation", hr) + ")");
    UINT32 channels = 0, rate = 0, bits = 0;
    GUID subtype = {};
    got->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
    got->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
    got->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    got->GetGUID(MF_MT_SUBTYPE, &subtype);
    got->Release();
    got = nullptr;
    if (subtype != MFAudioFormat_Float || bits != 32)
        return Opened::refused(path +
                               ": the system does not decode its audio to 32-bit float "
                               "samples (it gives " +
                               std::to_string(bits) + "-bit " +
                               (subtype == MFAudioFormat_PCM ? "integer" : "other") + " samples)");
    if (channels < 1 || channels > 64 || rate < 1000 || rate > 768000)
        return Opened::refused(
            path + ": the system decodes it to a layout vishost does not take (" +
            std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz)");
    source->sampleRate = static_cast<int>(rate);
    source->channels = static_cast<int>(channels);
    source->decoder = "Media Foundation";
    PROPVARIANT duration;
    PropVariantInit(&duration);
    if (SUCCEEDED(reader->GetPresentationAttribute(static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE),
                                                   MF_PD_DURATION, &duration)) &&
        duration.vt == VT_UI8)
        source->duration = static_cast<LONGLONG>(duration.uhVal.QuadPart);
    PropVariantClear(&duration);
    // NOTE: under Wine, GStreamer estimates the length of an MP3 with no frame count, and of
    // raw AAC, from its first frames' bit rate, and gives an MP4's or a Matroska file's whole
    // length (its picture's, where that is longer than its sound). For the formats whose headers
    // vishost reads, their reading decides (an MP3's frames counted where its header cannot say).
    double counted = 0.0;
    if (countedSeconds(path, counted))
        source->duration = static_cast<LONGLONG>(counted * kSecond);
    // A header that declares far more time than the file's bytes could hold at any bit rate
    // (under 4 kbit/s) lies: the stream is trusted instead, and the length is left unknown.
    WIN32_FILE_ATTRIBUTE_DATA file = {};
    if (GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &file)) {
        const double bytes = static_cast<double>(
            (static_cast<unsigned long long>(file.nFileSizeHigh) << 32) | file.nFileSizeLow);
        if (believedSeconds(static_cast<double>(source->duration) / kSecond,
                            static_cast<uint64_t>(bytes)) == 0)
            source->duration = 0;
    }
    source->expectedSeconds = static_cast<double>(source->duration) / kSecond;
    Opened opened;
    opened.status = OpenStatus::Opened;
    opened.source = std::move(source);
    return opened;
}

} // namespace

Opened openMediaFoundation(const std::string& path) {
    if (!startMediaFoundation())
        return Opened::refused(
            path + ": the system's media decoders (Media Foundation) are not available");
    // NOTE: under Wine, GStreamer behind Media Foundation can hang on a damaged file instead of
    // failing: the open is given up on after a while.
    return openWithin(kOpenSeconds, path,
                      [path](const std::atomic<bool>&) { return openReader(path); });
}
