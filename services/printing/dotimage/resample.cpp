// Lanczos resampling and fitting a picture to the paper width.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"
#include "services/printing/dotimage/kernels.hpp"

namespace tessal::services::printing::dotimage::internal {

namespace text = tessal::core::text;

namespace {

// ---- Lanczos resampling ----

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

Coeffs precompute(int in_size, int out_size) {
    Coeffs c;
    const double scale = static_cast<double>(in_size) / out_size;
    const double filterscale = std::max(scale, 1.0);
    const double support = 3.0 * filterscale;
    const int taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    c.ksize = (taps + 7) / 8 * 8;
    c.lo.resize(out_size);
    c.n.resize(out_size);
    c.k.assign(static_cast<std::size_t>(out_size) * c.ksize, 0);
    c.sum.assign(out_size, 0);
    std::vector<double> w(taps);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = (xx + 0.5) * scale;
        const double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            w[x] = lanczos3((x + xmin - center + 0.5) * ss);
            ww += w[x];
        }
        for (int x = 0; x < xmax; ++x) {
            double v = ww != 0.0 ? w[x] / ww : w[x];
            auto q = static_cast<std::int16_t>(v * (1 << PRECISION_BITS) + (v < 0 ? -0.5 : 0.5));
            c.k[static_cast<std::size_t>(xx) * c.ksize + x] = q;
            c.sum[xx] += q;
        }
        c.lo[xx] = xmin;
        c.n[xx] = xmax;
    }
    return c;
}

// The taps depend only on the two sizes, and a station prints the same
// receipt size over and over: the last few sets made are kept.
constexpr std::size_t CACHED_COEFFS = 4;
constexpr std::size_t MAX_CACHED_TAPS = 2u << 20;

std::shared_ptr<const Coeffs> coeffs_for(int in_size, int out_size) {
    struct Entry {
        int in = 0, out = 0;
        std::shared_ptr<const Coeffs> c;
    };
    struct Cache {
        std::mutex mu;
        std::vector<Entry> entries;  // the most recently used first
        std::shared_ptr<const Coeffs> find(int in, int out) {
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i].in == in && entries[i].out == out) {
                    std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                                entries.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                    return entries.front().c;
                }
            return nullptr;
        }
    };
    // Never destroyed, as the pools (see Pool).
    static auto& cache = *new Cache;
    {
        std::lock_guard lock(cache.mu);
        if (auto c = cache.find(in_size, out_size)) return c;
    }
    auto c = std::make_shared<const Coeffs>(precompute(in_size, out_size));
    if (c->k.size() > MAX_CACHED_TAPS) return c;
    std::lock_guard lock(cache.mu);
    if (auto made = cache.find(in_size, out_size)) return made;  // by another thread meanwhile
    if (cache.entries.size() == CACHED_COEFFS) cache.entries.pop_back();
    cache.entries.insert(cache.entries.begin(), Entry{in_size, out_size, c});
    return c;
}

// Rows that equal the row before them share its run number; runs let both
// passes skip work on the blank stretches receipts are made of.
std::vector<int> row_runs(const Image& img) {
    std::vector<int> run(img.height);
    for (int y = 0; y < img.height; ++y)
        run[y] = (y > 0 && std::memcmp(img.row(y), img.row(y - 1), static_cast<std::size_t>(img.width)) == 0)
                     ? run[y - 1]
                     : y;
    return run;
}

void resample_h(const Image& in, int out_w, Image& out) {
    const auto taps = coeffs_for(in.width, out_w);
    const Coeffs& c = *taps;
    reshape(out, out_w, in.height);
    // Rows equal to the row before them are copied afterwards; the others are
    // resampled four at a time, sharing each load of the taps.
    std::vector<int> todo;
    for (int y = 0; y < in.height; ++y)
        if (y == 0 || std::memcmp(in.row(y), in.row(y - 1), static_cast<std::size_t>(in.width)) != 0) todo.push_back(y);
    // Padded copies of the rows, so eight-byte loads never run past their end.
    const std::size_t stride = static_cast<std::size_t>(in.width) + c.ksize + 16;
    std::vector<std::uint8_t> padded(stride * 4, 0);
    const std::uint8_t* const rows[4] = {padded.data(), padded.data() + stride, padded.data() + 2 * stride,
                                         padded.data() + 3 * stride};
    for (std::size_t g = 0; g < todo.size(); g += 4) {
        const int count = static_cast<int>(std::min<std::size_t>(4, todo.size() - g));
        std::uint8_t* dst[4] = {};
        for (int j = 0; j < 4; ++j) {
            const int y = todo[g + std::min(j, count - 1)];
            std::memcpy(padded.data() + stride * j, in.row(y), static_cast<std::size_t>(in.width));
            dst[j] = out.row(y);
        }
        resample_rows_h(rows, count, c, out_w, dst);
    }
    for (int y = 1; y < in.height; ++y)
        if (std::memcmp(in.row(y), in.row(y - 1), static_cast<std::size_t>(in.width)) == 0)
            std::memcpy(out.row(y), out.row(y - 1), static_cast<std::size_t>(out_w));
}

