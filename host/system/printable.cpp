// Names made safe to print: what a terminal would act on, written out. Plain C++, so that it
// builds anywhere (the fuzz harness runs it natively).
#include "system/text.h"

#include <cstdio>

namespace {

// The length of the UTF-8 sequence at s[at] and its code point, or 0 when the bytes there are no
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF are not).
size_t decodeUtf8(const std::string& s, size_t at, unsigned& code) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned b = byte(at);
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF; // the second byte's range
    if (b < 0x80) {
        code = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        code = b & 0x0F;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        code = b & 0x07;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() - at < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned c = byte(at + i);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
            return 0;
        code = (code << 6) | (c & 0x3F);
    }
    return n;
}

// Characters a terminal acts on instead of showing: controls, and those that reorder or break
// the text around them.
bool acts(unsigned code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
           code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

} // namespace

std::string printable(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    char text[16];
    for (size_t at = 0; at < name.size();) {
        unsigned code = 0;
        const size_t n = decodeUtf8(name, at, code);
        if (n == 0) {
            std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(name[at]));
            out += text;
            ++at;
            continue;
        }
        if (acts(code)) {
            std::snprintf(text, sizeof text, code < 0x80 ? "\\x%02x" : "\\u%04x", code);
            out += text;
        } else {
            out.append(name, at, n);
        }
        at += n;
    }
    return out;
}
