// A Media Foundation byte stream over a file with patches laid over its bytes: reads, seeks and
// the asynchronous reads the system's media sources make, done at once on the caller's thread.
#include "audio/mf_byte_stream.h"

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

// Serves a file's bytes with patches laid over them, so a media source reads altered content while
// the file itself stays untouched. Read and BeginRead both go through readAt, which reads at the
// current position, overlays the patches and moves the position on. BeginRead finishes the read
// before it returns, then parks the byte count in a map until EndRead collects it. The mutex
// guards the position, the file handle's own pointer and that map; the size and the patches stay
// as they were at construction. The object owns the handle and closes it when the last reference
// goes.
class PatchedFile final : public IMFByteStream {
public:
    PatchedFile(HANDLE file, uint64_t size, std::vector<BytePatch> patches)
        : file_(file), size_(size), patches_(std::move(patches)) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMFByteStream) {
            *out = static_cast<IMFByteStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local, since no member may be touched once the object has
        // deleted itself.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    // IMFByteStream
    HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* caps) override {
        if (!caps)
            return E_POINTER;
        *caps = MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLength(QWORD* length) override {
        if (!length)
            return E_POINTER;
        *length = size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetLength(QWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* position) override {
        if (!position)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *position = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD position) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clamped to the size, so that readAt's size_ - at cannot wrap round.
        position_ = std::min<QWORD>(position, size_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* end) override {
        if (!end)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *end = position_ >= size_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Read(BYTE* into, ULONG n, ULONG* got) override {
        if (!into || !got)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        return readAt(into, n, got);
    }
    HRESULT STDMETHODCALLTYPE BeginRead(BYTE* into, ULONG n, IMFAsyncCallback* callback,
                                        IUnknown* state) override {
        if (!into || !callback)
            return E_POINTER;
        ULONG got = 0;
        HRESULT hr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hr = readAt(into, n, &got);
        }
        // A failed read is still delivered through the callback: its status travels in the result,
        // and EndRead returns it.
        IMFAsyncResult* result = nullptr;
        const HRESULT made = MFCreateAsyncResult(nullptr, callback, state, &result);
        if (FAILED(made))
            return made;
        result->SetStatus(hr);
        {
            // The count is stored before the callback is invoked, because the callback may call
            // EndRead from another thread at once. The lock is released first, so that EndRead can
            // take it.
            std::lock_guard<std::mutex> lock(mutex_);
            reads_[result] = got;
        }
        hr = MFInvokeCallback(result);
        // Drops only this method's own reference.
        result->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* result, ULONG* got) override {
        if (!result || !got)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        // A result that is not in the map gives a count of 0. The entry is erased once collected,
        // so a later result at the same address cannot meet a stale count.
        const auto read = reads_.find(result);
        *got = read == reads_.end() ? 0 : read->second;
        if (read != reads_.end())
            reads_.erase(read);
        return result->GetStatus();
    }
    HRESULT STDMETHODCALLTYPE Write(const BYTE*, ULONG, ULONG*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE*, ULONG, IMFAsyncCallback*,
                                         IUnknown*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult*, ULONG*) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD,
                                   QWORD* position) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An origin other than msoCurrent counts from the start. From position 10, an offset of -4
        // leads to 6, while -11 is refused and the position stays.
        const LONGLONG from = origin == msoCurrent ? static_cast<LONGLONG>(position_) : 0;
        if (offset < -from)
            return E_INVALIDARG;
        position_ = std::min<QWORD>(static_cast<QWORD>(from + offset), size_);
        if (position)
            *position = position_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Flush() override {
        return S_OK;
    }
    // The handle stays open here; the destructor closes it.
    HRESULT STDMETHODCALLTYPE Close() override {
        return S_OK;
    }

private:
    virtual ~PatchedFile() {
        CloseHandle(file_);
    }

    // Reads from the current position on, the patches laid over what was read.
    HRESULT readAt(BYTE* into, ULONG n, ULONG* got) {
        *got = 0;
        const QWORD at = position_;
        const ULONG want = static_cast<ULONG>(std::min<QWORD>(n, size_ - at));
        LARGE_INTEGER pos;
        pos.QuadPart = static_cast<LONGLONG>(at);
        DWORD read = 0;
        if (want > 0 && (!SetFilePointerEx(file_, pos, nullptr, FILE_BEGIN) ||
                         !ReadFile(file_, into, want, &read, nullptr)))
            return HRESULT_FROM_WIN32(GetLastError());
        for (const BytePatch& p : patches_) {
            // Only the patch bytes inside the range just read are laid down. With at 100 and 50
            // bytes read, a 4-byte patch at 148 sets into[48] and into[49]; a next read from 150
            // sets its other two at into[0] and into[1]. Where patches overlap, the later in the
            // list wins.
            for (uint32_t i = 0; i < p.count; ++i) {
                if (p.at + i >= at && p.at + i < at + read)
                    into[p.at + i - at] = p.bytes[i];
            }
        }
        // Moves on by what was really read, which can be less than asked if the file has shrunk
        // since it was opened.
        position_ = at + read;
        *got = read;
        return S_OK;
    }

    // Starts at 1, the reference that patchedFileStream hands to its caller.
    std::atomic<ULONG> refs_{1};
    HANDLE file_;
    QWORD size_;
    std::vector<BytePatch> patches_;
    std::mutex mutex_;
    QWORD position_ = 0;
    std::map<IMFAsyncResult*, ULONG> reads_; // each read begun and not yet ended: its count
};

} // namespace

IMFByteStream* patchedFileStream(const std::wstring& path, std::vector<BytePatch> patches) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) {
        // No object owns the handle yet, so it is closed by hand.
        CloseHandle(file);
        return nullptr;
    }
    return new PatchedFile(file, static_cast<uint64_t>(size.QuadPart), std::move(patches));
}
