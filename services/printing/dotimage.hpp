#pragma once
// Images to ESC/POS raster jobs: decoding, greyscale on white, fitting to the
// paper width, density, GS v 0 encoding, and the rework of raster jobs that
// the web page composed itself. Also the owner of the fit-mode and density values.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::printing::dotimage {

using Bytes = std::vector<std::uint8_t>;

// ---- tuning values ----
inline const std::string FIT_FILL = "fill";
inline const std::string FIT_CENTER = "center";
inline const std::string DEFAULT_FIT_MODE = FIT_CENTER;
inline constexpr int DENSITY_MIN = 0;
inline constexpr int DENSITY_MAX = 200;
inline constexpr int DENSITY_STEP = 20;
inline constexpr int DEFAULT_DENSITY = 100;
inline constexpr int DENSITY_DIVISIONS = (DENSITY_MAX - DENSITY_MIN) / DENSITY_STEP;
inline constexpr int DENSITY_LIGHT = 60;
inline constexpr int DENSITY_MEDIUM = DEFAULT_DENSITY;
inline constexpr int DENSITY_DARK = 140;

// "fill" or "center" from a stored setting or job value (null, text or number).
std::string resolve_fit_mode(const nlohmann::json& raw);
// A density 0..200 in steps of 20. Throws tessal::Error (invalid) for inf/nan texts.
int resolve_density(const nlohmann::json& raw);
// The binarisation threshold 100..180 of a raw density.
int density_threshold(const nlohmann::json& density);

// ---- images ----
enum class Mode { one, l, la, rgb, rgba };

// An image in memory, rows top to bottom. Mode one holds one byte per pixel, 0 or non-zero.
struct Image {
    Mode mode = Mode::l;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    static Image blank(int width, int height, std::uint8_t value = 255);
    int channels() const { return mode == Mode::la ? 2 : mode == Mode::rgb ? 3 : mode == Mode::rgba ? 4 : 1; }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * channels(); }
    const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * channels(); }
    bool operator==(const Image&) const = default;
};

// PNG, JPEG or GIF bytes to an image (8-bit; palettes expanded). Refuses
// headers whose size is absurd before decoding anything.
Image decode_image(std::span<const std::uint8_t> bytes);
// The same for a one-off decode outside the print road (an icon at start): its
// working buffers are given back, not kept for the next job.
Image decode_image_once(std::span<const std::uint8_t> bytes);
// The same straight to 8-bit grey on white, row by row (what png_to_escpos decodes with).
Image decode_image_l(std::span<const std::uint8_t> bytes);
// The working buffers a long receipt grows are kept for the next job from
// now on, until release_large_scratch (a program that calls it when quiet);
// by default they go after each job.
void keep_large_scratch();
// Gives back the working buffers that long receipts grew, kept meanwhile for
// the next job; what a usual receipt needs stays. For a quiet moment.
void release_large_scratch();
// An 8-bit greyscale PNG file of an L image.
Bytes encode_png(const Image& img);

// The 8-bit greyscale form of any image, transparency flattened onto white.
Image as_l_on_white(const Image& img);
Image fit_image_to_paper(const Image& img, int paper_dots, const std::string& fit_mode);
Image apply_density_binary(const Image& img, const nlohmann::json& density);
// Separable Lanczos (a = 3) resampling of an L image.
Image resize_lanczos(const Image& img, int width, int height);

struct LToEscposOptions {
    int threshold = 140;
    bool cut = true;
    int feed_lines_before_cut = 6;
    bool init = true;
};
// One GS v 0 block per 65 535 rows (a taller image is sent in several bands).
Bytes l_to_escpos(const Image& img, const LToEscposOptions& options = {});

struct PngToEscposOptions {
    int max_width = 576;
    int threshold = 180;
    bool cut = true;
    int feed_lines_before_cut = 6;
    std::optional<int> feed_units_before_cut = std::nullopt;
    bool partial_cut = true;  // accepted; every cut is a full cut
    std::string fit_mode = FIT_FILL;
    bool init = true;
};
Bytes png_to_escpos(std::span<const std::uint8_t> image_bytes, const PngToEscposOptions& options = {});

// ---- web-made raster jobs ----
std::optional<int> gsv0_width_dots(std::span<const std::uint8_t> data);
std::optional<Image> gsv0_to_image(std::span<const std::uint8_t> data);
std::optional<Bytes> gsv0_to_png(std::span<const std::uint8_t> data);

struct PrepareEscposJobOptions {
    int paper_dots = 0;  // required
    std::string fit_mode = DEFAULT_FIT_MODE;
    nlohmann::json density = DEFAULT_DENSITY;
    int feed_lines_before_cut = 6;
};
// The job re-rendered for the paper: every raster band is fitted and darkened
// or lightened, every other command is kept. None when the job has no readable
// raster block or already fits (same width, "fill", neutral density).
std::optional<Bytes> prepare_escpos_job(std::span<const std::uint8_t> data, const PrepareEscposJobOptions& options);
std::optional<Bytes> fit_escpos_to_paper(std::span<const std::uint8_t> data, int paper_dots,
                                         int feed_lines_before_cut = 6);
// Makes the first web job after a start cost what the next ones do: runs a
// small one through every step and makes the buffers a job up to paper_dots x
// rows borrows (kept, as that job would keep them: about 3 x paper_dots x rows
// bytes). For a thread of its own at start.
void warm_up(int paper_dots = 576, int rows = 2000);

namespace detail {

struct Gsv0Block {
    std::size_t offset = 0;  // of the 1D 76 30 marker
    std::size_t end = 0;     // one past the raster data
    int row_bytes = 0;
    int height = 0;
};
// The first marker's block, as the web page's job is read: none when it is malformed.
std::optional<Gsv0Block> parse_gsv0(std::span<const std::uint8_t> data, std::size_t from = 0);

}  // namespace detail

// The job with the given feed before a final full cut 1D 56 00 (unchanged without one).
Bytes feed_before_cut(std::span<const std::uint8_t> job, int lines);
// The darkest (min) or lightest (max) of each pixel's 3×3 neighbourhood, in grey.
Image min_filter3(const Image& img);
Image max_filter3(const Image& img);

}  // namespace tessal::services::printing::dotimage
