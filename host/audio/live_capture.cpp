// WASAPI shared-mode capture of an endpoint, or loopback capture of an output.
#include "audio/live_capture.h"

#include "system/com.h"
#include "system/errors.h"
#include "system/text.h"

#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr REFERENCE_TIME kBufferTime = 2000000; // 200 ms, in 100 ns units
// How long an input may deliver no packet before read reports it gone.
constexpr unsigned long long kSilentDeviceMs = 2000;

// Takes the pointer by reference and nulls it, so that null pointers and repeated calls do no
// harm; the cleanup paths below rely on this after a failed step.
template <typename T> void release(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

// NOTE: under Wine the endpoints are the sound server's (PulseAudio, or PipeWire's PulseAudio
// service); with none running, Wine has no audio driver and the enumerator is refused.
std::string soundServerHint() {
    // Wine's ntdll exports this function and Windows' own does not.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "no sound server: start PulseAudio, or set PULSE_SERVER to one; " : "";
}

// The system's endpoint enumerator, or null with hr saying why; the calling thread is in COM.
IMMDeviceEnumerator* enumerator(HRESULT& hr) {
    IMMDeviceEnumerator* e = nullptr;
    // On success the caller owns the reference and must release it.
    hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&e));
    return SUCCEEDED(hr) ? e : nullptr;
}

// The name is empty when the property store or the property cannot be read; the endpoint is still
// listed.
std::string friendlyName(IMMDevice* device) {
    IPropertyStore* props = nullptr;
    std::string name;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &props))) {
        PROPVARIANT v;
        PropVariantInit(&v);
        if (SUCCEEDED(props->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR)
            name = narrow(v.pwszVal);
        // Frees the string v holds, so the name has to be taken out before this.
        PropVariantClear(&v);
    }
    release(props);
    return name;
}

std::wstring deviceId(IMMDevice* device) {
    LPWSTR id = nullptr;
    std::wstring out;
    if (SUCCEEDED(device->GetId(&id)) && id)
        out = id;
    // GetId allocates the string for the caller to free. Null is accepted here, so the failure
    // path needs no branch.
    CoTaskMemFree(id);
    return out;
}

// The id is what start later opens the endpoint by; only info is handed to callers outside.
struct Endpoint {
    CaptureDevice info;
    std::wstring id;
};

// Lists the active outputs, then the active inputs. A direction that cannot be enumerated just
// adds nothing, and only an empty total is an error. Every interface is released before com,
// declared first, goes; what leaves the function is plain strings and flags.
bool endpoints(std::vector<Endpoint>& out, std::string& error) {
    ComApartment com;
    HRESULT hr = S_OK;
    IMMDeviceEnumerator* e = enumerator(hr);
    if (!e) {
        error = soundServerHint() + systemError("the system's audio service is not available", hr);
        return false;
    }
    for (EDataFlow flow : {eRender, eCapture}) {
        std::wstring defaultId;
        IMMDevice* def = nullptr;
        // Having no default endpoint is not an error: the listing goes on without one.
        if (SUCCEEDED(e->GetDefaultAudioEndpoint(flow, eConsole, &def)))
            defaultId = deviceId(def);
        release(def);
        IMMDeviceCollection* all = nullptr;
        // Stays 0 when the enumeration fails, so the loop never touches a null collection.
        UINT count = 0;
        if (SUCCEEDED(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &all)))
            all->GetCount(&count);
        for (UINT i = 0; i < count; ++i) {
            IMMDevice* d = nullptr;
            if (FAILED(all->Item(i, &d)))
                continue;
            Endpoint ep;
            ep.id = deviceId(d);
            ep.info = {friendlyName(d), flow == eRender, ep.id == defaultId};
            out.push_back(ep);
            release(d);
        }
        release(all);
    }
    release(e);
    if (out.empty()) {
        error = soundServerHint() + "the system has no audio endpoints";
        return false;
    }
    return true;
}

} // namespace

// out is cleared before anything can fail, so a false return leaves it empty.
bool listCaptureDevices(std::vector<CaptureDevice>& out, std::string& error) {
    std::vector<Endpoint> eps;
    out.clear();
    if (!endpoints(eps, error))
        return false;
    for (const Endpoint& ep : eps)
        out.push_back(ep.info);
    return true;
}

