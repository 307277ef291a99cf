// RGB to BT.601 limited-range 4:2:0 planes, eight pixels at a time in SSE2, with a scalar twin.
#include "output/yuv420.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// One pair of picture rows, columns [from, to) (both even): their Y, and the U and V of each
// 2 x 2 block.
void pairToYuv(const uint32_t* const rows[2], int redShift, int blueShift, int from, int to,
               unsigned char* y0, unsigned char* y1, unsigned char* u, unsigned char* v) {
    for (int x = from; x < to; x += 2) {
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
        u[x / 2] = static_cast<unsigned char>(((-38 * sr - 74 * sg + 112 * sb + 512) >> 10) + 128);
        v[x / 2] = static_cast<unsigned char>(((112 * sr - 94 * sg - 18 * sb + 512) >> 10) + 128);
    }
}

// The same for columns [0, to - to % 8), eight at a time, and the rest as above. Every sum is
// the scalar one: Y's fits 16 bits unsigned (at most 56228), so it is taken modulo 2^16 and
// shifted logically; U's and V's are 32-bit, each pair of columns summed by a multiply-add.
void pairToYuvSse2(const uint32_t* const rows[2], int redShift, int blueShift, int to,
                   unsigned char* y0, unsigned char* y1, unsigned char* u, unsigned char* v) {
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128i rs = _mm_cvtsi32_si128(redShift), bs = _mm_cvtsi32_si128(blueShift);
    const __m128i k66 = _mm_set1_epi16(66), k129 = _mm_set1_epi16(129), k25 = _mm_set1_epi16(25);
    const __m128i yRound = _mm_set1_epi16(128), yOffset = _mm_set1_epi16(16);
    const __m128i kUr = _mm_set1_epi16(-38), kUg = _mm_set1_epi16(-74), kUb = _mm_set1_epi16(112);
    const __m128i kVr = _mm_set1_epi16(112), kVg = _mm_set1_epi16(-94), kVb = _mm_set1_epi16(-18);
    const __m128i cRound = _mm_set1_epi32(512), cOffset = _mm_set1_epi32(128);
    const int whole = to & ~7;
    for (int x = 0; x < whole; x += 8) {
        __m128i r[2], g[2], b[2];
        for (int dy = 0; dy < 2; ++dy) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[dy] + x));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[dy] + x + 4));
            // Eight pixels' channels as 16-bit lanes, in column order.
            r[dy] = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(lo, rs), byte),
                                    _mm_and_si128(_mm_srl_epi32(hi, rs), byte));
            g[dy] = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), byte),
                                    _mm_and_si128(_mm_srli_epi32(hi, 8), byte));
            b[dy] = _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(lo, bs), byte),
                                    _mm_and_si128(_mm_srl_epi32(hi, bs), byte));
            __m128i luma = _mm_add_epi16(_mm_mullo_epi16(r[dy], k66), _mm_mullo_epi16(g[dy], k129));
            luma = _mm_add_epi16(luma, _mm_add_epi16(_mm_mullo_epi16(b[dy], k25), yRound));
            luma = _mm_add_epi16(_mm_srli_epi16(luma, 8), yOffset);
            _mm_storel_epi64(reinterpret_cast<__m128i*>((dy == 0 ? y0 : y1) + x),
                             _mm_packus_epi16(luma, luma));
        }
        // Column sums of the two rows; a multiply-add sums each pair of columns and weighs it.
        const __m128i sr = _mm_add_epi16(r[0], r[1]), sg = _mm_add_epi16(g[0], g[1]),
                      sb = _mm_add_epi16(b[0], b[1]);
        __m128i cu = _mm_add_epi32(_mm_madd_epi16(sr, kUr), _mm_madd_epi16(sg, kUg));
        cu = _mm_add_epi32(cu, _mm_add_epi32(_mm_madd_epi16(sb, kUb), cRound));
        cu = _mm_add_epi32(_mm_srai_epi32(cu, 10), cOffset);
        __m128i cv = _mm_add_epi32(_mm_madd_epi16(sr, kVr), _mm_madd_epi16(sg, kVg));
        cv = _mm_add_epi32(cv, _mm_add_epi32(_mm_madd_epi16(sb, kVb), cRound));
        cv = _mm_add_epi32(_mm_srai_epi32(cv, 10), cOffset);
        const __m128i packed = _mm_packs_epi32(cu, cv); // U0..U3, V0..V3
        const __m128i bytes = _mm_packus_epi16(packed, packed);
        const uint32_t uv[2] = {static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)),
                                static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)))};
        std::memcpy(u + x / 2, &uv[0], 4);
        std::memcpy(v + x / 2, &uv[1], 4);
    }
    pairToYuv(rows, redShift, blueShift, whole, to, y0, y1, u, v);
}

// Both conversions walk the frame the same way; they differ only in how a pair of rows goes.
template <bool kSse2>
void convertFrame(const Image& frame, int width, int height, unsigned char* planes) {
    const int w = width, h = height;
    unsigned char* Y = planes;
    unsigned char* U = Y + static_cast<size_t>(w) * h;
    unsigned char* V = U + static_cast<size_t>(w / 2) * (h / 2);
    const int redShift = isRedFirst(frame.format) ? 0 : 16;
    const int blueShift = isRedFirst(frame.format) ? 16 : 0;
    // Rows of the frame narrower than the picture, or past its last row, are copied into these
    // with black after them.
    std::vector<uint32_t> padded;
    for (int y = 0; y < h; y += 2) {
        const uint32_t* rows[2];
        for (int dy = 0; dy < 2; ++dy) {
            const bool inside = y + dy < frame.height;
            if (inside && w <= frame.width) {
                rows[dy] = frame.row(y + dy);
                continue;
            }
            padded.resize(static_cast<size_t>(w) * 2);
            uint32_t* p = &padded[static_cast<size_t>(dy) * w];
            std::fill(p, p + w, 0u);
            if (inside)
                std::copy_n(frame.row(y + dy), std::min(w, frame.width), p);
            rows[dy] = p;
        }
        unsigned char* y0 = Y + static_cast<size_t>(y) * w;
        unsigned char* y1 = y0 + w;
        unsigned char* u = U + static_cast<size_t>(y / 2) * (w / 2);
        unsigned char* v = V + static_cast<size_t>(y / 2) * (w / 2);
        if (kSse2)
            pairToYuvSse2(rows, redShift, blueShift, w, y0, y1, u, v);
        else
            pairToYuv(rows, redShift, blueShift, 0, w, y0, y1, u, v);
    }
}

} // namespace

void toYuv420(const Image& frame, int width, int height, unsigned char* planes) {
    convertFrame<true>(frame, width, height, planes);
}

void toYuv420Scalar(const Image& frame, int width, int height, unsigned char* planes) {
    convertFrame<false>(frame, width, height, planes);
}
