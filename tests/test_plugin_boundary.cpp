// Catches a DLL the host cannot use: wrong exports or imports, records off by a byte, wrong values.
#include "files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace {

using GetHeader = const unsigned char* (*)();
using GetModule = const unsigned char* (*)(int);

// Reads a field by its byte offset instead of through a shared struct, so a wrong struct in the
// plug-in cannot be hidden by the same mistake here. memcpy also avoids alignment and aliasing
// trouble.
template <typename T> T at(const unsigned char* base, size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

class PluginBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        dll = LoadLibraryA(builtPluginPath().c_str());
        // A fatal check, as the lines after it read memory through the handle.
        ASSERT_NE(dll, nullptr) << builtPluginPath();
        auto* base = reinterpret_cast<const unsigned char*>(dll);
        // A loaded module's handle is the address where its image is mapped. The DOS header at
        // that address gives, in e_lfanew, the offset of the PE headers. The 32-bit header type
        // fits a 32-bit DLL only.
        nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
            base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    }
    void TearDown() override {
        FreeLibrary(dll);
    }
    // An RVA is an offset from the image base. Adding it directly works because the loader has
    // mapped the sections at their run-time places, unlike in the file on disk.
    const unsigned char* rva(DWORD r) const {
        return reinterpret_cast<const unsigned char*>(dll) + r;
    }
    // The range is half-open: the base itself is inside, base + SizeOfImage is the first address
    // outside.
    bool insideImage(const void* p) const {
        auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(dll);
        return a >= b && a < b + nt->OptionalHeader.SizeOfImage;
    }
    const unsigned char* header() const {
        return reinterpret_cast<GetHeader>(
            reinterpret_cast<void*>(GetProcAddress(dll, "winampVisGetHeader")))();
    }
    // The header is a version at 0, a description pointer at 4 and the getter at 8, with 4-byte
    // pointers. The getter is thus taken from the record, the way a host reaches it.
    const unsigned char* module(int index) const {
        return at<GetModule>(header(), 8)(index);
    }

    HMODULE dll = nullptr;
    const IMAGE_NT_HEADERS32* nt = nullptr;
};

TEST_F(PluginBoundary, ExportsOnlyTheHeaderGetterByNameAndOrdinalOne) {
    FARPROC byName = GetProcAddress(dll, "winampVisGetHeader");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(1)), byName);

    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(rva(dir.VirtualAddress));
    EXPECT_STREQ(reinterpret_cast<const char*>(rva(exp->Name)), "quadspin.dll");
    EXPECT_EQ(exp->Base, 1u);
    // One function as well as one name: a function exported by ordinal alone would raise this
    // count without adding a name.
    EXPECT_EQ(exp->NumberOfFunctions, 1u);
    ASSERT_EQ(exp->NumberOfNames, 1u);
    auto* names = reinterpret_cast<const DWORD*>(rva(exp->AddressOfNames));
    auto* ordinals = reinterpret_cast<const WORD*>(rva(exp->AddressOfNameOrdinals));
    EXPECT_STREQ(reinterpret_cast<const char*>(rva(names[0])), "winampVisGetHeader");
    EXPECT_EQ(ordinals[0], 0); // biased by Base: ordinal 1
}

TEST_F(PluginBoundary, ImportsOnlySystemDlls) {
    const char* allowed[] = {"kernel32.dll", "user32.dll", "gdi32.dll",
                             "opengl32.dll", "glu32.dll",  "msvcrt.dll"};
    const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    int count = 0;
    // The import table has no count; it ends at a descriptor whose Name is 0.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(rva(dir.VirtualAddress));
         d->Name; ++d, ++count) {
        const char* name = reinterpret_cast<const char*>(rva(d->Name));
        bool ok = false;
        // Compared without regard to case, since import tables spell DLL names in either case.
        for (const char* a : allowed)
            ok = ok || lstrcmpiA(name, a) == 0;
        EXPECT_TRUE(ok) << "imports " << name;
    }
    // Keeps the test from passing on a table in which the loop saw nothing.
    EXPECT_GT(count, 0);
}

TEST_F(PluginBoundary, HeaderHoldsVersionDescriptionAndGetter) {
    const unsigned char* h = header();
    EXPECT_EQ(header(), h) << "the same address on every call";
    EXPECT_TRUE(insideImage(h));
    EXPECT_EQ(at<int>(h, 0), 0x101);
    EXPECT_STREQ(at<const char*>(h, 4), "Tessaflare Build 2");
    EXPECT_TRUE(insideImage(at<const void*>(h, 8)));
}

TEST_F(PluginBoundary, GetterYieldsTheOneModuleForIndexZeroOnly) {
    const unsigned char* m = module(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(module(0), m);
    // Covers both neighbours of 0 and both ends of the int range, so a bounds test that mishandles
    // negative indexes is caught.
    for (int index : {1, 2, -1, 0x7FFFFFFF, static_cast<int>(0x80000000)})
        EXPECT_EQ(module(index), nullptr) << index;
}

TEST_F(PluginBoundary, ModuleRecordHoldsItsValuesBeforeAnyCall) {
    const unsigned char* m = module(0);
    ASSERT_NE(m, nullptr);
    // Compares the two pointers, not the text: an equal copy elsewhere would fail.
    EXPECT_EQ(at<const char*>(m, 0), at<const char*>(header(), 4)) << "one shared description";
    EXPECT_EQ(at<HWND>(m, 4), nullptr);      // hwndParent
    EXPECT_EQ(at<HINSTANCE>(m, 8), nullptr); // hDllInstance
    EXPECT_EQ(at<int>(m, 12), 0);            // sRate
    EXPECT_EQ(at<int>(m, 16), 0);            // nCh
    EXPECT_EQ(at<int>(m, 20), 25);           // latencyMs
    EXPECT_EQ(at<int>(m, 24), 25);           // delayMs
    EXPECT_EQ(at<int>(m, 28), 1);            // spectrumNch
    EXPECT_EQ(at<int>(m, 32), 0);            // waveformNch
    // Two blocks of 1152 bytes: 36 + 2 * 1152 = 2340, where the entry points begin.
    for (size_t i = 36; i < 2340; ++i)
        ASSERT_EQ(m[i], 0) << "spectrum and waveform bytes, offset " << i;
    const void* entries[4];
    // The four pointers lie at 2340, 2344, 2348 and 2352, which puts userData at 2356. The inner
    // loop compares each with those before it, so two slots holding the same function are caught.
    for (int i = 0; i < 4; ++i) {
        entries[i] = at<const void*>(m, 2340 + 4 * i);
        EXPECT_TRUE(insideImage(entries[i])) << "entry point " << i;
        for (int j = 0; j < i; ++j)
            EXPECT_NE(entries[i], entries[j]);
    }
    EXPECT_EQ(at<const void*>(m, 2356), nullptr); // userData
}

TEST_F(PluginBoundary, RenderBeforeInitReturnsZeroThroughTheRecord) {
    auto* m = const_cast<unsigned char*>(module(0));
    using Render = int (*)(unsigned char*);
    // Fills the spectrum block with its highest byte value, so the 0 from Render cannot come from
    // silent input.
    std::memset(m + 36, 255, 1152);
    // Offset 2348 is the third entry point, 2340 + 4 * 2.
    EXPECT_EQ(at<Render>(m, 2348)(m), 0);
    // The record is the DLL's own memory. Zeroed again so that the test of its initial values
    // still holds if the DLL stays loaded between tests.
    std::memset(m + 36, 0, 1152);
}

} // namespace