namespace {

// One line naming every endpoint, for error messages.
std::string deviceListText() {
    // Enumerates afresh and swallows its own error, since the text only follows another message.
    // Two endpoints read as: the endpoints are: "A" (output), "B" (input).
    std::vector<CaptureDevice> devices;
    std::string error;
    if (!listCaptureDevices(devices, error))
        return "no audio endpoints";
    std::string s = "the endpoints are";
    for (size_t i = 0; i < devices.size(); ++i)
        s += std::string(i ? "," : ":") + " \"" + devices[i].name + "\" (" +
             (devices[i].render ? "output" : "input") + ")";
    return s;
}

} // namespace
// The system objects of one capture, filled in order by start. Any of them may still be null when
// a step has failed, and the destructor copes with that, so a failed Impl can simply be deleted.
struct LiveCapture::Impl {
    ComApartment com; // first made, last gone: the objects below live in COM
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioCaptureClient* capture = nullptr;
    WAVEFORMATEX* format = nullptr;
    bool isFloat = false;
    int channels = 0;
    int bytesPer = 0;

    // Stops the stream, then releases in the reverse order of creation. The com member is
    // destroyed after this body has run, so COM is still there for each release.
    ~Impl() {
        if (client)
            client->Stop();
        release(capture);
        release(client);
        CoTaskMemFree(format);
        format = nullptr;
        release(device);
    }

    // Starts shared-mode capture of this endpoint (loopback: of the output it plays); false with
    // the failed step and the system's words for it.
    bool start(const std::wstring& id, bool loopback, std::string& error) {
        HRESULT hr = S_OK;
        // Captures hr by reference and reads it when called, so hr must hold the failed step's
        // code at that moment.
        auto failed = [&](const char* step) {
            error = systemError(step, hr);
            return false;
        };
        IMMDeviceEnumerator* e = enumerator(hr);
        if (!e)
            return failed("the system's audio service is not available");
        hr = e->GetDevice(id.c_str(), &device);
        // The enumerator is needed only for the lookup; hr still holds GetDevice's result for the
        // check that follows.
        release(e);
        if (FAILED(hr))
            return failed("opening the endpoint");
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&client));
        if (FAILED(hr))
            return failed("activating its audio client");
        hr = client->GetMixFormat(&format);
        if (FAILED(hr))
            return failed("reading its format");
        // Uses the engine's own mix format, which shared mode accepts, so read has to convert
        // whatever it is. No event flag is set: packets are found by polling in read.
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0, kBufferTime, 0, format,
                                nullptr);
        if (FAILED(hr))
            return failed(loopback ? "setting up loopback capture" : "setting up capture");
        hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capture));
        if (FAILED(hr))
            return failed("getting its capture service");
        channels = format->nChannels;
        bytesPer = format->wBitsPerSample / 8;
        isFloat = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
        // An extensible format keeps its real sample type in SubFormat; by the tag alone, float
        // samples would be taken for integers.
        if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE)
            isFloat = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(format)->SubFormat ==
                      KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        // read converts just 32-bit float and 16-bit integer samples. Anything else, such as
        // 24-bit or 32-bit integers, is refused here, before the stream starts.
        if (channels < 1 || !((isFloat && bytesPer == 4) || (!isFloat && bytesPer == 2))) {
            // No call has failed at this point, so hr is set by hand for the message.
            hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
            return failed("its format");
        }
        hr = client->Start();
        if (FAILED(hr))
            return failed("starting capture");
        return true;
    }
};

LiveCapture::~LiveCapture() {
    delete impl_;
    impl_ = nullptr;
}

