// Import-table redirection of the allocators, with a counter in front of each.
#include "heap_count.h"

#include <cstring>

namespace {

long long allocationCount = 0;

struct Real {
    void*(__cdecl* malloc)(size_t);
    void*(__cdecl* calloc)(size_t, size_t);
    void*(__cdecl* realloc)(void*, size_t);
    LPVOID(WINAPI* heapAlloc)(HANDLE, DWORD, SIZE_T);
    HLOCAL(WINAPI* localAlloc)(UINT, SIZE_T);
    HGLOBAL(WINAPI* globalAlloc)(UINT, SIZE_T);
} real;

void* __cdecl countMalloc(size_t n) {
    ++allocationCount;
    return real.malloc(n);
}
void* __cdecl countCalloc(size_t n, size_t s) {
    ++allocationCount;
    return real.calloc(n, s);
}
void* __cdecl countRealloc(void* p, size_t n) {
    ++allocationCount;
    return real.realloc(p, n);
}
LPVOID WINAPI countHeapAlloc(HANDLE h, DWORD f, SIZE_T n) {
    ++allocationCount;
    return real.heapAlloc(h, f, n);
}
HLOCAL WINAPI countLocalAlloc(UINT f, SIZE_T n) {
    ++allocationCount;
    return real.localAlloc(f, n);
}
HGLOBAL WINAPI countGlobalAlloc(UINT f, SIZE_T n) {
    ++allocationCount;
    return real.globalAlloc(f, n);
}

struct Hook {
    const char* dll;
    const char* name;
    void** realSlot;
    void* counter;
};

const Hook kHooks[] = {
    {"msvcrt.dll", "malloc", reinterpret_cast<void**>(&real.malloc),
     reinterpret_cast<void*>(&countMalloc)},
    {"msvcrt.dll", "calloc", reinterpret_cast<void**>(&real.calloc),
     reinterpret_cast<void*>(&countCalloc)},
    {"msvcrt.dll", "realloc", reinterpret_cast<void**>(&real.realloc),
     reinterpret_cast<void*>(&countRealloc)},
    {"kernel32.dll", "HeapAlloc", reinterpret_cast<void**>(&real.heapAlloc),
     reinterpret_cast<void*>(&countHeapAlloc)},
    {"kernel32.dll", "LocalAlloc", reinterpret_cast<void**>(&real.localAlloc),
     reinterpret_cast<void*>(&countLocalAlloc)},
    {"kernel32.dll", "GlobalAlloc", reinterpret_cast<void**>(&real.globalAlloc),
     reinterpret_cast<void*>(&countGlobalAlloc)},
};

} // namespace

int countHeapAllocations(HMODULE dll) {
    auto* base = reinterpret_cast<unsigned char*>(dll);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(
        base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int redirected = 0;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name;
         ++d) {
        const char* from = reinterpret_cast<const char*>(base + d->Name);
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (names->u1.Ordinal & IMAGE_ORDINAL_FLAG32)
                continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            for (const Hook& h : kHooks) {
                if (lstrcmpiA(from, h.dll) != 0 || std::strcmp(name, h.name) != 0)
                    continue;
                *h.realSlot = reinterpret_cast<void*>(slots->u1.Function);
                DWORD old;
                VirtualProtect(&slots->u1.Function, sizeof(DWORD), PAGE_READWRITE, &old);
                slots->u1.Function = reinterpret_cast<DWORD>(h.counter);
                VirtualProtect(&slots->u1.Function, sizeof(DWORD), old, &old);
                ++redirected;
            }
        }
    }
    return redirected;
}

long long heapAllocations() {
    return allocationCount;
}
