// The per-dot loops in their portable and their x86 vector forms.
#include "services/printing/dotimage/kernels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "services/printing/dotimage/internal.hpp"

// The vector forms need x86: SSE2 is its 64-bit baseline, SSSE3 and AVX2 are
// asked of the CPU at run time. Elsewhere, or when the portable road is
// forced, the scalar forms do all the work.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && !defined(TESSAL_SCALAR_KERNELS)
#define TESSAL_X86_KERNELS 1
#include <emmintrin.h>
#include <immintrin.h>
#else
#define TESSAL_X86_KERNELS 0
#endif

namespace tessal::services::printing::dotimage::internal {

namespace {

inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Sub carries the pixel to the left in registers, not through memory.
template <int Bpp>
void unfilter_sub(std::uint8_t* cur, std::size_t n) {
    std::uint8_t a[Bpp] = {};
    for (std::size_t i = 0; i < n; i += Bpp)
        for (int k = 0; k < Bpp; ++k) a[k] = cur[i + k] = static_cast<std::uint8_t>(cur[i + k] + a[k]);
}

// Output dots [x0, x1) of one vertical-pass row, a stretch of columns at a
// time so that each input row is read along its length.
void vertical_dots(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* o, int x0, int x1) {
    constexpr int SPAN = 256;
    std::int32_t acc[SPAN];
    for (int x = x0; x < x1; x += SPAN) {
        const int m = std::min(SPAN, x1 - x);
        std::fill(acc, acc + m, ROUND);
        for (int i = 0; i < n; ++i) {
            const std::uint8_t* r = in.row(lo + i) + x;
            const std::int32_t tap = k[i];
            for (int j = 0; j < m; ++j) acc[j] += tap * r[j];
        }
        for (int j = 0; j < m; ++j) o[x + j] = clip8(acc[j]);
    }
}

// Raster bytes [from_byte, end) of one row, dot by dot.
void pack_bytes(const std::uint8_t* p, int w, int threshold, std::uint8_t* d, int from_byte) {
    const int row_bytes = (w + 7) / 8;
    for (int xb = from_byte; xb < row_bytes; ++xb) {
        std::uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit) {
            int x = xb * 8 + bit;
            if (x < w && p[x] <= threshold) b |= static_cast<std::uint8_t>(0x80 >> bit);
        }
        d[xb] = b;
    }
}

}  // namespace

// ---- the portable forms ----

namespace scalar {

void rgb_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width) {
    for (int x = 0; x < width; ++x) out[x] = luma(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
}

void rgba_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = in + 4 * x;
        const int a = p[3];
        if (a == 255) out[x] = luma(p[0], p[1], p[2]);
        else if (a == 0) out[x] = 255;
        else out[x] = luma(over_white(p[0], a), over_white(p[1], a), over_white(p[2], a));
    }
}

bool unfilter_row(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp) {
    const std::size_t b = static_cast<std::size_t>(bpp);
    if ((bpp == 3 || bpp == 4) && type == 1) {
        if (bpp == 3) unfilter_sub<3>(cur, n);
        else unfilter_sub<4>(cur, n);
        return true;
    }
    switch (type) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = b; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - b]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < b && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (up[i] >> 1));
            for (std::size_t i = b; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - b] + up[i]) >> 1));
            return true;
        case 4:
            for (std::size_t i = 0; i < b && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
            for (std::size_t i = b; i < n; ++i)
                cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - b], up[i], up[i - b]));
            return true;
        default:
            return false;
    }
}

void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int x0, int x1,
                     std::uint8_t* const out[4]) {
    for (int j = 0; j < count; ++j)
        for (int xx = x0; xx < x1; ++xx) {
            const std::int16_t* k = &c.k[static_cast<std::size_t>(xx) * c.ksize];
            const std::uint8_t* r = rows[j] + c.lo[xx];
            std::int32_t acc = ROUND;
            for (int i = 0; i < c.n[xx]; ++i) acc += k[i] * r[i];
            out[j][xx] = clip8(acc);
        }
}

void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out, int x0, int x1) {
    vertical_dots(in, k, lo, n, out, x0, x1);
}

void pack_row(const std::uint8_t* dots, int width, int threshold, std::uint8_t* out) {
    pack_bytes(dots, width, threshold, out, 0);
}

}  // namespace scalar

// ---- the x86 forms ----

