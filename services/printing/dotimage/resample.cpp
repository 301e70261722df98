// Lanczos resampling and fitting a picture to the paper width.
#include <algorithm>
#include <atomic>
#include <bit>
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

// ---- stretches of plain paper ----
// A receipt is mostly white. An output dot whose taps all read white comes
// out as the sum of its taps makes white: the very byte the full sum gives,
// so such dots are filled without reading their taps. Rows are marked in
// blocks of eight dots, a bit set where a block holds anything but white.

std::atomic<bool> paper_skipped{true};

constexpr int BLOCK = 8;
int ink_words(int width) { return ((width + BLOCK - 1) / BLOCK + 63) / 64; }

void mark_ink(const std::uint8_t* row, int width, std::uint64_t* ink) {
    const int words = ink_words(width);
    std::fill(ink, ink + words, 0);
    const int full = width / BLOCK;
    for (int b = 0; b < full; ++b) {
        std::uint64_t v;
        std::memcpy(&v, row + BLOCK * b, sizeof v);
        if (v != ~std::uint64_t{0}) ink[b / 64] |= std::uint64_t{1} << (b % 64);
    }
    for (int x = full * BLOCK; x < width; ++x)
        if (row[x] != 255) {
            ink[full / 64] |= std::uint64_t{1} << (full % 64);
            break;
        }
}

bool bit(const std::uint64_t* w, int b) { return (w[b / 64] >> (b % 64)) & 1; }

// The first block from `b` on, before `end`, whose bit is `value`; `end` if none.
int next_block(const std::uint64_t* w, int b, int end, bool value) {
    while (b < end) {
        std::uint64_t word = value ? w[b / 64] : ~w[b / 64];
        word &= ~std::uint64_t{0} << (b % 64);
        if (word) return std::min(end, b / 64 * 64 + std::countr_zero(word));
        b = (b / 64 + 1) * 64;
    }
    return end;
}

// What one pass learns of its picture for the next: rows that equal the row
// before them share its run number, and where each row has ink.
struct Marks {
    int words = 0;
    std::vector<int> run;
    std::vector<std::uint64_t> ink;
    std::uint64_t* ink_of(int y) { return ink.data() + static_cast<std::size_t>(y) * words; }
    const std::uint64_t* ink_of(int y) const { return ink.data() + static_cast<std::size_t>(y) * words; }
    void size_for(int width, int height) {
        words = ink_words(width);
        run.resize(static_cast<std::size_t>(height));
        ink.resize(static_cast<std::size_t>(height) * words);
    }
};
std::size_t held_bytes(const Marks& m) {
    return m.run.capacity() * sizeof(int) + m.ink.capacity() * sizeof(std::uint64_t);
}

Pool<Marks>& marks_pool() {
    static auto& pool = *new Pool<Marks>(2);
    return pool;
}

void marks_of(const Image& img, Marks& m) {
    m.size_for(img.width, img.height);
    for (int y = 0; y < img.height; ++y) {
        if (y > 0 && std::memcmp(img.row(y), img.row(y - 1), static_cast<std::size_t>(img.width)) == 0) {
            m.run[y] = m.run[y - 1];
            std::copy_n(m.ink_of(y - 1), m.words, m.ink_of(y));
        } else {
            m.run[y] = y;
            mark_ink(img.row(y), img.width, m.ink_of(y));
        }
    }
}

// The pass across, a stretch of rows at a time; the marks of its output go to `m`.
class AcrossPass {
public:
    AcrossPass(const Image& in, int out_w, Marks& m)
        : in_(in),
          out_w_(out_w),
          m_(m),
          taps_(coeffs_for(in.width, out_w)),
          skip_(paper_skipped.load(std::memory_order_relaxed)) {
        const Coeffs& c = *taps_;
        m.size_for(out_w, in.height);
        // Each block of eight output dots: the input blocks its taps read, and the dots white paper gives.
        out_blocks_ = (out_w + BLOCK - 1) / BLOCK;
        first_.resize(out_blocks_);
        last_.resize(out_blocks_);
        for (int ob = 0; ob < out_blocks_; ++ob) {
            const int x0 = ob * BLOCK, x1 = std::min(out_w, x0 + BLOCK);
            int end = c.lo[x0] + 1;
            for (int xx = x0; xx < x1; ++xx) end = std::max(end, c.lo[xx] + c.n[xx]);
            first_[ob] = c.lo[x0] / BLOCK;
            last_[ob] = (end - 1) / BLOCK;
        }
        white_.resize(static_cast<std::size_t>(out_w));
        for (int xx = 0; xx < out_w; ++xx) white_[xx] = clip8(ROUND + 255 * c.sum[xx]);
        // A row equal to the one before it comes out equal too: it is copied.
        for (int y = 0; y < in.height; ++y)
            m.run[y] = y > 0 && std::memcmp(in.row(y), in.row(y - 1), static_cast<std::size_t>(in.width)) == 0
                           ? m.run[y - 1]
                           : y;
        // Padded copies of the rows, so eight-byte loads never run past their end.
        stride_ = static_cast<std::size_t>(in.width) + c.ksize + 16;
        padded_.assign(stride_ * 4, 0);
        ink_.resize(ink_words(in.width));
        row_ink_.resize(ink_.size());
        inked_before_.resize((in.width + BLOCK - 1) / BLOCK + 1);
    }

