#pragma once
// The loops that touch every dot of a job. Each has a portable form that is
// always compiled; on x86 a vector form that makes the same bytes is used
// instead where the CPU has it, unless TESSAL_SCALAR_KERNELS is defined.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "services/printing/dotimage.hpp"

namespace tessal::services::printing::dotimage::internal {

// 14-bit taps: sums of 16-bit products fit 32-bit lanes.
inline constexpr int PRECISION_BITS = 14;
inline constexpr std::int32_t ROUND = 1 << (PRECISION_BITS - 1);

inline std::uint8_t clip8(std::int32_t v) {
    v >>= PRECISION_BITS;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Resampling taps for one direction.
struct Coeffs {
    int ksize = 0;                // taps per output index, padded to a multiple of 8
    std::vector<int> lo, n;       // first input index and tap count per output index
    std::vector<std::int16_t> k;  // ksize taps per output index, zero past n
    std::vector<std::int32_t> sum;
};

// "x86" or "scalar": the kernels this program runs.
const char* kernel_road();

// RGB dots to grey by the luma formula.
void rgb_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width);
// RGBA dots to grey on white: opaque ones by the luma formula, clear ones white.
void rgba_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width);
// Undoes one PNG row's filter in place (n bytes, bpp bytes per pixel); false
// for a filter type PNG does not have.
bool unfilter_row(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp);
// The horizontal pass over four rows at once: rows[j] holds a row followed by
// at least c.ksize + 16 readable bytes; out[j] gets out_w dots for j < count.
void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int out_w,
                     std::uint8_t* const out[4]);
// The same for output dots [x0, x1) only.
void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int x0, int x1,
                     std::uint8_t* const out[4]);
// One output row of the vertical pass: the n rows from `lo` of `in` under the taps k.
void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out);
// The same for output dots [x0, x1) only.
void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out, int x0, int x1);
// One raster row: bit 7 of out[0] is dot 0, set where the dot is at or below the threshold.
void pack_row(const std::uint8_t* dots, int width, int threshold, std::uint8_t* out);

// The portable forms themselves, so that the two roads can be compared.
namespace scalar {
void rgb_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width);
void rgba_row_to_l(const std::uint8_t* in, std::uint8_t* out, int width);
bool unfilter_row(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp);
void resample_rows_h(const std::uint8_t* const rows[4], int count, const Coeffs& c, int x0, int x1,
                     std::uint8_t* const out[4]);
void resample_row_v(const Image& in, const std::int16_t* k, int lo, int n, std::uint8_t* out, int x0, int x1);
void pack_row(const std::uint8_t* dots, int width, int threshold, std::uint8_t* out);
}  // namespace scalar

}  // namespace tessal::services::printing::dotimage::internal
