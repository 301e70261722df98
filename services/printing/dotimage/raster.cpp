// GS v 0 raster blocks, the feed and the cut.
#include <algorithm>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"
#include "services/printing/dotimage/kernels.hpp"

namespace tessal::services::printing::dotimage {

namespace text = tessal::core::text;

namespace internal {

BandWriter::BandWriter(Bytes& out, int threshold, int band_rows)
    : out_(out), threshold_(threshold), band_rows_(std::clamp(band_rows, 1, MAX_BAND_ROWS)) {}

void BandWriter::size(int width, int height) {
    // Rounds up to whole bytes, so 203 dots take 26. The block header has two bytes for this
    // count, hence the bound below.
    const int row_bytes = (width + 7) / 8;
    if (row_bytes > 0xFFFF) invalid(text::fmt(_("Image is too wide for a raster block: %s dots"), width));
    width_ = width;
    height_ = height;
    row_bytes_ = row_bytes;
    y_ = 0;
    // Eight header bytes for each band, where the extra one covers a last partial band, then the
    // dots and a little spare for the feed and cut.
    out_.reserve(out_.size() + 8 * (static_cast<std::size_t>(height) / band_rows_ + 1) +
                 static_cast<std::size_t>(row_bytes) * height + 16);
}

// Lends the same scratch line each time, so a row must be used before the next is asked for;
// size() has to come first.
std::uint8_t* BandWriter::next_row() {
    line_.resize(static_cast<std::size_t>(width_));
    return line_.data();
}

void BandWriter::row(const std::uint8_t* dots) {
    if (y_ >= height_) return;
    // The header states its band's height before any dots, so it is written on the band's first
    // row: 100 rows in bands of 24 give four of 24 and one of 4.
    if (y_ % band_rows_ == 0) {
        const int rows = std::min(band_rows_, height_ - y_);
        const std::uint8_t hdr[8] = {0x1D,
                                     0x76,
                                     0x30,
                                     0x00,
                                     static_cast<std::uint8_t>(row_bytes_ & 0xFF),
                                     static_cast<std::uint8_t>(row_bytes_ >> 8),
                                     static_cast<std::uint8_t>(rows & 0xFF),
                                     static_cast<std::uint8_t>(rows >> 8)};
        out_.insert(out_.end(), hdr, hdr + 8);
        // An offset, not a pointer, because growing out_ may move its bytes.
        at_ = out_.size();
        out_.resize(at_ + static_cast<std::size_t>(row_bytes_) * rows);
    }
    pack_row(dots, width_, threshold_, out_.data() + at_);
    at_ += static_cast<std::size_t>(row_bytes_);
    ++y_;
}

void put_rows(const Image& l, RowSink& sink) {
    sink.size(l.width, l.height);
    for (int y = 0; y < l.height; ++y) sink.row(l.row(y));
}

void append_bands(Bytes& out, const Image& l, int threshold, int band_rows) {
    BandWriter bands(out, threshold, band_rows);
    put_rows(l, bands);
}

Bytes picture_job(const LToEscposOptions& o, const std::function<void(RowSink&)>& picture) {
    // Room for ESC @ and the tail; the writer makes room for the picture once it knows its size.
    Bytes out;
    out.reserve(16);
    if (o.init) out.insert(out.end(), {0x1B, 0x40});
    BandWriter bands(out, o.threshold, MAX_BAND_ROWS);
    // The callback must call size() before its first row; it runs to its end here, so it may
    // capture locals by reference.
    picture(bands);
    append_feed_cut(out, o.cut, o.feed_lines_before_cut);
    return out;
}

void append_feed_cut(Bytes& out, bool cut, int feed_lines) {
    if (!cut) {
        out.push_back(0x0A);
        out.push_back(0x0A);
        return;
    }
    // The count travels in one byte: 300 becomes 255, and 0 writes no feed command at all.
    int n = std::clamp(feed_lines, 0, 255);
    if (n > 0) out.insert(out.end(), {0x1B, 0x64, static_cast<std::uint8_t>(n)});
    out.insert(out.end(), {0x1D, 0x56, 0x00});
}

void set_feed_before_cut(Bytes& job, int lines) {
    const std::size_t n = job.size();
    // Only a job ending in exactly this full cut is changed; any other ending is left as it is.
    if (n < 3 || job[n - 3] != 0x1D || job[n - 2] != 0x56 || job[n - 1] != 0x00) return;
    std::size_t body = n - 3;
    // The old feed goes too, or both would add up: with 5 lines, 1B 64 03 1D 56 00 becomes 1B 64
    // 05 1D 56 00.
    if (body >= 3 && job[body - 3] == 0x1B && job[body - 2] == 0x64) body -= 3;
    job.resize(body);
    append_feed_cut(job, true, lines);
}

}  // namespace internal

Bytes feed_before_cut(std::span<const std::uint8_t> job, int lines) {
    Bytes out(job.begin(), job.end());
    internal::set_feed_before_cut(out, lines);
    return out;
}

Bytes l_to_escpos(const Image& img, const LToEscposOptions& o) {
    Image holder;
    const Image& l = internal::l_view(img, holder);
    return internal::picture_job(o, [&](internal::RowSink& bands) { internal::put_rows(l, bands); });
}

}  // namespace tessal::services::printing::dotimage