    // Rows [from, to) into `out`, row y at out.row(y - base); the row before
    // `from` is there already when from > base.
    void rows(int from, int to, Image& out, int base) {
        const Coeffs& c = *taps_;
        todo_.clear();
        for (int y = from; y < to; ++y)
            if (m_.run[y] == y) todo_.push_back(y);
        // Four rows at a time, sharing each load of the taps.
        const std::uint8_t* const rows[4] = {padded_.data(), padded_.data() + stride_, padded_.data() + 2 * stride_,
                                             padded_.data() + 3 * stride_};
        for (std::size_t g = 0; g < todo_.size(); g += 4) {
            const int count = static_cast<int>(std::min<std::size_t>(4, todo_.size() - g));
            std::uint8_t* dst[4] = {};
            std::fill(ink_.begin(), ink_.end(), 0);
            for (int j = 0; j < 4; ++j) {
                const int y = todo_[g + std::min(j, count - 1)];
                std::memcpy(padded_.data() + stride_ * j, in_.row(y), static_cast<std::size_t>(in_.width));
                dst[j] = out.row(y - base);
                if (skip_ && j < count) {
                    mark_ink(in_.row(y), in_.width, row_ink_.data());
                    for (std::size_t i = 0; i < ink_.size(); ++i) ink_[i] |= row_ink_[i];
                }
            }
            if (!skip_) {
                resample_rows_h(rows, count, c, 0, out_w_, dst);
            } else {
                for (std::size_t b = 0; b + 1 < inked_before_.size(); ++b)
                    inked_before_[b + 1] = inked_before_[b] + (bit(ink_.data(), static_cast<int>(b)) ? 1 : 0);
                auto inked = [&](int ob) { return inked_before_[last_[ob] + 1] > inked_before_[first_[ob]]; };
                for (int ob = 0; ob < out_blocks_;) {
                    const bool has = inked(ob);
                    int next = ob + 1;
                    while (next < out_blocks_ && inked(next) == has) ++next;
                    const int x0 = ob * BLOCK, x1 = std::min(out_w_, next * BLOCK);
                    if (has) resample_rows_h(rows, count, c, x0, x1, dst);
                    else
                        for (int j = 0; j < count; ++j)
                            std::memcpy(dst[j] + x0, white_.data() + x0, static_cast<std::size_t>(x1 - x0));
                    ob = next;
                }
            }
            for (int j = 0; j < count; ++j) mark_ink(dst[j], out_w_, m_.ink_of(todo_[g + j]));
        }
        for (int y = std::max(from, 1); y < to; ++y)
            if (m_.run[y] != y) {
                std::memcpy(out.row(y - base), out.row(y - 1 - base), static_cast<std::size_t>(out_w_));
                std::copy_n(m_.ink_of(y - 1), m_.words, m_.ink_of(y));
            }
    }

private:
    const Image& in_;
    const int out_w_;
    Marks& m_;
    const std::shared_ptr<const Coeffs> taps_;
    const bool skip_;
    int out_blocks_ = 0;
    std::vector<int> first_, last_;
    std::vector<std::uint8_t> white_;
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> padded_;
    std::vector<std::uint64_t> ink_, row_ink_;
    std::vector<int> inked_before_;
    std::vector<int> todo_;
};

