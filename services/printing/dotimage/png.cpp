// PNG: the common 8-bit shapes in one pass, everything else through libpng.
#include <libdeflate.h>
#include <png.h>

#include <cstring>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"
#include "services/printing/dotimage/kernels.hpp"

namespace tessal::services::printing::dotimage::internal {

namespace text = tessal::core::text;

namespace {

struct PngReadState {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::string error;
    Image out;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> whole;
    // Lives here, not on the stack: libpng's error jump skips the destructors of locals.
    std::vector<png_bytep> rows;
    bool to_l = false;
};

void png_read_mem(png_structp png, png_bytep dst, png_size_t len) {
    auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
    if (st->pos + len > st->bytes.size()) png_error(png, "unexpected end of PNG data");
    std::memcpy(dst, st->bytes.data() + st->pos, len);
    st->pos += len;
}

void png_error_fn(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngReadState*>(png_get_error_ptr(png));
    st->error = msg ? msg : "PNG error";
    png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

// ---- the common case in one pass ----
// 8-bit samples, no interlacing and no colour key: the image data is inflated
// in one call, unfiltered in place and turned into the output rows directly.
// Anything else, and any damage, goes to libpng, which has the last word.

struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Inflater() {
        if (d) libdeflate_free_decompressor(d);
    }
    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};
std::size_t held_bytes(const Inflater&) { return 0; }

inline std::uint32_t be32_at(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

bool decode_png_fast(std::span<const std::uint8_t> bytes, bool to_l, Image& out, Scratch scratch) {
    const std::uint8_t* b = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 33 || be32_at(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) return false;
    if (libdeflate_crc32(0, b + 12, 17) != be32_at(b + 29)) return false;
    const std::uint32_t w = be32_at(b + 16), h = be32_at(b + 20);
    const int depth = b[24], ctype = b[25];
    if (depth != 8 || b[26] != 0 || b[27] != 0 || b[28] != 0) return false;
    const int channels = ctype == 0 ? 1 : ctype == 2 ? 3 : ctype == 4 ? 2 : ctype == 6 ? 4 : 0;
    if (channels == 0) return false;
    const std::size_t stride = std::size_t(w) * static_cast<std::size_t>(channels);
    const std::size_t need = (stride + 1) * h;
    // The whole image data at once, inflated in one call, pays off for
    // receipts of any length (libpng's row by row inflates several times
    // slower); only a picture larger than any receipt is left to libpng, so
    // that it is never held twice.
    if (need > MAX_WHOLE_IMAGE_DATA) return false;

    // A one-off decode (an icon at start) gives its buffers back: the pool
    // would keep them for the process's life.
    using Bytes = std::vector<std::uint8_t>;
    static auto& bytes_pool = *new Pool<Bytes>(4);
    std::optional<Pool<Bytes>::Lease> idat_lease, raw_lease;
    Bytes own_idat, own_raw;
    Bytes* idat = &own_idat;
    Bytes* raw = &own_raw;
    if (scratch == Scratch::kept) {
        idat = &*idat_lease.emplace(bytes_pool);
        raw = &*raw_lease.emplace(bytes_pool);
    }
    idat->clear();
    bool seen_idat = false;
    for (std::size_t pos = 33;;) {
        if (size - pos < 12) {
            if (seen_idat) break;
            return false;
        }
        const std::uint32_t len = be32_at(b + pos);
        const std::uint8_t* type = b + pos + 4;
        const bool is_idat = std::memcmp(type, "IDAT", 4) == 0;
        if (seen_idat && !is_idat) break;  // the image data is complete
        if (len > size - pos - 12) return false;
        if (libdeflate_crc32(0, type, std::size_t(len) + 4) != be32_at(type + 4 + len)) return false;
        if (is_idat) {
            seen_idat = true;
            idat->insert(idat->end(), type + 4, type + 4 + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return false;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            return false;  // colour-key transparency: libpng expands it
        } else if (!(type[0] & 0x20) && std::memcmp(type, "PLTE", 4) != 0) {
            return false;  // an unknown critical chunk
        }
        pos += 12 + std::size_t(len);
    }

    // The image data, then a row of zeros: the row above the first.
    if (raw->size() < need + stride) resize_for_write(*raw, need + stride);
    std::uint8_t* data = raw->data();
    const std::uint8_t* zeros = data + need;
    std::memset(data + need, 0, stride);
    static auto& inflaters = *new Pool<Inflater>(2);
    std::optional<Pool<Inflater>::Lease> inflater_lease;
    std::optional<Inflater> own_inflater;
    Inflater* inflater = scratch == Scratch::kept ? &*inflater_lease.emplace(inflaters) : &own_inflater.emplace();
    std::size_t got = 0;
    if (!inflater->d ||
        libdeflate_zlib_decompress(inflater->d, idat->data(), idat->size(), data, need, &got) != LIBDEFLATE_SUCCESS ||
        got != need)
        return false;

    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.mode = to_l ? Mode::l : mode_of_channels(channels);
    const std::size_t out_stride = to_l ? std::size_t(w) : stride;
    resize_for_write(out.pixels, out_stride * h);
    // The row above as unfiltered: a row that repeats it (Up with nothing to
    // add, most of a receipt's paper) is left as it came and not read again.
    const std::uint8_t* up = zeros;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = data + (stride + 1) * y;
        std::uint8_t* cur = row + 1;
        std::uint8_t* dst = out.pixels.data() + out_stride * y;
        if (y > 0 && row[0] == 2 && std::memcmp(cur, zeros, stride) == 0) {
            std::memcpy(dst, dst - out_stride, out_stride);
            continue;
        }
        if (!unfilter_row(row[0], cur, up, stride, channels)) return false;
        if (y > 0 && std::memcmp(cur, up, stride) == 0) std::memcpy(dst, dst - out_stride, out_stride);
        else if (to_l) row_to_l(cur, dst, static_cast<int>(w), channels);
        else std::memcpy(dst, cur, stride);
        up = cur;
    }
    return true;
}

// Decodes a PNG with libpng into 8-bit channels, or straight to grey on white when to_l.
Image decode_png(std::span<const std::uint8_t> bytes, bool to_l) {
    if (bytes.size() < 24) invalid(_("Cannot decode image: truncated PNG"));
    auto be32 = [&](std::size_t o) {
        return (std::uint32_t(bytes[o]) << 24) | (std::uint32_t(bytes[o + 1]) << 16) |
               (std::uint32_t(bytes[o + 2]) << 8) | std::uint32_t(bytes[o + 3]);
    };
    check_size(be32(16), be32(20));
    auto st = std::make_unique<PngReadState>();
    st->bytes = bytes;
    st->to_l = to_l;
    PngReadState* s = st.get();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw Error(_("Cannot decode image: out of memory"));
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        invalid(text::fmt(_("Cannot decode image: %s"), s->error));
    }
    png_set_read_fn(png, s, png_read_mem);
    png_set_user_limits(png, MAX_SIDE, MAX_SIDE);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
    png_set_strip_16(png);
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    const std::size_t rowbytes = png_get_rowbytes(png, info);
    s->out.width = static_cast<int>(w);
    s->out.height = static_cast<int>(h);
    s->out.mode = to_l ? Mode::l : mode_of_channels(channels);
    resize_for_write(s->out.pixels, static_cast<std::size_t>(w) * h * (to_l ? 1 : channels));
    if (passes == 1 && to_l && channels != 1) {
        s->row.resize(rowbytes);
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, s->row.data(), nullptr);
            row_to_l(s->row.data(), s->out.row(static_cast<int>(y)), static_cast<int>(w), channels);
        }
    } else if (!to_l || channels == 1) {
        s->rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) s->rows[y] = s->out.row(static_cast<int>(y));
        png_read_image(png, s->rows.data());
    } else {
        s->whole.resize(rowbytes * h);
        s->rows.resize(h);
        for (png_uint_32 y = 0; y < h; ++y) s->rows[y] = s->whole.data() + rowbytes * y;
        png_read_image(png, s->rows.data());
        for (png_uint_32 y = 0; y < h; ++y)
            row_to_l(s->rows[y], s->out.row(static_cast<int>(y)), static_cast<int>(w), channels);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return std::move(s->out);
}

}  // namespace

void decode_png_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out, Scratch scratch) {
    if (bytes.size() < 24) invalid(_("Cannot decode image: truncated PNG"));
    check_size(be32_at(bytes.data() + 16), be32_at(bytes.data() + 20));
    if (decode_png_fast(bytes, to_l, out, scratch)) return;
    out = decode_png(bytes, to_l);
}

}  // namespace tessal::services::printing::dotimage::internal