#if TESSAL_X86_KERNELS
namespace {

// Four RGB dots at a time: (r, g) and (g, b) pairs multiply-add into the
// same sums the scalar luma makes (38470 = 2 x 19235 does not fit a 16-bit tap).
__attribute__((target("ssse3"))) int rgb_row_to_l_ssse3(const std::uint8_t* in, std::uint8_t* out, int width) {
    const __m128i rg = _mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m128i gb = _mm_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1);
    const __m128i k_rg = _mm_setr_epi16(19595, 19235, 19595, 19235, 19595, 19235, 19595, 19235);
    const __m128i k_gb = _mm_setr_epi16(19235, 7471, 19235, 7471, 19235, 7471, 19235, 7471);
    const __m128i round = _mm_set1_epi32(0x8000);
    int x = 0;
    // Each load reads 16 bytes for 12: stop while four more dots remain.
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
        __m128i s =
            _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi8(v, rg), k_rg), _mm_madd_epi16(_mm_shuffle_epi8(v, gb), k_gb));
        s = _mm_srli_epi32(_mm_add_epi32(s, round), 16);
        const __m128i px = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
        std::memcpy(out + x, &four, 4);
    }
    return x;
}

const bool HAS_SSSE3 = __builtin_cpu_supports("ssse3");

// Four RGBA dots at a time where all four are opaque, the others by the
// scalar form. 38470 does not fit a signed 16-bit tap: g is taken at
// 38470 - 65536 and its 65536 g added back apart.
void rgba_row_to_l_sse2(const std::uint8_t* in, std::uint8_t* out, int width) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = _mm_setr_epi16(19595, -27066, 7471, 0, 19595, -27066, 7471, 0);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i g_byte = _mm_set1_epi32(0x00FF0000);
    const __m128i round = _mm_set1_epi32(0x8000);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, opaque), opaque)) != 0xFFFF) {
            scalar::rgba_row_to_l(in + 4 * x, out + x, 4);
            continue;
        }
        // (r, g) and (b, a) sums of dots 0 1 and of dots 2 3, then each dot's two added.
        const __m128 lo = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), k));
        const __m128 hi = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(v, zero), k));
        __m128i s = _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))),
                                  _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))));
        s = _mm_add_epi32(s, _mm_and_si128(_mm_slli_epi32(v, 8), g_byte));
        s = _mm_srli_epi32(_mm_add_epi32(s, round), 16);
        const __m128i px = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
        std::memcpy(out + x, &four, 4);
    }
    scalar::rgba_row_to_l(in + 4 * x, out + x, width - x);
}

// Average and Paeth carry the pixel to the left, so they go a pixel at a
// time; for three and four bytes per pixel the pixel's bytes go together.
// A pixel's bytes in the low lanes. Three-byte pixels are read and written
// as four bytes where a fourth follows: its byte is put back as it was.
inline std::uint32_t load4(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint32_t load3(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

inline __m128i abs_epi16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The pixel to the left is carried in 16-bit lanes, so that the chain from
// one pixel to the next is only the predictor and an add: packing and
// unpacking it would lengthen every step.
template <int Type, int Bpp>
void unfilter_px(std::uint8_t* cur, const std::uint8_t* up, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low_byte = _mm_set1_epi16(0xFF);
    __m128i a = zero, c = zero;  // the pixel to the left, and the one above it
    std::uint32_t a4 = 0;        // a as the bytes written
    for (std::size_t i = 0; i < n; i += Bpp) {
        if constexpr (Type == 4 && Bpp == 4) {
            // Where the row above keeps one colour (c = b) Paeth predicts a;
            // four pixels with nothing to add then repeat it. Most of a
            // receipt's paper is such, and this breaks the chain there.
            if (i % 16 == 0 && i >= 4 && i + 16 <= n) {
                const __m128i xs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
                const __m128i bs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
                const __m128i cs = _mm_set1_epi32(static_cast<int>(load4(up + i - 4)));
                const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(xs, zero), _mm_cmpeq_epi8(bs, cs));
                if (_mm_movemask_epi8(same) == 0xFFFF) {
                    // c stays: the pixel above the last of them has its colour too.
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i), _mm_set1_epi32(static_cast<int>(a4)));
                    i += 12;
                    continue;
                }
            }
        }
        if constexpr (Type == 4 && Bpp == 3) {
            // The same for three bytes a pixel, five pixels at a time: the
            // row above keeps one colour when it repeats itself three bytes on.
            if (i % 15 == 0 && i >= 3 && i + 16 <= n) {
                const __m128i xs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
                const __m128i bs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
                const __m128i cs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i - 3));
                const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(xs, zero), _mm_cmpeq_epi8(bs, cs));
                if ((_mm_movemask_epi8(same) & 0x7FFF) == 0x7FFF) {
                    for (int k = 0; k < 12; k += 3) std::memcpy(cur + i + k, &a4, 4);
                    std::memcpy(cur + i + 12, &a4, 3);
                    i += 12;
                    continue;
                }
            }
        }
        const bool wide = Bpp == 4 || i + 4 <= n;
        const __m128i x =
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(wide ? load4(cur + i) : load3(cur + i))), zero);
        const __m128i b =
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(wide ? load4(up + i) : load3(up + i))), zero);
        __m128i pred;
        if constexpr (Type == 3) {
            pred = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        } else {
            // p - a = b - c, p - b = a - c, p - c = (a - c) + (b - c); pa needs no a.
            const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
            const __m128i pa = abs_epi16(bc), pb = abs_epi16(ac), pc = abs_epi16(_mm_add_epi16(ac, bc));
            // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
            const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
            const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
            pred = _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
            c = b;
        }
        a = _mm_and_si128(_mm_add_epi16(x, pred), low_byte);
        a4 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
        // Three bytes only: a wider store would overlap the next pixel's load and stall it.
        std::memcpy(cur + i, &a4, Bpp);
    }
}