// Chooses an endpoint, lists the fallbacks after it and keeps the first that starts. With an empty
// match the default output is chosen, otherwise the first endpoint whose name contains match.
// Outputs are listed before inputs, so an output wins when both match.
bool LiveCapture::open(const std::string& match, std::string& error) {
    std::vector<Endpoint> eps;
    if (!endpoints(eps, error)) {
        error = "no capture device: " + error;
        return false;
    }
    // The endpoints to try, in order.
    std::vector<const Endpoint*> tries;
    // With a match given, this may be an input too; the monitor fallbacks below are then skipped.
    // It and tries point into eps, which must not change from here on.
    const Endpoint* output = nullptr;
    for (const Endpoint& ep : eps) {
        if (match.empty() ? (ep.info.render && ep.info.isDefault)
                          : lowerAscii(ep.info.name).find(lowerAscii(match)) != std::string::npos) {
            output = &ep;
            break;
        }
    }
    if (!output) {
        error = (match.empty() ? std::string("no default output to capture")
                               : "no audio endpoint matches \"" + match + "\"") +
                "; " + deviceListText();
        return false;
    }
    tries.push_back(output);
    // NOTE: under Wine on PulseAudio, loopback on an output is refused
    // (AUDCLNT_E_WRONG_ENDPOINT_TYPE), but each output's monitor is a capture endpoint named
    // "Monitor of" and the output's name: that is tried next, then any monitor.
    if (output->info.render) {
        for (const Endpoint& ep : eps)
            if (!ep.info.render && ep.info.name == "Monitor of " + output->info.name)
                tries.push_back(&ep);
        // rfind from position 0 tests the prefix only. The search of tries keeps the output's own
        // monitor, already added above, from being tried twice.
        for (const Endpoint& ep : eps)
            if (!ep.info.render && ep.info.name.rfind("Monitor of ", 0) == 0 &&
                std::find(tries.begin(), tries.end(), &ep) == tries.end())
                tries.push_back(&ep);
    }
    // Overwritten by each failed attempt, so the final message joins the chosen endpoint's name
    // with the reason of the last one tried.
    std::string last;
    for (const Endpoint* ep : tries) {
        // Each attempt gets a new Impl, because a failed start leaves its objects half made.
        auto* impl = new Impl;
        if (impl->start(ep->id, ep->info.render, last)) {
            impl_ = impl;
            // The silence clock starts at opening, so an input that never sends a packet is
            // reported as well.
            lastPacket_ = GetTickCount64();
            REFERENCE_TIME period = 0;
            // The period comes in 100 ns units: 100000 is 10 ms. Failing to get it does not fail
            // the open.
            if (SUCCEEDED(impl->client->GetDevicePeriod(&period, nullptr)))
                periodMs_ = static_cast<double>(period) / 1e4;
            rate_ = static_cast<int>(impl->format->nSamplesPerSec);
            // The name and kind are those of the endpoint that started, which may be a monitor. A
            // monitor is an input, so loopback_ is false and the silence limit in read applies to
            // it.
            name_ = ep->info.name;
            loopback_ = ep->info.render;
            return true;
        }
        delete impl;
    }
    error = "cannot capture \"" + output->info.name + "\": " + last + "; " + deviceListText();
    return false;
}

// Needs a successful open. Appends every waiting packet to out as interleaved stereo and returns
// true once none is left, without waiting for more. On false, out keeps what earlier packets
// added.
bool LiveCapture::read(std::vector<float>& out, std::string& error) {
    for (;;) {
        UINT32 packet = 0;
        HRESULT hr = impl_->capture->GetNextPacketSize(&packet);
        const ULONGLONG now = GetTickCount64();
        if (SUCCEEDED(hr) && packet == 0) {
            // NOTE: a capture endpoint sends packets all the time, silent ones too; under Wine
            // one whose PulseAudio server has stopped sends none, and reports nothing. (An
            // output's loopback sends nothing while nothing plays, so this is for inputs only.)
            if (!loopback_ && now - lastPacket_ > kSilentDeviceMs) {
                error = "the capture device \"" + name_ + "\" went away (nothing came for " +
                        std::to_string(kSilentDeviceMs / 1000) + " s)";
                return false;
            }
            return true;
        }
        // A failed size query comes through here as well: GetBuffer is then skipped and hr reaches
        // the shared error branch.
        lastPacket_ = now;
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (SUCCEEDED(hr))
            hr = impl_->capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) {
            error = hr == AUDCLNT_E_DEVICE_INVALIDATED
                        ? "the capture device \"" + name_ + "\" went away"
                        : "capturing from \"" + name_ + "\" failed";
            return false;
        }
        const size_t at = out.size();
        // Two floats a frame, whatever the device's channel count: 480 frames add 960. The zero
        // fill is already the right output for a packet flagged silent, whose data is not to be
        // read.
        out.resize(at + static_cast<size_t>(frames) * 2, 0.0f);
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
            const int ch = impl_->channels;
            for (UINT32 i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c) {
                    // A mono device feeds both sides from its one channel; channels past the
                    // second are ignored.
                    const int from = c < ch ? c : 0;
                    // With 6 float channels, the right sample of frame 10 lies at byte (10 * 6 +
                    // 1) * 4 = 244.
                    const BYTE* p = data + (static_cast<size_t>(i) * ch + from) * impl_->bytesPer;
                    float v;
                    if (impl_->isFloat) {
                        std::memcpy(&v, p, 4);
                    } else {
                        int16_t s;
                        std::memcpy(&s, p, 2);
                        v = s / 32768.0f;
                    }
                    out[at + 2 * i + c] = v;
                }
        }
        // Hands the whole packet back, after which data is no longer valid. Without it the next
        // GetBuffer would be refused.
        impl_->capture->ReleaseBuffer(frames);
    }
}
