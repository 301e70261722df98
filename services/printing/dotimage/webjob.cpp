// Raster jobs the web page composed itself: read, fitted to the paper and darkened or lightened.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "services/printing/dotimage/internal.hpp"

namespace tessal::services::printing::dotimage {

namespace {

std::optional<detail::Gsv0Block> block_at(std::span<const std::uint8_t> data, std::size_t idx) {
    if (idx + 8 > data.size()) return std::nullopt;
    detail::Gsv0Block b;
    b.offset = idx;
    b.row_bytes = data[idx + 4] + 256 * data[idx + 5];
    b.height = data[idx + 6] + 256 * data[idx + 7];
    if (b.row_bytes <= 0 || b.height <= 0) return std::nullopt;
    std::size_t need = static_cast<std::size_t>(b.row_bytes) * b.height;
    if (idx + 8 + need > data.size()) return std::nullopt;
    b.end = idx + 8 + need;
    return b;
}

std::size_t find_marker(std::span<const std::uint8_t> data, std::size_t from) {
    for (std::size_t i = from; i + 3 <= data.size(); ++i)
        if (data[i] == 0x1D && data[i + 1] == 0x76 && data[i + 2] == 0x30) return i;
    return std::string::npos;
}

// Stacks blocks of one run (same width, back to back) into a 0/255 picture in `img`.
void picture_into(std::span<const std::uint8_t> data, const std::vector<detail::Gsv0Block>& run, Image& img) {
    // The eight dots of each raster byte, leftmost first: set bits black.
    static const auto dots = [] {
        std::array<std::array<std::uint8_t, 8>, 256> t{};
        for (int v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit) t[v][bit] = (v & (0x80 >> bit)) ? 0 : 255;
        return t;
    }();
    int h = 0;
    for (const auto& b : run) h += b.height;
    const int row_bytes = run.front().row_bytes;
    internal::reshape(img, row_bytes * 8, h);
    std::uint8_t* o = img.pixels.data();
    for (const auto& b : run) {
        const std::uint8_t* src = data.data() + b.offset + 8;
        for (std::size_t i = 0; i < static_cast<std::size_t>(b.height) * row_bytes; ++i, o += 8)
            std::memcpy(o, dots[src[i]].data(), 8);
    }
}

// GS V in any form, or the older ESC i and ESC m: the page's job cuts by itself.
bool has_cut_command(std::span<const std::uint8_t> tail) {
    for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
        if (tail[i] == 0x1D && tail[i + 1] == 0x56) return true;
        if (tail[i] == 0x1B && (tail[i + 1] == 0x69 || tail[i + 1] == 0x6D)) return true;
    }
    return false;
}

// A raster command cut short between or after the pictures would swallow
// what follows it (the next picture, the feed and cut) as picture data:
// such a stub and the rest of its stretch are left out.
std::span<const std::uint8_t> without_raster_stub(std::span<const std::uint8_t> stretch) {
    for (std::size_t idx = find_marker(stretch, 0); idx != std::string::npos; idx = find_marker(stretch, idx + 1)) {
        if (block_at(stretch, idx)) continue;
        const bool header_cut = idx + 8 > stretch.size();
        const bool data_cut = !header_cut && stretch[idx + 4] + 256 * stretch[idx + 5] > 0 &&
                              stretch[idx + 6] + 256 * stretch[idx + 7] > 0;
        if (header_cut || data_cut) return stretch.first(idx);
    }
    return stretch;
}

// The pictures a rework is made in, kept from one job to the next (see
// internal::Pool), borrowed in one order so that each keeps its part.
struct ReworkBuffers {
    static internal::Pool<Image>& pool() {
        static auto& kept = *new internal::Pool<Image>(8);
        return kept;
    }
    internal::Pool<Image>::Lease picture{pool()}, work{pool()}, scaled{pool()}, fitted{pool()};
};

}  // namespace

namespace detail {

std::optional<Gsv0Block> parse_gsv0(std::span<const std::uint8_t> data, std::size_t from) {
    std::size_t idx = find_marker(data, from);
    if (idx == std::string::npos) return std::nullopt;
    return block_at(data, idx);
}

}  // namespace detail

// ---- web-made raster jobs ----

std::optional<int> gsv0_width_dots(std::span<const std::uint8_t> data) {
    auto b = detail::parse_gsv0(data);
    if (!b) return std::nullopt;
    return b->row_bytes * 8;
}

std::optional<Image> gsv0_to_image(std::span<const std::uint8_t> data) {
    auto b = detail::parse_gsv0(data);
    if (!b) return std::nullopt;
    Image img;
    picture_into(data, {*b}, img);
    return img;
}

std::optional<Bytes> gsv0_to_png(std::span<const std::uint8_t> data) {
    auto img = gsv0_to_image(data);
    if (!img) return std::nullopt;
    return encode_png(*img);
}

