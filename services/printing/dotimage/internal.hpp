#pragma once
// What the image pipeline's source files share: the size limits, the grey
// formula, the thread's reusable buffers and the steps one concern hands to
// another (decoding, fitting, band encoding).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "services/printing/dotimage.hpp"

namespace tessal::services::printing::dotimage::internal {

// Larger than any receipt or photo the station prints; refuses decompression bombs.
inline constexpr std::uint64_t MAX_PIXELS = 80'000'000;
inline constexpr int MAX_SIDE = 1 << 20;
inline constexpr int MAX_BAND_ROWS = 65535;
// Taller than any receipt: a picture that would come out taller is refused
// before a single row of it is made.
inline constexpr long long MAX_FITTED_ROWS = 65535LL * 4;

[[noreturn]] inline void invalid(const std::string& message) { throw Error(message, ErrorKind::invalid); }

// Refuses a width or height of zero and any size past the limits above.
void check_size(std::uint64_t w, std::uint64_t h);

inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

inline int over_white(int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; }

inline Mode mode_of_channels(int c) { return c == 1 ? Mode::l : c == 2 ? Mode::la : c == 3 ? Mode::rgb : Mode::rgba; }

// One row of 8-bit pixels with `channels` channels to grey on white.
void row_to_l(const std::uint8_t* in, std::uint8_t* out, int width, int channels);

// Sets the size of an L image whose every pixel is about to be written; its buffer is reused.
inline void reshape(Image& img, int width, int height) {
    img.mode = Mode::l;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<std::size_t>(width) * height);
}

// The density pass of apply_density_binary on an L picture, in place; `work`
// is its buffer between the two directions.
void apply_density_in_place(Image& l, int density, Image& work);

// ---- buffers a thread keeps from one job to the next ----
// Repeated prints reuse their pages; one that grew past the cap is given back after the job.
inline constexpr std::size_t KEEP_SCRATCH = 24u << 20;

struct Scratch {
    std::vector<std::uint8_t> bytes;
    std::uint8_t* room(std::size_t n) {
        if (bytes.size() < n) bytes.resize(n);
        return bytes.data();
    }
};

// Gives oversized scratch back when the job ends, however it ends.
struct ScratchTrim {
    std::vector<std::vector<std::uint8_t>*> held;
    ~ScratchTrim() {
        for (auto* v : held)
            if (v->capacity() > KEEP_SCRATCH) std::vector<std::uint8_t>().swap(*v);
    }
};

// ---- decoders ----
// PNG into `out` (its buffer reused), straight to grey on white when to_l.
void decode_png_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out);
Image decode_jpeg(std::span<const std::uint8_t> bytes, bool to_l);
// The first frame on its screen, as RGBA.
Image decode_gif(std::span<const std::uint8_t> bytes);

// ---- fitting ----
// The L form of an image without copying one that already is L.
const Image& l_view(const Image& img, Image& holder);
// The rows of a w x h picture once fitted to the paper, as fit_into makes it.
long long fitted_rows(int w, int h, int paper_dots, const std::string& mode);
void check_fitted_rows(long long rows);
// Lanczos into `out`; the pass between the two directions reuses this thread's buffer.
void resize_into(const Image& img, int width, int height, Image& out);
// The picture fitted to the paper in `out`; false when it already fits as it is.
bool fit_into(const Image& img, int paper_dots, const std::string& fit_mode, Image& out);

// ---- raster encoding ----
// GS v 0 blocks of at most band_rows rows each (dots at or below the threshold print).
void append_bands(Bytes& out, const Image& l, int threshold, int band_rows);
// A full cut after the feed, or two line feeds without a cut.
void append_feed_cut(Bytes& out, bool cut, int feed_lines);
// feed_before_cut on the job itself.
void set_feed_before_cut(Bytes& job, int lines);

}  // namespace tessal::services::printing::dotimage::internal
