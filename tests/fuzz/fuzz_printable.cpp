// Fuzzes the function that makes names safe to print: whatever the bytes, what comes out holds
// no control, DEL, C1 or bidi control, is valid UTF-8, and comes out the same made safe again.
#include "system/text.h"

#include <cstdlib>
#include <string>

namespace {

// The code points of s, or false when it is not valid UTF-8.
bool codePoints(const std::string& s, std::u32string& out) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                ? 1
                         : b >= 0xC2 && b < 0xE0 ? 2
                         : b >= 0xE0 && b < 0xF0 ? 3
                         : b >= 0xF0 && b < 0xF5 ? 4
                                                 : 0;
        if (n == 0 || s.size() - i < n)
            return false;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (t & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return false;
        out.push_back(c);
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string safe = printable(name);
    std::u32string code;
    if (!codePoints(safe, code))
        std::abort();
    for (char32_t c : code)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
            c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            std::abort();
    if (printable(safe) != safe)
        std::abort();
    return 0;
}