template <int Bpp>
void unfilter_px(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n) {
    if (type == 3) unfilter_px<3, Bpp>(cur, up, n);
    else unfilter_px<4, Bpp>(cur, up, n);
}

// Four rows share each load of the taps, eight taps at a time.
void resample_rows_h_sse2(const std::uint8_t* const rows[4], int count, const Coeffs& c, int x0, int x1,
                          std::uint8_t* const out[4]) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(ROUND);
    for (int xx = x0; xx < x1; ++xx) {
        const std::int16_t* k = &c.k[static_cast<std::size_t>(xx) * c.ksize];
        const int lo = c.lo[xx];
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (int i = 0; i < c.n[xx]; i += 8) {
            const __m128i kk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i));
            auto px = [&](const std::uint8_t* r) {
                return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + lo + i)), zero);
            };
            a0 = _mm_add_epi32(a0, _mm_madd_epi16(px(rows[0]), kk));
            a1 = _mm_add_epi32(a1, _mm_madd_epi16(px(rows[1]), kk));
            a2 = _mm_add_epi32(a2, _mm_madd_epi16(px(rows[2]), kk));
            a3 = _mm_add_epi32(a3, _mm_madd_epi16(px(rows[3]), kk));
        }
        // Transpose-add: lane j of `sum` is the total of row j.
        const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
        const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
        __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, round), PRECISION_BITS);
        const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero));
        for (int j = 0; j < count; ++j) out[j][xx] = static_cast<std::uint8_t>(packed >> (8 * j));
    }
}

// One output row of the vertical pass, sixteen dots at a time, where the CPU has AVX2.
__attribute__((target("avx2"))) int vertical_row_avx2(const Image& in, const std::int16_t* k, int lo, int n,
                                                      std::uint8_t* o, int x0, int x1) {
    const __m256i round = _mm256_set1_epi32(ROUND);
    int x = x0;
    for (; x + 16 <= x1; x += 16) {
        __m256i lo8 = round, hi8 = round;
        for (int i = 0; i < n; i += 2) {
            const __m256i a =
                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.row(lo + i) + x)));
            const __m256i b =
                i + 1 < n
                    ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.row(lo + i + 1) + x)))
                    : _mm256_setzero_si256();
            const std::int16_t kb = i + 1 < n ? k[i + 1] : 0;
            const __m256i kk = _mm256_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(static_cast<std::uint16_t>(kb)) << 16) | static_cast<std::uint16_t>(k[i])));
            lo8 = _mm256_add_epi32(lo8, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), kk));
            hi8 = _mm256_add_epi32(hi8, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), kk));
        }
        lo8 = _mm256_srai_epi32(lo8, PRECISION_BITS);
        hi8 = _mm256_srai_epi32(hi8, PRECISION_BITS);
        // Both unpacks and packs work within 128-bit lanes, so the dots come back in order.
        const __m256i w16v = _mm256_packs_epi32(lo8, hi8);
        const __m256i b8 = _mm256_packus_epi16(w16v, _mm256_setzero_si256());
        const __m256i ordered = _mm256_permute4x64_epi64(b8, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(ordered));
    }
    return x;
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");

