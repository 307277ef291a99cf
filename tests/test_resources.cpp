// Catches a DLL whose About box template, picture or icon differs from what it must carry.
#include "files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

// A resource name is either a small number stored in the pointer itself or a real string. Numbers
// become "#110", so both kinds can share one set; reading a number as a string would follow a bad
// pointer.
std::string resourceName(LPCSTR name) {
    return IS_INTRESOURCE(name) ? "#" + std::to_string(reinterpret_cast<uintptr_t>(name)) : name;
}

// The LONG_PTR is the caller's pointer handed through by the system. Returning TRUE keeps the
// enumeration going; FALSE would end it after one entry.
BOOL CALLBACK addLanguage(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR out) {
    reinterpret_cast<std::set<WORD>*>(out)->insert(lang);
    return TRUE;
}

struct Inventory {
    HMODULE dll;
    std::map<std::string, std::set<std::string>> names;
    // One set for the whole DLL, so a single resource in another language shows up here.
    std::set<WORD> languages;
};

BOOL CALLBACK addName(HMODULE dll, LPCSTR type, LPSTR name, LONG_PTR out) {
    auto* inv = reinterpret_cast<Inventory*>(out);
    // The map entry is created on first use, so a type appears in the inventory once it has at
    // least one name.
    inv->names[resourceName(type)].insert(resourceName(name));
    EnumResourceLanguagesA(dll, type, name, addLanguage,
                           reinterpret_cast<LONG_PTR>(&inv->languages));
    return TRUE;
}

BOOL CALLBACK addType(HMODULE dll, LPSTR type, LONG_PTR out) {
    // Passes the same Inventory pointer on, so types, names and languages from the nested
    // enumerations end up in one object.
    EnumResourceNamesA(dll, type, addName, out);
    return TRUE;
}

// Reads little-endian fields of a resource in order.
struct Reader {
    // p moves forward with each read while start stays put, as alignment is counted from it.
    // Nothing here knows the resource's length, so callers must ask only for fields that are
    // there.
    const unsigned char* p;
    const unsigned char* start;
    template <typename T> T take() {
        T v;
        // Copied bytewise because a field may lie at an odd or unaligned address. The type given
        // to take decides how far p moves, so one wrong type shifts the reads after it.
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    std::wstring text() {
        std::wstring s;
        // Resource text is UTF-16 and wchar_t has 2 bytes on Windows. The closing zero is consumed
        // but not added, which leaves p on the next field.
        for (wchar_t c; (c = take<wchar_t>()) != 0;)
            s += c;
        return s;
    }
    void alignTo4() {
        while ((p - start) % 4)
            ++p;
    }
};

class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // Mapped as data only: the DLL's code does not run and its imports are not resolved, which
        // is enough for reading resources.
        dll = LoadLibraryExA(builtPluginPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(dll, nullptr);
    }
    void TearDown() override {
        FreeLibrary(dll);
    }
    Reader resource(LPCSTR type, int id, DWORD* size = nullptr) {
        // 1033 is US English, the language that the inventory test expects throughout.
        HRSRC r = FindResourceExA(dll, type, MAKEINTRESOURCEA(id), 1033);
        // Not an ASSERT, because those can only be used in functions returning void. A missing
        // resource yields a null reader instead, which callers must check before the first take.
        EXPECT_NE(r, nullptr) << "resource " << id;
        if (!r)
            return {nullptr, nullptr};
        if (size)
            *size = SizeofResource(dll, r);
        // The bytes belong to the loaded module and need no freeing, but the reader is valid only
        // until TearDown frees the DLL.
        auto* p = static_cast<const unsigned char*>(LockResource(LoadResource(dll, r)));
        return {p, p};
    }
    HMODULE dll = nullptr;
};

TEST_F(Resources, CarriesExactlyTheDialogPictureAndIconInUsEnglish) {
    Inventory inv{dll, {}, {}};
    EnumResourceTypesA(dll, addType, reinterpret_cast<LONG_PTR>(&inv));
    const std::map<std::string, std::set<std::string>> want = {
        {"#2", {"#110"}},  // RT_BITMAP
        {"#3", {"#1"}},    // RT_ICON
        {"#5", {"#101"}},  // RT_DIALOG
        {"#14", {"#108"}}, // RT_GROUP_ICON
    };
    // Whole maps are compared, so an extra resource fails the test just as a missing one does.
    EXPECT_EQ(inv.names, want);
    EXPECT_EQ(inv.languages, std::set<WORD>{1033});
}

