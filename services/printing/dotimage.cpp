// The pipeline's entry points and the steps between the decoders, the
// resampler and the raster encoder (in services/printing/dotimage/).
#include "services/printing/dotimage.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"
#include "services/printing/dotimage/kernels.hpp"

namespace tessal::services::printing::dotimage {

namespace text = tessal::core::text;
using json = nlohmann::json;

namespace internal {

// Throws invalid for an empty or oversized picture. The sides are tested first, so the product is
// formed only from sides already within MAX_SIDE.
void check_size(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE || w * h > MAX_PIXELS)
        invalid(text::fmt(_("Image size %sx%s is not acceptable"), static_cast<unsigned long long>(w),
                          static_cast<unsigned long long>(h)));
}

// Asks Linux to bring in the pages of a fresh buffer in one call, sparing a page fault for each on
// first write. Elsewhere it does nothing.
void populate(void* at, std::size_t n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::size_t page = 4096;
    const auto p = reinterpret_cast<std::uintptr_t>(at);
    // Only whole pages inside the buffer: the start is rounded up and the end down. 0x3000 bytes
    // at 0x1100 give 0x2000 to 0x4000, and the partial pages at both ends are left to ordinary
    // faults.
    const std::uintptr_t from = (p + page - 1) & ~(page - 1), to = (p + n) & ~(page - 1);
    // Only a request: an older kernel refuses it, and the pages come one fault at a time.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)n;
#endif
}

// For buffers about to be overwritten: growing past the capacity drops the old contents, while a
// size that fits leaves old bytes in place. Callers must not count on either.
void resize_for_write(std::vector<std::uint8_t>& buf, std::size_t n) {
    if (n > buf.capacity()) {
        buf.clear();  // nothing to carry over into the larger buffer
        buf.reserve(n);
#if defined(__linux__)
        // Huge pages start at multiples of 2 MiB, so the range is narrowed to those. From 4 MiB
        // on, a buffer is certain to contain at least one whole huge page wherever it starts.
        constexpr std::size_t HUGE_PAGE = 2u << 20;
        const auto at = reinterpret_cast<std::uintptr_t>(buf.data());
        const std::uintptr_t from = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), to = (at + n) & ~(HUGE_PAGE - 1);
        // Only advice: where huge pages are off the buffer is in small pages as before.
        if (n >= 2 * HUGE_PAGE && to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
        // Comes after the huge page advice, because pages brought in before it would already be
        // small ones.
        populate(buf.data(), n);
    }
    // Stays within the reserved capacity, so the buffer does not move away from the memory just
    // prepared. Elements added here are set to zero.
    buf.resize(n);
}

namespace {

struct PoolList {
    std::mutex mu;
    std::vector<PoolBase*> pools;
};
// The list is made on first use, so it exists for a pool constructed during static initialization
// in whatever order the files come.
PoolList& pool_list() {
    static auto& list = *new PoolList;  // never destroyed, as the pools
    return list;
}

}  // namespace

// Enters the pool in the list that release_large_scratch walks. The plain pointer stays valid
// because pools are never destroyed.
PoolBase::PoolBase() {
    auto& list = pool_list();
    std::lock_guard lock(list.mu);
    list.pools.push_back(this);
}

// Turns one row into gray by its channel count: gray, gray with alpha, RGB, or else RGBA. in must
// hold width times channels bytes, out width bytes.
void row_to_l(const std::uint8_t* in, std::uint8_t* out, int width, int channels) {
    switch (channels) {
        case 1:
            std::memcpy(out, in, static_cast<std::size_t>(width));
            break;
        case 2:
            for (int x = 0; x < width; ++x) {
                int a = in[2 * x + 1];
                // An opaque dot keeps its gray value exactly; only the others are blended over
                // white.
                out[x] = a == 255 ? in[2 * x]
                                  : luma(over_white(in[2 * x], a), over_white(in[2 * x], a), over_white(in[2 * x], a));
            }
            break;
        case 3:
            rgb_row_to_l(in, out, width);
            break;
        default:
            rgba_row_to_l(in, out, width);
    }
}

// Avoids a copy when the picture is gray already. The result refers either to img or to holder, so
// both must outlive it, and holder is filled only in the second case.
const Image& l_view(const Image& img, Image& holder) {
    if (img.mode == Mode::l) return img;
    holder = as_l_on_white(img);
    return holder;
}

namespace {

// The darkest (Min) or lightest of each dot's 3x3 neighbourhood, edges
// repeated, in place: each row across into a ring of three in `work`, then
// down back into `img` a row behind, once the row under it is across too.
template <bool Min>
void rank3_in_place(Image& img, Image& work) {
    const int w = img.width, h = img.height;
    if (w <= 0 || h <= 0) return;
    reshape(work, w, 3);
    auto pick = [](std::uint8_t a, std::uint8_t b) { return Min ? std::min(a, b) : std::max(a, b); };
    auto across = [&](int y) {
        const std::uint8_t* r = img.row(y);
        // Row y lies in slot y % 3, so the ring holds the three rows that down needs and nothing
        // older.
        std::uint8_t* o = work.row(y % 3);
        // In a picture one dot wide, the dot is compared with itself.
        o[0] = pick(r[0], r[w > 1 ? 1 : 0]);
        for (int x = 1; x + 1 < w; ++x) o[x] = pick(pick(r[x - 1], r[x]), r[x + 1]);
        if (w > 1) o[w - 1] = pick(r[w - 2], r[w - 1]);
    };
    auto down = [&](int y) {
        // At the top and bottom the edge row stands in for the missing neighbour; with a single
        // row all three pointers are the same slot.
        const std::uint8_t* a = work.row((y > 0 ? y - 1 : 0) % 3);
        const std::uint8_t* b = work.row(y % 3);
        const std::uint8_t* c = work.row((y + 1 < h ? y + 1 : h - 1) % 3);
        std::uint8_t* o = img.row(y);
        for (int x = 0; x < w; ++x) o[x] = pick(pick(a[x], b[x]), c[x]);
    };
    across(0);
    for (int y = 0; y < h; ++y) {
        // Has to run before down(y), which needs the row below. At y = 3 it puts row 4 into slot 1
        // over row 1, last used by down(2). Writing row y back is harmless, since its original
        // values are already in the ring.
        if (y + 1 < h) across(y + 1);
        down(y);
    }
}

// Density steps from the neutral one: negative lightens.
int density_steps(int density) {
    // Rounds downwards: a value slightly below the default already counts as -1, while one
    // slightly above it still counts as 0.
    const int diff = density - DEFAULT_DENSITY;
    return diff >= 0 ? diff / DENSITY_STEP : -((-diff + DENSITY_STEP - 1) / DENSITY_STEP);
}

}  // namespace

// Thickens or thins the dark parts of a gray picture. At zero steps the picture keeps its gray
// tones; otherwise it comes out in pure black and white. work is scratch space whose contents are
// replaced.
void apply_density_in_place(Image& l, int density, Image& work) {
    const int delta = density_steps(density);
    if (delta == 0) return;
    // Made black and white first, so that the filters move the edges of solid shapes instead of
    // smearing gray tones.
    for (auto& p : l.pixels) p = p < 128 ? 0 : 255;
    // One or two steps give one pass, three or more give two.
    const int passes = std::max(1, std::min(2, (std::abs(delta) + 1) / 2));
    for (int i = 0; i < passes; ++i) {
        // Taking the darkest neighbour lets black grow by one dot on each side per pass; taking
        // the lightest wears it away.
        if (delta > 0) rank3_in_place<true>(l, work);
        else rank3_in_place<false>(l, work);
    }
}

}  // namespace internal