// Dots from `from` of one vertical-pass row, eight at a time while eight
// remain before x1; returns where it stopped.
int vertical_row_sse2(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* o, int from, int x1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(ROUND);
    int x = from;
    for (; x + 8 <= x1; x += 8) {
        __m128i lo4 = round, hi4 = round;
        for (int i = 0; i < n; i += 2) {
            const __m128i a =
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.row(lo + i) + x)), zero);
            const __m128i b =
                i + 1 < n
                    ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.row(lo + i + 1) + x)), zero)
                    : zero;
            const std::int16_t kb = i + 1 < n ? k[i + 1] : 0;
            const __m128i kk = _mm_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(static_cast<std::uint16_t>(kb)) << 16) | static_cast<std::uint16_t>(k[i])));
            lo4 = _mm_add_epi32(lo4, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), kk));
            hi4 = _mm_add_epi32(hi4, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), kk));
        }
        lo4 = _mm_srai_epi32(lo4, PRECISION_BITS);
        hi4 = _mm_srai_epi32(hi4, PRECISION_BITS);
        const __m128i px = _mm_packus_epi16(_mm_packs_epi32(lo4, hi4), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), px);
    }
    return x;
}

// Reverses the bits of a byte: movemask gives the leftmost dot in bit 0, the printer wants it in bit 7.
struct BitReverse {
    std::uint8_t t[256];
    BitReverse() {
        for (int v = 0; v < 256; ++v) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (v & (1 << b)) r |= 0x80 >> b;
            t[v] = static_cast<std::uint8_t>(r);
        }
    }
};

// Sixteen dots at a time; returns the bytes done.
int pack_row_sse2(const std::uint8_t* p, int w, int threshold, std::uint8_t* d) {
    static const BitReverse rev;
    const int full16 = w / 16;
    if (threshold < 0) {
        std::memset(d, 0, static_cast<std::size_t>(full16) * 2);
        return full16 * 2;
    }
    // v <= t  <=>  min(v, t) == v, on unsigned bytes.
    const __m128i t = _mm_set1_epi8(static_cast<char>(std::min(threshold, 255)));
    for (int i = 0; i < full16; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, t), v));
        d[2 * i] = rev.t[m & 0xFF];
        d[2 * i + 1] = rev.t[(m >> 8) & 0xFF];
    }
    return full16 * 2;
}

}  // namespace
#endif

// ---- the road taken ----

const char* kernel_road() { return TESSAL_X86_KERNELS ? "x86" : "scalar"; }

void rgb_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width) {
#if TESSAL_X86_KERNELS
    const int x = HAS_SSSE3 ? rgb_row_to_l_ssse3(in, out, width) : 0;
    scalar::rgb_row_to_l(in + 3 * x, out + x, width - x);
#else
    scalar::rgb_row_to_l(in, out, width);
#endif
}

void rgba_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width) {
#if TESSAL_X86_KERNELS
    rgba_row_to_l_sse2(in, out, width);
#else
    scalar::rgba_row_to_l(in, out, width);
#endif
}

bool unfilter_row(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp) {
#if TESSAL_X86_KERNELS
    if ((bpp == 3 || bpp == 4) && (type == 3 || type == 4)) {
        if (bpp == 3) unfilter_px<3>(type, cur, up, n);
        else unfilter_px<4>(type, cur, up, n);
        return true;
    }
#endif
    return scalar::unfilter_row(type, cur, up, n, bpp);
}

void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int x0, int x1,
                     std::uint8_t* const out[4]) {
#if TESSAL_X86_KERNELS
    resample_rows_h_sse2(rows, count, c, x0, x1, out);
#else
    scalar::resample_rows_h(rows, count, c, x0, x1, out);
#endif
}

void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int out_w,
                     std::uint8_t* const out[4]) {
    resample_rows_h(rows, count, c, 0, out_w, out);
}

void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out, int x0, int x1) {
#if TESSAL_X86_KERNELS
    const int wide = HAS_AVX2 ? vertical_row_avx2(in, k, lo, n, out, x0, x1) : x0;
    vertical_dots(in, k, lo, n, out, vertical_row_sse2(in, k, lo, n, out, wide, x1), x1);
#else
    scalar::resample_row_v(in, k, lo, n, out, x0, x1);
#endif
}

void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out) {
    resample_row_v(in, k, lo, n, out, 0, in.width);
}

void pack_row(const std::uint8_t* dots, int width, int threshold, std::uint8_t* out) {
#if TESSAL_X86_KERNELS
    pack_bytes(dots, width, threshold, out, pack_row_sse2(dots, width, threshold, out));
#else
    scalar::pack_row(dots, width, threshold, out);
#endif
}

}  // namespace tessal::services::printing::dotimage::internal
