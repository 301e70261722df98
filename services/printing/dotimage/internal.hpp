#pragma once
// What the image pipeline's source files share: the size limits, the grey
// formula, the reusable buffers and the steps one concern hands to
// another (decoding, fitting, band encoding).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Maps the pages of a buffer about to be written in one call rather than a
// fault per page on the first touch (in a virtual machine tens of microseconds
// each: for a fresh picture more than the work on it).
void populate(void* at, std::size_t n);
// Sizes a buffer whose every byte is about to be written. One that has to grow
// is mapped in one call, and past a few MiB asks for huge pages where the
// system has them.
void resize_for_write(std::vector<std::uint8_t>& buf, std::size_t n);

// Sets the size of an L image whose every pixel is about to be written; its buffer is reused.
inline void reshape(Image& img, int width, int height) {
    img.mode = Mode::l;
    img.width = width;
    img.height = height;
    resize_for_write(img.pixels, static_cast<std::size_t>(width) * height);
}

// The density pass of apply_density_binary on an L picture, in place; `work`
// holds three rows between the two directions.
void apply_density_in_place(Image& l, int density, Image& work);

// ---- buffers kept from one job to the next ----
// Reused, a buffer's pages stay mapped: a station printing job after job does
// not fault fresh ones in for each (the C library hands a freed large block
// back to the kernel). One that grew past the cap, for a long receipt, is kept
// only until release_large_scratch: the station calls it once it is quiet.
inline constexpr std::size_t KEEP_SCRATCH = 24u << 20;

// Whether a program gives large buffers back itself (keep_large_scratch);
// otherwise they go after each job.
bool large_scratch_kept();

class PoolBase {
public:
    virtual void drop_large() = 0;

protected:
    PoolBase();  // listed for release_large_scratch; pools are never destroyed
    ~PoolBase() = default;
};

// The most image data a PNG is inflated into at once (a receipt of 4,000
// lines at 576 dots in colour is about 130 MiB).
inline constexpr std::size_t MAX_WHOLE_IMAGE_DATA = 256u << 20;

inline std::size_t held_bytes(const std::vector<std::uint8_t>& v) { return v.capacity(); }
inline std::size_t held_bytes(const Image& img) { return img.pixels.capacity(); }

// Buffers of one kind that jobs borrow and give back when they end, however
// they end; a few are kept for the next jobs. Shared by the threads rather
// than one set each: the MinGW runtime frees a thread's thread_local objects
// before their destructors run, and a burst of bridge threads would each keep
// a set. Declare one per call site, never destroyed (a detached thread may
// still print while the program exits), keeping twice what one job borrows:
//     static auto& pool = *new Pool<Image>(2);
template <class T>
class Pool final : public PoolBase {
public:
    // Room for every kept buffer now: giving one back never allocates.
    explicit Pool(std::size_t keep) : keep_(keep) { idle_.reserve(keep); }

    void drop_large() override {
        std::vector<std::unique_ptr<T>> large;  // freed outside the lock
        std::lock_guard lock(mu_);
        for (auto& item : idle_)
            if (held_bytes(*item) > KEEP_SCRATCH) large.push_back(std::move(item));
        std::erase(idle_, nullptr);
    }

    class Lease {
    public:
        explicit Lease(Pool& pool) : pool_(pool), item_(pool.take()) {}
        ~Lease() { pool_.give(std::move(item_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T& operator*() { return *item_; }
        T* operator->() { return item_.get(); }

    private:
        Pool& pool_;
        std::unique_ptr<T> item_;
    };

    Lease lease() { return Lease(*this); }

private:
    std::unique_ptr<T> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto item = std::move(idle_.back());
                idle_.pop_back();
                return item;
            }
        }
        return std::make_unique<T>();
    }
    void give(std::unique_ptr<T> item) {
        if (held_bytes(*item) > KEEP_SCRATCH && !large_scratch_kept()) return;
        std::lock_guard lock(mu_);
        if (idle_.size() < keep_) idle_.push_back(std::move(item));
    }

    const std::size_t keep_;
    std::mutex mu_;
    std::vector<std::unique_ptr<T>> idle_;
};

// ---- decoders ----
// PNG into `out` (its buffer reused), straight to grey on white when to_l.
// What a decode does with its working buffers: kept for the next job, or given back.
enum class Scratch { kept, given_back };
void decode_png_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out, Scratch scratch = Scratch::kept);
Image decode_jpeg(std::span<const std::uint8_t> bytes, bool to_l);
// The first frame on its screen, as RGBA.
Image decode_gif(std::span<const std::uint8_t> bytes);

// ---- fitting ----
// The L form of an image without copying one that already is L.
const Image& l_view(const Image& img, Image& holder);
// The rows of a w x h picture once fitted to the paper, as fit_into makes it.
long long fitted_rows(int w, int h, int paper_dots, const std::string& mode);
void check_fitted_rows(long long rows);
// Lanczos into `out`; the rows between the two directions are a kept window.
void resize_into(const Image& img, int width, int height, Image& out);
// Whether dots over plain paper are filled without reading their taps (the
// same bytes either way); tests turn it off to compare.
void set_paper_skipped(bool on);
// Grows that window and the marks of the rows for a picture of width x height, as a job would.
void warm_resize(int width, int height);
// The picture fitted to the paper in `out`; false when it already fits as it is.
bool fit_into(const Image& img, int paper_dots, const std::string& fit_mode, Image& out);

// Where a picture goes a row at a time, in order: told its size first, then
// given each row, either ready (row) or made in its own buffer (next_row,
// then row_done).
class RowSink {
public:
    virtual void size(int width, int height) = 0;
    virtual void row(const std::uint8_t* dots) = 0;
    virtual std::uint8_t* next_row() = 0;
    virtual void row_done() = 0;

protected:
    ~RowSink() = default;
};
// A whole L picture into `sink`.
void put_rows(const Image& l, RowSink& sink);
// The picture fit_into makes, into `sink`: resized both ways it is never held
// whole; otherwise `scratch` holds it where it changes.
void fit_rows(const Image& img, int paper_dots, const std::string& fit_mode, Image& scratch, RowSink& sink);

// ---- raster encoding ----
// GS v 0 blocks of at most band_rows rows each (dots at or below the threshold
// print), appended to `out` as the rows come.
class BandWriter final : public RowSink {
public:
    BandWriter(Bytes& out, int threshold, int band_rows);
    void size(int width, int height) override;
    void row(const std::uint8_t* dots) override;
    std::uint8_t* next_row() override;
    void row_done() override { row(line_.data()); }

private:
    Bytes& out_;
    const int threshold_, band_rows_;
    int width_ = 0, height_ = 0, row_bytes_ = 0, y_ = 0;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> line_;
};
// A whole L picture as those blocks.
void append_bands(Bytes& out, const Image& l, int threshold, int band_rows);
// A job of one picture: ESC @, the blocks of the rows `picture` hands to its
// writer, then the feed and cut.
Bytes picture_job(const LToEscposOptions& o, const std::function<void(RowSink&)>& picture);
// A full cut after the feed, or two line feeds without a cut.
void append_feed_cut(Bytes& out, bool cut, int feed_lines);
// feed_before_cut on the job itself.
void set_feed_before_cut(Bytes& job, int lines);

}  // namespace tessal::services::printing::dotimage::internal