void resample_v(const Image& in, int out_h, Image& out) {
    const auto taps = coeffs_for(in.height, out_h);
    const Coeffs& c = *taps;
    std::vector<int> run = row_runs(in);
    reshape(out, in.width, out_h);
    const int w = in.width;
    for (int yy = 0; yy < out_h; ++yy) {
        const int lo = c.lo[yy], n = c.n[yy];
        std::uint8_t* o = out.row(yy);
        if (n > 0 && run[lo] == run[lo + n - 1]) {
            // Every tap reads the same row: the sum of the taps does the work.
            const std::int32_t s = c.sum[yy];
            const std::uint8_t* r = in.row(lo);
            for (int x = 0; x < w; ++x) o[x] = clip8(ROUND + s * r[x]);
            continue;
        }
        resample_row_v(in, &c.k[static_cast<std::size_t>(yy) * c.ksize], lo, n, o);
    }
}

}  // namespace

// ---- fitting to the paper ----

// The rows of a w x h picture once fitted to the paper, as fit_into makes it.
long long fitted_rows(int w, int h, int paper_dots, const std::string& mode) {
    if (w <= 0 || w == paper_dots || (mode == FIT_CENTER && w < paper_dots)) return h;
    const double rows = std::floor(h * (static_cast<double>(paper_dots) / w));
    return rows >= static_cast<double>(MAX_FITTED_ROWS) ? MAX_FITTED_ROWS + 1
                                                        : std::max(1LL, static_cast<long long>(rows));
}

void check_fitted_rows(long long rows) {
    if (rows > MAX_FITTED_ROWS)
        invalid(text::fmt(_("The picture is too tall to print: more than %s rows once fitted to the paper"),
                          MAX_FITTED_ROWS));
}

namespace {

Pool<Image>& between_pool() {
    static auto& pool = *new Pool<Image>(2);
    return pool;
}

}  // namespace

void warm_resize(int width, int height) {
    auto between = between_pool().lease();
    reshape(*between, width, height);
}

// Lanczos into `out`; the picture between the two directions is a kept buffer.
void resize_into(const Image& img, int width, int height, Image& out) {
    if (width <= 0 || height <= 0) invalid(_("height and width must be > 0"));
    Image holder;
    const Image& l = l_view(img, holder);
    if (width != l.width && height != l.height) {
        auto between = between_pool().lease();
        resample_h(l, width, *between);
        resample_v(*between, height, out);
    } else if (width != l.width) {
        resample_h(l, width, out);
    } else if (height != l.height) {
        resample_v(l, height, out);
    } else {
        out = l;
    }
}

// The picture fitted to the paper in `out`; false when it already fits as it is.
bool fit_into(const Image& img, int paper_dots, const std::string& fit_mode, Image& out) {
    const int w = img.width, h = img.height;
    if (w <= 0) return false;
    const std::string mode = resolve_fit_mode(fit_mode);
    check_fitted_rows(fitted_rows(w, h, paper_dots, mode));
    if (w == paper_dots) return false;
    if (mode == FIT_CENTER && w < paper_dots) {
        Image holder;
        const Image& l = l_view(img, holder);
        out.mode = Mode::l;
        out.width = paper_dots;
        out.height = h;
        resize_for_write(out.pixels, static_cast<std::size_t>(paper_dots) * h);
        std::fill(out.pixels.begin(), out.pixels.end(), std::uint8_t{255});
        const int x0 = (paper_dots - w) / 2;
        for (int y = 0; y < h; ++y) std::memcpy(out.row(y) + x0, l.row(y), static_cast<std::size_t>(w));
        return true;
    }
    resize_into(img, paper_dots, static_cast<int>(fitted_rows(w, h, paper_dots, mode)), out);
    return true;
}

}  // namespace tessal::services::printing::dotimage::internal

namespace tessal::services::printing::dotimage {

Image resize_lanczos(const Image& img, int width, int height) {
    Image out;
    internal::resize_into(img, width, height, out);
    return out;
}

Image fit_image_to_paper(const Image& img, int paper_dots, const std::string& fit_mode) {
    Image out;
    if (!internal::fit_into(img, paper_dots, fit_mode, out)) return img;
    return out;
}

}  // namespace tessal::services::printing::dotimage