std::optional<Bytes> prepare_escpos_job(std::span<const std::uint8_t> data, const PrepareEscposJobOptions& o) {
    auto first = detail::parse_gsv0(data);
    if (!first) return std::nullopt;
    // Every readable block after the first; marker bytes that do not start one stay ordinary bytes.
    std::vector<detail::Gsv0Block> blocks{*first};
    for (std::size_t at = first->end;;) {
        std::size_t idx = find_marker(data, at);
        if (idx == std::string::npos) break;
        if (auto b = block_at(data, idx)) {
            blocks.push_back(*b);
            at = b->end;
        } else {
            at = idx + 1;
        }
    }
    const std::string mode = resolve_fit_mode(o.fit_mode);
    const int den = resolve_density(o.density);
    bool fits = mode == FIT_FILL && den == DEFAULT_DENSITY;
    for (const auto& b : blocks) fits = fits && b.row_bytes * 8 == o.paper_dots;
    if (fits) return std::nullopt;

    // Back-to-back blocks of one width are bands of one picture: rework them together.
    std::vector<std::vector<detail::Gsv0Block>> runs;
    for (const auto& b : blocks) {
        if (!runs.empty() && runs.back().back().end == b.offset && runs.back().back().row_bytes == b.row_bytes)
            runs.back().push_back(b);
        else runs.push_back({b});
    }
    // One scale for the whole job, set by its widest block, so a logo keeps
    // its size beside the receipt under it.
    int widest = 0;
    for (const auto& b : blocks) widest = std::max(widest, b.row_bytes * 8);
    const double scale = (mode == FIT_FILL || widest > o.paper_dots) ? static_cast<double>(o.paper_dots) / widest : 1.0;
    struct Size {
        int w = 0, h = 0;
    };
    std::vector<Size> sizes;          // what each run becomes; the widest runs are fitted as a single picture would be
    std::vector<long long> run_rows;  // the rows each run is printed in
    for (const auto& run : runs) {
        int h = 0;
        for (const auto& b : run) h += b.height;
        const int w = run.front().row_bytes * 8;
        Size size{w, h};
        long long r = h;
        if (w == widest) {
            r = internal::fitted_rows(w, h, o.paper_dots, mode);
        } else if (scale != 1.0) {
            // Clamped only to keep the arithmetic defined: past the bound the job is refused below.
            const double sh =
                std::clamp(std::floor(h * scale), 1.0, static_cast<double>(internal::MAX_FITTED_ROWS + 1));
            size = {std::max(1, static_cast<int>(w * scale)), static_cast<int>(sh)};
            r = size.h;
        }
        sizes.push_back(size);
        run_rows.push_back(r);
    }
    long long rows = 0;
    for (long long r : run_rows) rows += r;
    internal::check_fitted_rows(rows);
    // Room for the whole job at once: the commands around the pictures are
    // the page's, and every raster row is at most as wide as the paper or its own picture.
    std::size_t raster = 0;
    for (std::size_t i = 0; i < runs.size(); ++i)
        raster += static_cast<std::size_t>(run_rows[i]) *
                  ((static_cast<std::size_t>(std::max(o.paper_dots, sizes[i].w)) + 7) / 8);
    std::size_t room = data.size() + 8 + raster;
    for (long long r : run_rows) room += 8 * static_cast<std::size_t>(r);
    Bytes out;
    out.reserve(room);
    internal::populate(out.data(), raster);
    out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first->offset));
    ReworkBuffers buffers;
    Image &picture = *buffers.picture, &scaled = *buffers.scaled, &fitted_picture = *buffers.fitted;
    auto& work = buffers.work;
    std::size_t cursor = first->offset;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        auto gap = without_raster_stub(data.subspan(cursor, run.front().offset - cursor));
        out.insert(out.end(), gap.begin(), gap.end());
        // One picture stays one block; a banded picture keeps bands no taller than the page made them.
        int band_rows = run.size() == 1 ? internal::MAX_BAND_ROWS : 0;
        if (run.size() > 1)
            for (const auto& b : run) band_rows = std::max(band_rows, b.height);
        picture_into(data, run, picture);
        internal::apply_density_in_place(picture, den, *work);
        if (picture.width == widest) {
            // Packed as the rows come: the fitted picture is never held whole.
            internal::BandWriter bands(out, 127, band_rows);
            internal::fit_rows(picture, o.paper_dots, mode, fitted_picture, bands);
        } else {
            const Image* done = &picture;
            const Image* part = &picture;
            if (sizes[i].w != picture.width || sizes[i].h != picture.height) {
                internal::resize_into(picture, sizes[i].w, sizes[i].h, scaled);
                part = &scaled;
            }
            // Centred like the widest picture; under "fill" it keeps its scaled width.
            if (mode == FIT_CENTER && part->width < o.paper_dots) {
                if (internal::fit_into(*part, o.paper_dots, mode, fitted_picture)) done = &fitted_picture;
            } else {
                done = part;
            }
            internal::append_bands(out, *done, 127, band_rows);
        }
        cursor = run.back().end;
    }
    auto tail = without_raster_stub(data.subspan(cursor));
    out.insert(out.end(), tail.begin(), tail.end());
    if (has_cut_command(tail)) internal::set_feed_before_cut(out, o.feed_lines_before_cut);
    else internal::append_feed_cut(out, true, o.feed_lines_before_cut);
    return out;
}

void warm_up(int paper_dots, int rows) {
    // A small job first, through every step: the code and its tables.
    const Bytes small = {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 2, 0, 3, 0, 0xF0, 0x0F, 0x3C, 0xC3, 0xFF, 0x00};
    prepare_escpos_job(small, {.paper_dots = 24, .fit_mode = FIT_FILL, .density = 120});
    // Then the buffers, at their full size.
    {
        ReworkBuffers buffers;
        internal::reshape(*buffers.picture, paper_dots, rows);
    }
    internal::warm_resize(paper_dots, rows);
}

std::optional<Bytes> fit_escpos_to_paper(std::span<const std::uint8_t> data, int paper_dots,
                                         int feed_lines_before_cut) {
    return prepare_escpos_job(data, {.paper_dots = paper_dots,
                                     .fit_mode = FIT_FILL,
                                     .density = DENSITY_MEDIUM,
                                     .feed_lines_before_cut = feed_lines_before_cut});
}

}  // namespace tessal::services::printing::dotimage