// The pass down, a row at a time, over a picture whose marks are `m`.
class DownPass {
public:
    DownPass(int in_h, int out_h, int width, const Marks& m)
        : m_(m),
          taps_(coeffs_for(in_h, out_h)),
          width_(width),
          blocks_((width + BLOCK - 1) / BLOCK),
          skip_(paper_skipped.load(std::memory_order_relaxed)),
          ink_(static_cast<std::size_t>(m.words)) {}

    const Coeffs& taps() const { return *taps_; }

    // Output row yy into o, from the rows of `in` counted from `base`.
    void row(int yy, const Image& in, int base, std::uint8_t* o) {
        const Coeffs& c = *taps_;
        const int lo = c.lo[yy], n = c.n[yy];
        const std::int32_t s = c.sum[yy];
        const std::uint8_t paper = clip8(ROUND + 255 * s);
        const std::int16_t* k = &c.k[static_cast<std::size_t>(yy) * c.ksize];
        if (n <= 0) {
            resample_row_v(in, k, lo - base, n, o);
            return;
        }
        if (m_.run[lo] == m_.run[lo + n - 1]) {
            // Every tap reads the same row: the sum of the taps does the work.
            const std::uint8_t* r = in.row(lo - base);
            if (skip_ && next_block(m_.ink_of(lo), 0, blocks_, true) == blocks_) std::memset(o, paper, width_);
            else
                for (int x = 0; x < width_; ++x) o[x] = clip8(ROUND + s * r[x]);
            return;
        }
        if (!skip_) {
            resample_row_v(in, k, lo - base, n, o);
            return;
        }
        std::fill(ink_.begin(), ink_.end(), 0);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t* r = m_.ink_of(lo + i);
            for (int j = 0; j < m_.words; ++j) ink_[j] |= r[j];
        }
        for (int b = 0; b < blocks_;) {
            const bool has = bit(ink_.data(), b);
            const int next = next_block(ink_.data(), b, blocks_, !has);
            const int x0 = b * BLOCK, x1 = std::min(width_, next * BLOCK);
            if (has) resample_row_v(in, k, lo - base, n, o, x0, x1);
            else std::memset(o + x0, paper, static_cast<std::size_t>(x1 - x0));
            b = next;
        }
    }

private:
    const Marks& m_;
    const std::shared_ptr<const Coeffs> taps_;
    const int width_, blocks_;
    const bool skip_;
    std::vector<std::uint64_t> ink_;
};

void resample_h(const Image& in, int out_w, Image& out, Marks& m) {
    AcrossPass across(in, out_w, m);
    reshape(out, out_w, in.height);
    across.rows(0, in.height, out, 0);
}

// `m` holds the marks of `in`.
void resample_v(const Image& in, int out_h, Image& out, const Marks& m) {
    DownPass down(in.height, out_h, in.width, m);
    reshape(out, in.width, out_h);
    for (int yy = 0; yy < out_h; ++yy) down.row(yy, in, 0, out.row(yy));
}

// Rows across made ahead of the pass down at a time.
constexpr int WINDOW_ROWS = 64;

// Both ways at once: the rows across are made a stretch at a time into
// `window`, which holds only the rows the pass down still reads, so that a
// long receipt is never held a second time between the two passes and each
// row is read again while the processor's cache still has it.
void resample_both(const Image& in, int width, int height, Image& window, RowSink& out, Marks& m) {
    AcrossPass across(in, width, m);
    DownPass down(in.height, height, width, m);
    const Coeffs& cv = down.taps();
    int taps = 1;
    for (int yy = 0; yy < height; ++yy) taps = std::max(taps, cv.n[yy]);
    // The rows one output row reads, the row before them, and a stretch.
    const int cap = taps + 1 + WINDOW_ROWS;
    reshape(window, width, std::min(cap, in.height));
    out.size(width, height);
    int base = 0, made = 0;  // window.row(r - base) holds across row r, for r in [base, made)
    for (int yy = 0; yy < height; ++yy) {
        const int lo = cv.lo[yy], hi = lo + cv.n[yy];
        while (made < hi) {
            if (made - base == window.height) {
                // Rows before `lo` are read no more; the row before the new ones is kept for copying.
                const int keep = std::max(base, std::min(lo, made - 1));
                std::memmove(window.row(0), window.row(keep - base),
                             static_cast<std::size_t>(made - keep) * static_cast<std::size_t>(width));
                base = keep;
            }
            const int to = std::min({in.height, std::max(hi, made + WINDOW_ROWS), base + window.height});
            across.rows(made, to, window, base);
            made = to;
        }
        down.row(yy, window, base, out.next_row());
        out.row_done();
    }
}