namespace {

enum class Format { png, jpeg, gif, unknown };

// Goes by the leading bytes alone, with the length checked before each comparison, so empty or
// very short input is unknown.
Format sniff(std::span<const std::uint8_t> b) {
    static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return Format::png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::jpeg;
    if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
        return Format::gif;
    return Format::unknown;
}

// Only the PNG decoder receives out and scratch; the JPEG and GIF branches replace out with a new
// picture. to_l asks for gray over white, which GIF gets in a second step after decoding.
void decode_any_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out,
                     internal::Scratch scratch = internal::Scratch::kept) {
    switch (sniff(bytes)) {
        case Format::png:
            return internal::decode_png_into(bytes, to_l, out, scratch);
        case Format::jpeg:
            out = internal::decode_jpeg(bytes, to_l);
            return;
        case Format::gif: {
            Image img = internal::decode_gif(bytes);
            out = to_l ? as_l_on_white(img) : std::move(img);
            return;
        }
        case Format::unknown:
            break;
    }
    internal::invalid(_("Cannot identify image data"));
}

Image decode_any(std::span<const std::uint8_t> bytes, bool to_l, internal::Scratch scratch) {
    Image out;
    decode_any_into(bytes, to_l, out, scratch);
    return out;
}

}  // namespace

// ---- tuning values ----

std::string resolve_fit_mode(const json& raw) {
    std::string s = text::is_set(raw) ? text::text_of(raw) : std::string();
    s = text::lower(text::trim(s));
    return (s == FIT_FILL || s == FIT_CENTER) ? s : DEFAULT_FIT_MODE;
}

// Accepts the three words or a number, which is rounded to a step and kept within the limits.
// Null, false, blank and text that is no number give the default, whereas infinity and NaN throw.
int resolve_density(const json& raw) {
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return DEFAULT_DENSITY;
    const std::string key = text::lower(text::trim(text::text_of(raw)));
    if (key.empty()) return DEFAULT_DENSITY;
    if (key == "light") return DENSITY_LIGHT;
    if (key == "medium") return DENSITY_MEDIUM;
    if (key == "dark") return DENSITY_DARK;
    // strtod would read "0x10" as 16; text holding an x or p takes the default instead.
    if (key.find_first_of("xp") != std::string::npos && key.find("inf") == std::string::npos) return DEFAULT_DENSITY;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(key.c_str(), &end);
    // The number must fill the whole text, so "80%" gives the default.
    if (end == key.c_str() || *end != '\0') return DEFAULT_DENSITY;
    // Reached by an overflowing number such as "1e999" as well as by the word itself.
    if (std::isinf(v)) internal::invalid(_("cannot convert float infinity to integer"));
    if (std::isnan(v)) internal::invalid(_("cannot convert float NaN to integer"));
    double snapped = std::nearbyint(v / DENSITY_STEP) * DENSITY_STEP;  // ties to even
    // Clamped while still a double, so a huge number cannot overflow the conversion to int.
    return static_cast<int>(std::clamp(snapped, static_cast<double>(DENSITY_MIN), static_cast<double>(DENSITY_MAX)));
}