TEST_F(Resources, DialogTemplateHoldsEveryValueOfTheAboutBox) {
    Reader r = resource(RT_DIALOG, 101);
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(r.take<WORD>(), 1);      // dlgVer
    EXPECT_EQ(r.take<WORD>(), 0xFFFF); // signature: extended template
    EXPECT_EQ(r.take<DWORD>(), 0u);    // helpID
    // In the extended template the extended style comes before the style, the reverse of the older
    // template.
    EXPECT_EQ(r.take<DWORD>(), 0x00000080u);
    EXPECT_EQ(r.take<DWORD>(), 0x80C808C0u);
    EXPECT_EQ(r.take<WORD>(), 1); // controls
    EXPECT_EQ(r.take<short>(), 0);
    EXPECT_EQ(r.take<short>(), 0);
    // Position and size are in dialog units. At a base unit of 6 by 13 pixels, 258 * 6 / 4 = 387
    // and 116 * 13 / 8 = 188.5, which matches the 387 by 189 picture.
    EXPECT_EQ(r.take<short>(), 258);
    EXPECT_EQ(r.take<short>(), 116);
    EXPECT_EQ(r.take<WORD>(), 0) << "no menu";
    EXPECT_EQ(r.take<WORD>(), 0) << "the system's dialog class";
    EXPECT_EQ(r.text(), L"About Tessaflare");
    EXPECT_EQ(r.take<WORD>(), 8); // points
    EXPECT_EQ(r.take<WORD>(), 0); // weight
    EXPECT_EQ(r.take<BYTE>(), 0); // italic
    EXPECT_EQ(r.take<BYTE>(), 1); // character set
    EXPECT_EQ(r.text(), L"MS Sans Serif");

    // Control records begin on a 4-byte boundary. With the two texts above, the header ends at
    // byte 98 (70 up to the font name, then 14 characters of 2 bytes), so two bytes are skipped to
    // reach 100.
    r.alignTo4();
    EXPECT_EQ(r.take<DWORD>(), 0u); // helpID
    EXPECT_EQ(r.take<DWORD>(), 0u); // exStyle
    EXPECT_EQ(r.take<DWORD>(), 0x5000000Eu);
    EXPECT_EQ(r.take<short>(), 0);
    EXPECT_EQ(r.take<short>(), 0);
    // Same origin and size as the dialog, so the picture fills it.
    EXPECT_EQ(r.take<short>(), 258);
    EXPECT_EQ(r.take<short>(), 116);
    EXPECT_EQ(r.take<DWORD>(), 0xFFFFFFFFu); // identifier -1
    // 0xFFFF in place of text says that a number follows instead of a string; the same marker
    // comes before the bitmap's ordinal below.
    EXPECT_EQ(r.take<WORD>(), 0xFFFF);
    EXPECT_EQ(r.take<WORD>(), 0x0082) << "predefined static class";
    EXPECT_EQ(r.take<WORD>(), 0xFFFF);
    EXPECT_EQ(r.take<WORD>(), 110) << "text: the bitmap's ordinal";
    EXPECT_EQ(r.take<WORD>(), 0) << "no creation data";
}

TEST_F(Resources, PictureIsAn8BitBottomUpDibOfTheAboutBoxSize) {
    DWORD size = 0;
    Reader r = resource(RT_BITMAP, 110, &size);
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(size, 74396u);
    // The resource starts directly with the 40-byte info header; the file header of a .bmp file is
    // not stored in a DLL.
    EXPECT_EQ(r.take<DWORD>(), 40u);
    EXPECT_EQ(r.take<LONG>(), 387);
    EXPECT_EQ(r.take<LONG>(), 189) << "positive: rows bottom-up";
    EXPECT_EQ(r.take<WORD>(), 1);
    EXPECT_EQ(r.take<WORD>(), 8);
    EXPECT_EQ(r.take<DWORD>(), 0u); // BI_RGB
    // Rows are padded to a multiple of 4 bytes, so 387 pixels take 388 bytes, and 388 * 189 =
    // 73332.
    EXPECT_EQ(r.take<DWORD>(), 73332u);
    EXPECT_EQ(r.take<LONG>(), 0);
    EXPECT_EQ(r.take<LONG>(), 0);
    EXPECT_EQ(r.take<DWORD>(), 0u) << "colours used: the full 256";
    static_assert(40 + 256 * 4 + 388 * 189 == 74396, "header, 256 colours, 189 rows of 388 bytes");
}

TEST_F(Resources, IconGroupHoldsOne32By32SixteenColourIcon) {
    DWORD size = 0;
    Reader g = resource(RT_GROUP_ICON, 108, &size);
    ASSERT_NE(g.p, nullptr);
    // A 6-byte header and 14 bytes per image. In a DLL an entry ends with the 2-byte number of the
    // icon resource, where an .ico file has a 4-byte offset.
    EXPECT_EQ(size, 6u + 14u);
    EXPECT_EQ(g.take<WORD>(), 0);
    EXPECT_EQ(g.take<WORD>(), 1); // icons
    EXPECT_EQ(g.take<WORD>(), 1); // one image
    EXPECT_EQ(g.take<BYTE>(), 32);
    EXPECT_EQ(g.take<BYTE>(), 32);
    EXPECT_EQ(g.take<BYTE>(), 16);
    EXPECT_EQ(g.take<BYTE>(), 0);
    EXPECT_EQ(g.take<WORD>(), 1); // planes
    EXPECT_EQ(g.take<WORD>(), 4); // bits
    // Must equal the size of the icon resource named next, which is checked below.
    EXPECT_EQ(g.take<DWORD>(), 744u);
    EXPECT_EQ(g.take<WORD>(), 1) << "icon resource 1";

    Reader i = resource(RT_ICON, 1, &size);
    ASSERT_NE(i.p, nullptr);
    EXPECT_EQ(size, 744u);
    EXPECT_EQ(i.take<DWORD>(), 40u);
    EXPECT_EQ(i.take<LONG>(), 32);
    EXPECT_EQ(i.take<LONG>(), 64) << "colour and mask halves";
    EXPECT_EQ(i.take<WORD>(), 1);
    EXPECT_EQ(i.take<WORD>(), 4);
    // Colour takes 32 * 32 / 2 = 512 bytes at 4 bits a pixel, the mask 32 * 32 / 8 = 128 bytes at
    // one bit.
    static_assert(40 + 16 * 4 + 512 + 128 == 744, "header, 16 colours, colour and mask bits");
}

} // namespace