// Rows into an L picture of their size.
class ImageRows final : public RowSink {
public:
    explicit ImageRows(Image& out) : out_(out) {}
    void size(int width, int height) override {
        reshape(out_, width, height);
        y_ = 0;
    }
    void row(const std::uint8_t* dots) override { std::memcpy(next_row(), dots, static_cast<std::size_t>(out_.width)); }
    std::uint8_t* next_row() override { return out_.row(y_++); }
    void row_done() override {}

private:
    Image& out_;
    int y_ = 0;
};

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

Pool<Image>& window_pool() {
    static auto& pool = *new Pool<Image>(2);
    return pool;
}

}  // namespace

void set_paper_skipped(bool on) { paper_skipped = on; }

void warm_resize(int width, int height) {
    auto window = window_pool().lease();
    reshape(*window, width, 2 * WINDOW_ROWS);
    marks_pool().lease()->size_for(width, height);
}

// Lanczos into `out`; the rows between the two directions are a kept window.
void resize_into(const Image& img, int width, int height, Image& out) {
    if (width <= 0 || height <= 0) invalid(_("height and width must be > 0"));
    Image holder;
    const Image& l = l_view(img, holder);
    auto marks = marks_pool().lease();
    if (width != l.width && height != l.height) {
        auto window = window_pool().lease();
        ImageRows rows(out);
        resample_both(l, width, height, *window, rows, *marks);
    } else if (width != l.width) {
        resample_h(l, width, out, *marks);
    } else if (height != l.height) {
        marks_of(l, *marks);
        resample_v(l, height, out, *marks);
    } else {
        out = l;
    }
}

namespace {

// What fitting a w x h picture to the paper does: leave it, centre it on
// white to the paper's width, or resize it to the paper's width and `rows`.
struct FitPlan {
    enum How { keep, pad, resize } how;
    int rows;
};

FitPlan plan_fit(int w, int h, int paper_dots, const std::string& fit_mode) {
    if (w <= 0) return {FitPlan::keep, h};
    const std::string mode = resolve_fit_mode(fit_mode);
    const long long rows = fitted_rows(w, h, paper_dots, mode);
    check_fitted_rows(rows);
    if (w == paper_dots) return {FitPlan::keep, h};
    if (mode == FIT_CENTER && w < paper_dots) return {FitPlan::pad, h};
    return {FitPlan::resize, static_cast<int>(rows)};
}

bool fit_as(const Image& img, const FitPlan& plan, int paper_dots, Image& out) {
    switch (plan.how) {
        case FitPlan::keep:
            return false;
        case FitPlan::pad: {
            Image holder;
            const Image& l = l_view(img, holder);
            const int w = img.width, h = img.height;
            out.mode = Mode::l;
            out.width = paper_dots;
            out.height = h;
            resize_for_write(out.pixels, static_cast<std::size_t>(paper_dots) * h);
            std::fill(out.pixels.begin(), out.pixels.end(), std::uint8_t{255});
            const int x0 = (paper_dots - w) / 2;
            for (int y = 0; y < h; ++y) std::memcpy(out.row(y) + x0, l.row(y), static_cast<std::size_t>(w));
            return true;
        }
        case FitPlan::resize:
            resize_into(img, paper_dots, plan.rows, out);
            return true;
    }
    return false;
}

}  // namespace

// The picture fitted to the paper in `out`; false when it already fits as it is.
bool fit_into(const Image& img, int paper_dots, const std::string& fit_mode, Image& out) {
    return fit_as(img, plan_fit(img.width, img.height, paper_dots, fit_mode), paper_dots, out);
}

void fit_rows(const Image& img, int paper_dots, const std::string& fit_mode, Image& scratch, RowSink& sink) {
    const FitPlan plan = plan_fit(img.width, img.height, paper_dots, fit_mode);
    Image holder;
    // Resized both ways: the pass down hands each row over as it makes it.
    // Paper of no width goes to resize_into, which refuses it.
    if (plan.how == FitPlan::resize && paper_dots > 0 && plan.rows != img.height) {
        const Image& l = l_view(img, holder);
        auto window = window_pool().lease();
        auto marks = marks_pool().lease();
        resample_both(l, paper_dots, plan.rows, *window, sink, *marks);
        return;
    }
    put_rows(l_view(fit_as(img, plan, paper_dots, scratch) ? scratch : img, holder), sink);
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