int density_threshold(const json& density) {
    const int n = resolve_density(density);
    const int num = (n - DEFAULT_DENSITY) * 40;
    // Hundredths rounded downwards: a num of -40 gives -1, where plain division would give 0, and
    // +40 gives 0.
    const int q = num >= 0 ? num / 100 : -((-num + 99) / 100);
    return 140 + q;
}

// ---- images ----

Image Image::blank(int width, int height, std::uint8_t value) {
    Image img;
    img.mode = Mode::l;
    img.width = width;
    img.height = height;
    // Negative sides yield no pixels, and the product is formed in size_t so that it is not
    // limited to the range of int.
    img.pixels.assign(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0), value);
    return img;
}

namespace {
std::atomic<bool> keep_large{false};
}  // namespace

namespace internal {
// Relaxed order is enough, because the flag announces no other data.
bool large_scratch_kept() { return keep_large.load(std::memory_order_relaxed); }
}  // namespace internal

// One way only: nothing sets the flag back, and release_large_scratch leaves it as it is.
void keep_large_scratch() { keep_large = true; }

void release_large_scratch() {
    auto& list = internal::pool_list();
    // Held during the drop_large calls, so these must not construct a pool, whose constructor
    // takes the same lock.
    std::lock_guard lock(list.mu);
    for (auto* pool : list.pools) pool->drop_large();
}

Image decode_image(std::span<const std::uint8_t> bytes) { return decode_any(bytes, false, internal::Scratch::kept); }

Image decode_image_once(std::span<const std::uint8_t> bytes) {
    return decode_any(bytes, false, internal::Scratch::given_back);
}

Image decode_image_l(std::span<const std::uint8_t> bytes) { return decode_any(bytes, true, internal::Scratch::kept); }

Image as_l_on_white(const Image& img) {
    if (img.mode == Mode::l) return img;
    Image out = Image::blank(img.width, img.height);
    if (img.mode == Mode::one) {
        // In this mode any value other than zero is white.
        for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = img.pixels[i] ? 255 : 0;
        return out;
    }
    for (int y = 0; y < img.height; ++y) internal::row_to_l(img.row(y), out.row(y), img.width, img.channels());
    return out;
}

Image min_filter3(const Image& img) {
    Image l = as_l_on_white(img), work;
    internal::rank3_in_place<true>(l, work);
    return l;
}

Image max_filter3(const Image& img) {
    Image l = as_l_on_white(img), work;
    internal::rank3_in_place<false>(l, work);
    return l;
}

// At zero steps the picture comes back as it is, in its own mode; otherwise the result is a
// gray-mode picture holding only black and white. The input is not changed.
Image apply_density_binary(const Image& img, const json& density) {
    const int n = resolve_density(density);
    if (internal::density_steps(n) == 0) return img;
    Image l = as_l_on_white(img), work;
    internal::apply_density_in_place(l, n, work);
    return l;
}

Bytes png_to_escpos(std::span<const std::uint8_t> image_bytes, const PngToEscposOptions& o) {
    int feed = o.feed_lines_before_cut;
    if (o.feed_units_before_cut) {
        int u = *o.feed_units_before_cut;
        // Twelve units make a line, rounded down and then kept between 6 and 24: 100 units give 8
        // lines, while 30 give 2 and so become 6. The limits apply only here, not to
        // feed_lines_before_cut.
        int q = u >= 0 ? u / 12 : -((-u + 11) / 12);
        feed = std::max(6, std::min(24, q));
    }
    if (image_bytes.empty()) internal::invalid(_("Image is empty"));
    // Decoded and fitted in kept buffers (see internal::Pool).
    static auto& pool = *new internal::Pool<Image>(4);
    auto decoded = pool.lease(), fitted = pool.lease();
    // Decoded straight to gray over white, so transparent areas stay unprinted.
    decode_any_into(image_bytes, true, *decoded);
    core::trace::mark("raster.decoded");
    // The callback borrows both leased pictures by reference, so it must run before this function
    // returns.
    return internal::picture_job(
        {.threshold = o.threshold, .cut = o.cut, .feed_lines_before_cut = feed, .init = o.init},
        [&](internal::RowSink& bands) { internal::fit_rows(*decoded, o.max_width, o.fit_mode, *fitted, bands); });
}

}  // namespace tessal::services::printing::dotimage
