#include "services/printing/dotimage.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::services::printing::dotimage {

namespace text = tessal::core::text;
using json = nlohmann::json;

namespace {

// Larger than any receipt or photo the station prints; refuses decompression bombs.
constexpr std::uint64_t MAX_PIXELS = 80'000'000;
constexpr int MAX_SIDE = 1 << 20;
constexpr int MAX_BAND_ROWS = 65535;

[[noreturn]] void invalid(const std::string& message) { throw Error(message, ErrorKind::invalid); }

void check_size(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0 || w > MAX_SIDE || h > MAX_SIDE || w * h > MAX_PIXELS)
        invalid(text::fmt(_("Image size %sx%s is not acceptable"), static_cast<unsigned long long>(w),
                          static_cast<unsigned long long>(h)));
}

inline std::uint8_t luma(int r, int g, int b) {
    return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

inline int over_white(int c, int a) { return (c * a + 255 * (255 - a) + 127) / 255; }

// Four RGB dots at a time: (r, g) and (g, b) pairs multiply-add into the
// same sums the scalar luma makes (38470 = 2 x 19235 does not fit a 16-bit tap).
__attribute__((target("ssse3"))) int rgb_row_to_l_ssse3(const std::uint8_t* in, std::uint8_t* out, int width) {
    const __m128i rg = _mm_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1);
    const __m128i gb = _mm_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1);
    const __m128i k_rg = _mm_setr_epi16(19595, 19235, 19595, 19235, 19595, 19235, 19595, 19235);
    const __m128i k_gb = _mm_setr_epi16(19235, 7471, 19235, 7471, 19235, 7471, 19235, 7471);
    const __m128i round = _mm_set1_epi32(0x8000);
    int x = 0;
    // Each load reads 16 bytes for 12: stop while four more dots remain.
    for (; x + 6 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
        __m128i s = _mm_add_epi32(_mm_madd_epi16(_mm_shuffle_epi8(v, rg), k_rg), _mm_madd_epi16(_mm_shuffle_epi8(v, gb), k_gb));
        s = _mm_srli_epi32(_mm_add_epi32(s, round), 16);
        const __m128i px = _mm_packus_epi16(_mm_packs_epi32(s, s), s);
        const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(px));
        std::memcpy(out + x, &four, 4);
    }
    return x;
}

const bool HAS_SSSE3 = __builtin_cpu_supports("ssse3");

// One row of 8-bit pixels with `channels` channels to grey on white.
void row_to_l(const std::uint8_t* in, std::uint8_t* out, int width, int channels) {
    switch (channels) {
        case 1: std::memcpy(out, in, static_cast<std::size_t>(width)); break;
        case 2:
            for (int x = 0; x < width; ++x) {
                int a = in[2 * x + 1];
                out[x] = a == 255 ? in[2 * x] : luma(over_white(in[2 * x], a), over_white(in[2 * x], a), over_white(in[2 * x], a));
            }
            break;
        case 3:
            for (int x = HAS_SSSE3 ? rgb_row_to_l_ssse3(in, out, width) : 0; x < width; ++x)
                out[x] = luma(in[3 * x], in[3 * x + 1], in[3 * x + 2]);
            break;
        default:
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = in + 4 * x;
                int a = p[3];
                if (a == 255) out[x] = luma(p[0], p[1], p[2]);
                else if (a == 0) out[x] = 255;
                else out[x] = luma(over_white(p[0], a), over_white(p[1], a), over_white(p[2], a));
            }
    }
}

Mode mode_of_channels(int c) { return c == 1 ? Mode::l : c == 2 ? Mode::la : c == 3 ? Mode::rgb : Mode::rgba; }

// ---- PNG ----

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

// ---- PNG, the common case in one pass ----
// 8-bit samples, no interlacing and no colour key: the image data is inflated
// in one call, unfiltered in place and turned into the output rows directly.
// Anything else, and any damage, goes to libpng, which has the last word.

// Buffers a thread keeps from one job to the next, so that repeated prints
// reuse their pages; one that grew past the cap is given back after the job.
constexpr std::size_t KEEP_SCRATCH = 24u << 20;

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

struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Inflater() {
        if (d) libdeflate_free_decompressor(d);
    }
};

inline std::uint32_t be32_at(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

inline std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Sub, average and Paeth carry the pixel to the left, so they go a pixel at a
// time; for three and four bytes per pixel the pixel's bytes go together.
// A pixel's bytes in the low lanes. Three-byte pixels are read and written
// as four bytes where a fourth follows: its byte is put back as it was.
inline std::uint32_t load4(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline std::uint32_t load3(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}

template <int Bpp>
inline void store_px(std::uint8_t* p, __m128i v) {
    const auto u = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
    // Three bytes only: a wider store would overlap the next pixel's load and stall it.
    std::memcpy(p, &u, Bpp);
}

// Sub carries the pixel to the left in registers, not through memory.
template <int Bpp>
void unfilter_sub(std::uint8_t* cur, std::size_t n) {
    std::uint8_t a[Bpp] = {};
    for (std::size_t i = 0; i < n; i += Bpp)
        for (int k = 0; k < Bpp; ++k) a[k] = cur[i + k] = static_cast<std::uint8_t>(cur[i + k] + a[k]);
}

inline __m128i abs_epi16(__m128i v) {
    const __m128i neg = _mm_srai_epi16(v, 15);
    return _mm_sub_epi16(_mm_xor_si128(v, neg), neg);
}

template <int Type, int Bpp>
void unfilter_px(std::uint8_t* cur, const std::uint8_t* up, std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // the pixel to the left, and the one above it
    for (std::size_t i = 0; i < n; i += Bpp) {
        const bool wide = Bpp == 4 || i + 4 <= n;
        const std::uint32_t raw = wide ? load4(cur + i) : load3(cur + i);
        const __m128i x = _mm_cvtsi32_si128(static_cast<int>(raw));
        __m128i r;
        if constexpr (Type == 3) {
            const __m128i u = _mm_cvtsi32_si128(static_cast<int>(wide ? load4(up + i) : load3(up + i)));
            // Floor of the mean: avg_epu8 rounds up, so take the odd bit back.
            const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, u), _mm_and_si128(_mm_xor_si128(a, u), _mm_set1_epi8(1)));
            r = _mm_add_epi8(x, mean);
        } else {
            const __m128i u = _mm_cvtsi32_si128(static_cast<int>(wide ? load4(up + i) : load3(up + i)));
            const __m128i a16 = _mm_unpacklo_epi8(a, zero), b16 = _mm_unpacklo_epi8(u, zero), c16 = _mm_unpacklo_epi8(c, zero);
            // p - a = b - c, p - b = a - c, p - c = (a - c) + (b - c)
            const __m128i pa = abs_epi16(_mm_sub_epi16(b16, c16));
            const __m128i pb = abs_epi16(_mm_sub_epi16(a16, c16));
            const __m128i pc = abs_epi16(_mm_add_epi16(_mm_sub_epi16(b16, c16), _mm_sub_epi16(a16, c16)));
            // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
            const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
            const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
            const __m128i bc = _mm_or_si128(_mm_andnot_si128(not_b, b16), _mm_and_si128(not_b, c16));
            const __m128i pred = _mm_or_si128(_mm_andnot_si128(not_a, a16), _mm_and_si128(not_a, bc));
            r = _mm_add_epi8(x, _mm_packus_epi16(pred, zero));
            c = u;
        }
        store_px<Bpp>(cur + i, r);
        a = r;
    }
}

template <int Bpp>
void unfilter_px(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n) {
    if (type == 3) unfilter_px<3, Bpp>(cur, up, n);
    else unfilter_px<4, Bpp>(cur, up, n);
}

// Undoes one row's filter in place; false for a filter type PNG does not have.
bool unfilter(std::uint8_t type, std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp) {
    const std::size_t b = static_cast<std::size_t>(bpp);
    if ((bpp == 3 || bpp == 4) && type == 1) {
        if (bpp == 3) unfilter_sub<3>(cur, n);
        else unfilter_sub<4>(cur, n);
        return true;
    }
    if ((bpp == 3 || bpp == 4) && (type == 3 || type == 4)) {
        if (bpp == 3) unfilter_px<3>(type, cur, up, n);
        else unfilter_px<4>(type, cur, up, n);
        return true;
    }
    switch (type) {
        case 0: return true;
        case 1:
            for (std::size_t i = b; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - b]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < b && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + (up[i] >> 1));
            for (std::size_t i = b; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - b] + up[i]) >> 1));
            return true;
        case 4:
            for (std::size_t i = 0; i < b && i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
            for (std::size_t i = b; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - b], up[i], up[i - b]));
            return true;
        default: return false;
    }
}

bool decode_png_fast(std::span<const std::uint8_t> bytes, bool to_l, Image& out) {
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
    // The whole image data at once pays off for receipts and photos; a larger
    // picture is read row by row by libpng and never held twice.
    if (need > KEEP_SCRATCH) return false;

    thread_local Scratch idat, raw;
    ScratchTrim trim{{&idat.bytes, &raw.bytes}};
    idat.bytes.clear();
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
            idat.bytes.insert(idat.bytes.end(), type + 4, type + 4 + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return false;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            return false;  // colour-key transparency: libpng expands it
        } else if (!(type[0] & 0x20) && std::memcmp(type, "PLTE", 4) != 0) {
            return false;  // an unknown critical chunk
        }
        pos += 12 + std::size_t(len);
    }

    std::uint8_t* data = raw.room(need);
    thread_local Inflater inflater;
    std::size_t got = 0;
    if (!inflater.d ||
        libdeflate_zlib_decompress(inflater.d, idat.bytes.data(), idat.bytes.size(), data, need, &got) != LIBDEFLATE_SUCCESS ||
        got != need)
        return false;

    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.mode = to_l ? Mode::l : mode_of_channels(channels);
    const std::size_t out_stride = to_l ? std::size_t(w) : stride;
    out.pixels.resize(out_stride * h);
    thread_local std::vector<std::uint8_t> zeros;
    if (zeros.size() < stride) zeros.assign(stride, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = data + (stride + 1) * y;
        std::uint8_t* cur = row + 1;
        const std::uint8_t* up = y ? row - stride : zeros.data();
        if (!unfilter(row[0], cur, up, stride, channels)) return false;
        std::uint8_t* dst = out.pixels.data() + out_stride * y;
        if (y > 0 && std::memcmp(cur, up, stride) == 0) std::memcpy(dst, dst - out_stride, out_stride);
        else if (to_l) row_to_l(cur, dst, static_cast<int>(w), channels);
        else std::memcpy(dst, cur, stride);
    }
    if (zeros.capacity() > KEEP_SCRATCH) std::vector<std::uint8_t>().swap(zeros);
    return true;
}

// Decodes a PNG into 8-bit channels, or straight to grey on white when to_l.
Image decode_png(std::span<const std::uint8_t> bytes, bool to_l);

void decode_png_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out) {
    if (bytes.size() < 24) invalid(_("Cannot decode image: truncated PNG"));
    check_size(be32_at(bytes.data() + 16), be32_at(bytes.data() + 20));
    if (decode_png_fast(bytes, to_l, out)) return;
    out = decode_png(bytes, to_l);
}

Image decode_png(std::span<const std::uint8_t> bytes, bool to_l) {
    if (bytes.size() < 24) invalid(_("Cannot decode image: truncated PNG"));
    auto be32 = [&](std::size_t o) {
        return (std::uint32_t(bytes[o]) << 24) | (std::uint32_t(bytes[o + 1]) << 16) | (std::uint32_t(bytes[o + 2]) << 8) |
               std::uint32_t(bytes[o + 3]);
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
    s->out.pixels.resize(static_cast<std::size_t>(w) * h * (to_l ? 1 : channels));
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

// ---- JPEG ----

struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

Image decode_jpeg(std::span<const std::uint8_t> bytes, bool to_l) {
    auto cinfo = std::make_unique<jpeg_decompress_struct>();
    auto err = std::make_unique<JpegErr>();
    auto out = std::make_unique<Image>();
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    cinfo->err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_error_exit;
    err->message[0] = 0;
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(cinfo.get());
        invalid(text::fmt(_("Cannot decode image: %s"), err->message));
    }
    jpeg_create_decompress(cinfo.get());
    jpeg_mem_src(cinfo.get(), bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(cinfo.get(), TRUE);
    if (cinfo->image_width == 0 || cinfo->image_height == 0 || cinfo->image_width > MAX_SIDE ||
        cinfo->image_height > MAX_SIDE ||
        std::uint64_t(cinfo->image_width) * cinfo->image_height > MAX_PIXELS) {
        std::uint64_t w = cinfo->image_width, h = cinfo->image_height;
        jpeg_destroy_decompress(cinfo.get());
        check_size(w, h);
    }
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    if (cmyk) cinfo->out_color_space = JCS_CMYK;
    else if (to_l || cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_GRAYSCALE;
    else cinfo->out_color_space = JCS_RGB;
    jpeg_start_decompress(cinfo.get());
    const int w = static_cast<int>(cinfo->output_width), h = static_cast<int>(cinfo->output_height);
    const int oc = cinfo->output_components;
    const int channels = (cmyk && !to_l) ? 3 : (cmyk ? 1 : oc);
    out->width = w;
    out->height = h;
    out->mode = channels == 1 ? Mode::l : Mode::rgb;
    out->pixels.resize(static_cast<std::size_t>(w) * h * channels);
    row->resize(static_cast<std::size_t>(w) * oc);
    while (cinfo->output_scanline < cinfo->output_height) {
        int y = static_cast<int>(cinfo->output_scanline);
        if (!cmyk) {
            JSAMPROW dst = out->row(y);
            jpeg_read_scanlines(cinfo.get(), &dst, 1);
            continue;
        }
        JSAMPROW r = row->data();
        jpeg_read_scanlines(cinfo.get(), &r, 1);
        std::uint8_t* d = out->row(y);
        for (int x = 0; x < w; ++x) {
            // Adobe writes CMYK inverted: the stored values are 255 - ink.
            const std::uint8_t* p = r + 4 * x;
            int R = p[0] * p[3] / 255, G = p[1] * p[3] / 255, B = p[2] * p[3] / 255;
            if (channels == 1) d[x] = luma(R, G, B);
            else {
                d[3 * x] = static_cast<std::uint8_t>(R);
                d[3 * x + 1] = static_cast<std::uint8_t>(G);
                d[3 * x + 2] = static_cast<std::uint8_t>(B);
            }
        }
    }
    jpeg_finish_decompress(cinfo.get());
    jpeg_destroy_decompress(cinfo.get());
    return std::move(*out);
}

// ---- GIF ----

struct GifSource {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

int gif_read_mem(GifFileType* gif, GifByteType* dst, int len) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), src->bytes.size() - src->pos);
    std::memcpy(dst, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// Only the first frame is read, record by record: its own size is checked
// before any of its pixels are taken, as a frame may claim far more than the
// screen it is drawn on.
Image decode_gif(std::span<const std::uint8_t> bytes) {
    GifSource src{bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&src, gif_read_mem, &err);
    if (!gif) invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(err)));
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> hold(gif, [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
    });
    auto fail = [&] { invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(gif->Error))); };
    check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)), static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
    int transparent = -1;
    bool seen_gcb = false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK) fail();
        if (type == TERMINATE_RECORD_TYPE) invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(D_GIF_ERR_NO_IMAG_DSCR)));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) fail();
            GraphicsControlBlock gcb;
            if (code == GRAPHICS_EXT_FUNC_CODE && block && !seen_gcb && DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                transparent = gcb.TransparentColor;
                seen_gcb = true;
            }
            while (block)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK) fail();
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) != GIF_OK) fail();
        break;
    }
    const GifImageDesc& d = gif->Image;
    check_size(static_cast<std::uint64_t>(std::max(d.Width, 0)), static_cast<std::uint64_t>(std::max(d.Height, 0)));
    std::vector<GifPixelType> raster(static_cast<std::size_t>(d.Width) * d.Height);
    if (d.Interlace) {
        static constexpr int offsets[] = {0, 4, 2, 1}, jumps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = offsets[pass]; y < d.Height; y += jumps[pass])
                if (DGifGetLine(gif, raster.data() + static_cast<std::size_t>(y) * d.Width, d.Width) != GIF_OK) fail();
    } else if (DGifGetLine(gif, raster.data(), static_cast<int>(raster.size())) != GIF_OK) {
        fail();
    }
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) invalid(_("Cannot decode image: GIF without a colour table"));
    Image out;
    out.mode = Mode::rgba;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (int y = 0; y < d.Height; ++y) {
        int ty = d.Top + y;
        if (ty < 0 || ty >= out.height) continue;
        for (int x = 0; x < d.Width; ++x) {
            int tx = d.Left + x;
            if (tx < 0 || tx >= out.width) continue;
            int idx = raster[static_cast<std::size_t>(y) * d.Width + x];
            if (idx == transparent || idx >= cmap->ColorCount) continue;
            std::uint8_t* p = out.row(ty) + 4 * tx;
            p[0] = cmap->Colors[idx].Red;
            p[1] = cmap->Colors[idx].Green;
            p[2] = cmap->Colors[idx].Blue;
            p[3] = 255;
        }
    }
    return out;
}

enum class Format { png, jpeg, gif, unknown };

Format sniff(std::span<const std::uint8_t> b) {
    static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::memcmp(b.data(), png_sig, 8) == 0) return Format::png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::jpeg;
    if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
        return Format::gif;
    return Format::unknown;
}

void decode_any_into(std::span<const std::uint8_t> bytes, bool to_l, Image& out) {
    switch (sniff(bytes)) {
        case Format::png: return decode_png_into(bytes, to_l, out);
        case Format::jpeg: out = decode_jpeg(bytes, to_l); return;
        case Format::gif: {
            Image img = decode_gif(bytes);
            out = to_l ? as_l_on_white(img) : std::move(img);
            return;
        }
        case Format::unknown: break;
    }
    invalid(_("Cannot identify image data"));
}

Image decode_any(std::span<const std::uint8_t> bytes, bool to_l) {
    Image out;
    decode_any_into(bytes, to_l, out);
    return out;
}

// ---- Lanczos resampling ----

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// 14-bit taps: sums of 16-bit products fit 32-bit lanes, so both passes run on
// SSE2 multiply-add (the x86-64 baseline) eight dots at a time.
constexpr int PRECISION_BITS = 14;
constexpr std::int32_t ROUND = 1 << (PRECISION_BITS - 1);

struct Coeffs {
    int ksize = 0;               // taps per output index, padded to a multiple of 8
    std::vector<int> lo, n;      // first input index and tap count per output index
    std::vector<std::int16_t> k; // ksize taps per output index, zero past n
    std::vector<std::int32_t> sum;
};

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
// receipt size over and over: each thread keeps the last few sets it made.
constexpr std::size_t CACHED_COEFFS = 4;
constexpr std::size_t MAX_CACHED_TAPS = 2u << 20;

const Coeffs& coeffs_for(int in_size, int out_size) {
    struct Entry {
        int in = 0, out = 0;
        std::shared_ptr<const Coeffs> c;
    };
    thread_local std::vector<Entry> cache;
    thread_local std::shared_ptr<const Coeffs> uncached;
    for (std::size_t i = 0; i < cache.size(); ++i)
        if (cache[i].in == in_size && cache[i].out == out_size) {
            if (i > 0) std::rotate(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(i), cache.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return *cache.front().c;
        }
    auto c = std::make_shared<const Coeffs>(precompute(in_size, out_size));
    if (c->k.size() > MAX_CACHED_TAPS) {
        uncached = std::move(c);
        return *uncached;
    }
    uncached.reset();
    if (cache.size() == CACHED_COEFFS) cache.pop_back();
    cache.insert(cache.begin(), Entry{in_size, out_size, std::move(c)});
    return *cache.front().c;
}

inline std::uint8_t clip8(std::int32_t v) {
    v >>= PRECISION_BITS;
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Rows that equal the row before them share its run number; runs let both
// passes skip work on the blank stretches receipts are made of.
std::vector<int> row_runs(const Image& img) {
    std::vector<int> run(img.height);
    for (int y = 0; y < img.height; ++y)
        run[y] = (y > 0 && std::memcmp(img.row(y), img.row(y - 1), static_cast<std::size_t>(img.width)) == 0) ? run[y - 1] : y;
    return run;
}

// Sets the size of an L image whose every pixel is about to be written; its buffer is reused.
void shape(Image& img, int width, int height) {
    img.mode = Mode::l;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<std::size_t>(width) * height);
}

void resample_h(const Image& in, int out_w, Image& out) {
    const Coeffs& c = coeffs_for(in.width, out_w);
    shape(out, out_w, in.height);
    // Rows equal to the row before them are copied afterwards; the others are
    // resampled four at a time, sharing each load of the taps.
    std::vector<int> todo;
    for (int y = 0; y < in.height; ++y)
        if (y == 0 || std::memcmp(in.row(y), in.row(y - 1), static_cast<std::size_t>(in.width)) != 0) todo.push_back(y);
    // Padded copies of the rows, so eight-byte loads never run past their end.
    const std::size_t stride = static_cast<std::size_t>(in.width) + c.ksize + 16;
    std::vector<std::uint8_t> padded(stride * 4, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(ROUND);
    for (std::size_t g = 0; g < todo.size(); g += 4) {
        const int count = static_cast<int>(std::min<std::size_t>(4, todo.size() - g));
        for (int j = 0; j < 4; ++j) {
            const int y = todo[g + std::min(j, count - 1)];
            std::memcpy(padded.data() + stride * j, in.row(y), static_cast<std::size_t>(in.width));
        }
        const std::uint8_t* r0 = padded.data();
        const std::uint8_t* r1 = r0 + stride;
        const std::uint8_t* r2 = r1 + stride;
        const std::uint8_t* r3 = r2 + stride;
        for (int xx = 0; xx < out_w; ++xx) {
            const std::int16_t* k = &c.k[static_cast<std::size_t>(xx) * c.ksize];
            const int lo = c.lo[xx];
            __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
            for (int i = 0; i < c.n[xx]; i += 8) {
                const __m128i kk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i));
                auto px = [&](const std::uint8_t* r) {
                    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + lo + i)), zero);
                };
                a0 = _mm_add_epi32(a0, _mm_madd_epi16(px(r0), kk));
                a1 = _mm_add_epi32(a1, _mm_madd_epi16(px(r1), kk));
                a2 = _mm_add_epi32(a2, _mm_madd_epi16(px(r2), kk));
                a3 = _mm_add_epi32(a3, _mm_madd_epi16(px(r3), kk));
            }
            // Transpose-add: lane j of `sum` is the total of row j.
            const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
            const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
            __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
            sum = _mm_srai_epi32(_mm_add_epi32(sum, round), PRECISION_BITS);
            const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero));
            for (int j = 0; j < count; ++j) out.row(todo[g + j])[xx] = static_cast<std::uint8_t>(packed >> (8 * j));
        }
    }
    for (int y = 1; y < in.height; ++y)
        if (std::memcmp(in.row(y), in.row(y - 1), static_cast<std::size_t>(in.width)) == 0)
            std::memcpy(out.row(y), out.row(y - 1), static_cast<std::size_t>(out_w));
}

// One output row of the vertical pass, sixteen dots at a time, where the CPU has AVX2.
__attribute__((target("avx2"))) int vertical_row_avx2(const Image& in, const std::int16_t* k, int lo, int n,
                                                       std::uint8_t* o) {
    const int w = in.width;
    const int w16 = w / 16 * 16;
    const __m256i round = _mm256_set1_epi32(ROUND);
    for (int x = 0; x < w16; x += 16) {
        __m256i lo8 = round, hi8 = round;
        for (int i = 0; i < n; i += 2) {
            const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.row(lo + i) + x)));
            const __m256i b = i + 1 < n ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.row(lo + i + 1) + x)))
                                        : _mm256_setzero_si256();
            const std::int16_t kb = i + 1 < n ? k[i + 1] : 0;
            const __m256i kk = _mm256_set1_epi32(static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(static_cast<std::uint16_t>(kb)) << 16) | static_cast<std::uint16_t>(k[i])));
            lo8 = _mm256_add_epi32(lo8, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), kk));
            hi8 = _mm256_add_epi32(hi8, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), kk));
        }
        lo8 = _mm256_srai_epi32(lo8, PRECISION_BITS);
        hi8 = _mm256_srai_epi32(hi8, PRECISION_BITS);
        // Both unpacks and packs work within 128-bit lanes, so the dots come back in order.
        const __m256i w16v = _mm256_packs_epi32(lo8, hi8);
        const __m256i b8 = _mm256_packus_epi16(w16v, _mm256_setzero_si256());
        const __m256i ordered = _mm256_permute4x64_epi64(b8, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm256_castsi256_si128(ordered));
    }
    return w16;
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");

void resample_v(const Image& in, int out_h, Image& out) {
    const Coeffs& c = coeffs_for(in.height, out_h);
    std::vector<int> run = row_runs(in);
    shape(out, in.width, out_h);
    const int w = in.width;
    const int w8 = w / 8 * 8;
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(ROUND);
    for (int yy = 0; yy < out_h; ++yy) {
        const int lo = c.lo[yy], n = c.n[yy];
        std::uint8_t* o = out.row(yy);
        const std::int16_t* k = &c.k[static_cast<std::size_t>(yy) * c.ksize];
        if (n > 0 && run[lo] == run[lo + n - 1]) {
            // Every tap reads the same row: the sum of the taps does the work.
            const std::int32_t s = c.sum[yy];
            const std::uint8_t* r = in.row(lo);
            for (int x = 0; x < w; ++x) o[x] = clip8(ROUND + s * r[x]);
            continue;
        }
        const int done = HAS_AVX2 ? vertical_row_avx2(in, k, lo, n, o) : 0;
        for (int x = done; x < w8; x += 8) {
            __m128i lo4 = round, hi4 = round;
            for (int i = 0; i < n; i += 2) {
                const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.row(lo + i) + x)), zero);
                const __m128i b = i + 1 < n
                                      ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.row(lo + i + 1) + x)), zero)
                                      : zero;
                const std::int16_t kb = i + 1 < n ? k[i + 1] : 0;
                const __m128i kk = _mm_set1_epi32(static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(kb)) << 16) |
                                                                            static_cast<std::uint16_t>(k[i])));
                lo4 = _mm_add_epi32(lo4, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), kk));
                hi4 = _mm_add_epi32(hi4, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), kk));
            }
            lo4 = _mm_srai_epi32(lo4, PRECISION_BITS);
            hi4 = _mm_srai_epi32(hi4, PRECISION_BITS);
            const __m128i px = _mm_packus_epi16(_mm_packs_epi32(lo4, hi4), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), px);
        }
        for (int x = std::max(w8, done); x < w; ++x) {
            std::int32_t acc = ROUND;
            for (int i = 0; i < n; ++i) acc += k[i] * in.row(lo + i)[x];
            o[x] = clip8(acc);
        }
    }
}

// ---- raster encoding ----

// Reverses the bits of a byte: movemask gives the leftmost dot in bit 0, the printer wants it in bit 7.
struct BitReverse {
    std::uint8_t t[256];
    BitReverse() {
        for (int v = 0; v < 256; ++v) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (v & (1 << b)) r |= 0x80 >> b;
            t[v] = static_cast<std::uint8_t>(r);
        }
    }
};

void append_raster(Bytes& out, const Image& l, int threshold, int y0, int rows) {
    static const BitReverse rev;
    const int w = l.width;
    const int row_bytes = (w + 7) / 8;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(row_bytes) * rows);
    std::uint8_t* dst = out.data() + at;
    const int full16 = w / 16;
    // v <= t  <=>  min(v, t) == v, on unsigned bytes.
    const __m128i t = _mm_set1_epi8(static_cast<char>(std::clamp(threshold, 0, 255)));
    const bool none = threshold < 0;
    for (int y = y0; y < y0 + rows; ++y) {
        const std::uint8_t* p = l.row(y);
        std::uint8_t* d = dst;
        if (!none) {
            for (int i = 0; i < full16; ++i) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
                int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, t), v));
                d[2 * i] = rev.t[m & 0xFF];
                d[2 * i + 1] = rev.t[(m >> 8) & 0xFF];
            }
        } else {
            std::memset(d, 0, static_cast<std::size_t>(full16) * 2);
        }
        for (int xb = full16 * 2; xb < row_bytes; ++xb) {
            std::uint8_t b = 0;
            for (int bit = 0; bit < 8; ++bit) {
                int x = xb * 8 + bit;
                if (x < w && p[x] <= threshold) b |= static_cast<std::uint8_t>(0x80 >> bit);
            }
            d[xb] = b;
        }
        dst += row_bytes;
    }
}

void append_bands(Bytes& out, const Image& l, int threshold, int band_rows) {
    const int row_bytes = (l.width + 7) / 8;
    if (row_bytes > 0xFFFF) invalid(text::fmt(_("Image is too wide for a raster block: %s dots"), l.width));
    band_rows = std::clamp(band_rows, 1, MAX_BAND_ROWS);
    for (int y = 0; y < l.height; y += band_rows) {
        int rows = std::min(band_rows, l.height - y);
        const std::uint8_t hdr[8] = {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(row_bytes & 0xFF),
                                     static_cast<std::uint8_t>(row_bytes >> 8), static_cast<std::uint8_t>(rows & 0xFF),
                                     static_cast<std::uint8_t>(rows >> 8)};
        out.insert(out.end(), hdr, hdr + 8);
        append_raster(out, l, threshold, y, rows);
    }
}

void append_feed_cut(Bytes& out, bool cut, int feed_lines) {
    if (!cut) {
        out.push_back(0x0A);
        out.push_back(0x0A);
        return;
    }
    int n = std::clamp(feed_lines, 0, 255);
    if (n > 0) out.insert(out.end(), {0x1B, 0x64, static_cast<std::uint8_t>(n)});
    out.insert(out.end(), {0x1D, 0x56, 0x00});
}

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

// Stacks blocks of one run (same width, back to back) into a 0/255 picture.
Image picture_of(std::span<const std::uint8_t> data, const std::vector<detail::Gsv0Block>& run) {
    int h = 0;
    for (const auto& b : run) h += b.height;
    const int row_bytes = run.front().row_bytes;
    Image img = Image::blank(row_bytes * 8, h);
    int y = 0;
    for (const auto& b : run) {
        const std::uint8_t* src = data.data() + b.offset + 8;
        for (int r = 0; r < b.height; ++r, ++y) {
            std::uint8_t* o = img.row(y);
            for (int xb = 0; xb < row_bytes; ++xb) {
                std::uint8_t v = src[static_cast<std::size_t>(r) * row_bytes + xb];
                if (!v) continue;
                for (int bit = 0; bit < 8; ++bit)
                    if (v & (0x80 >> bit)) o[xb * 8 + bit] = 0;
            }
        }
    }
    return img;
}

// GS V in any form, or the older ESC i and ESC m: the page's job cuts by itself.
bool has_cut_command(std::span<const std::uint8_t> tail) {
    for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
        if (tail[i] == 0x1D && tail[i + 1] == 0x56) return true;
        if (tail[i] == 0x1B && (tail[i + 1] == 0x69 || tail[i + 1] == 0x6D)) return true;
    }
    return false;
}

}  // namespace

// ---- tuning values ----

std::string resolve_fit_mode(const json& raw) {
    std::string s = text::is_set(raw) ? text::text_of(raw) : std::string();
    s = text::lower(text::trim(s));
    return (s == FIT_FILL || s == FIT_CENTER) ? s : DEFAULT_FIT_MODE;
}

int resolve_density(const json& raw) {
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return DEFAULT_DENSITY;
    const std::string key = text::lower(text::trim(text::text_of(raw)));
    if (key.empty()) return DEFAULT_DENSITY;
    if (key == "light") return DENSITY_LIGHT;
    if (key == "medium") return DENSITY_MEDIUM;
    if (key == "dark") return DENSITY_DARK;
    if (key.find_first_of("xp") != std::string::npos && key.find("inf") == std::string::npos) return DEFAULT_DENSITY;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(key.c_str(), &end);
    if (end == key.c_str() || *end != '\0') return DEFAULT_DENSITY;
    if (std::isinf(v)) invalid(_("cannot convert float infinity to integer"));
    if (std::isnan(v)) invalid(_("cannot convert float NaN to integer"));
    double snapped = std::nearbyint(v / DENSITY_STEP) * DENSITY_STEP;  // ties to even
    return static_cast<int>(std::clamp(snapped, static_cast<double>(DENSITY_MIN), static_cast<double>(DENSITY_MAX)));
}

int density_threshold(const json& density) {
    const int n = resolve_density(density);
    const int num = (n - DEFAULT_DENSITY) * 40;
    const int q = num >= 0 ? num / 100 : -((-num + 99) / 100);
    return 140 + q;
}

// ---- images ----

Image Image::blank(int width, int height, std::uint8_t value) {
    Image img;
    img.mode = Mode::l;
    img.width = width;
    img.height = height;
    img.pixels.assign(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0), value);
    return img;
}

Image decode_image(std::span<const std::uint8_t> bytes) { return decode_any(bytes, false); }

Image decode_image_l(std::span<const std::uint8_t> bytes) { return decode_any(bytes, true); }

Image as_l_on_white(const Image& img) {
    if (img.mode == Mode::l) return img;
    Image out = Image::blank(img.width, img.height);
    if (img.mode == Mode::one) {
        for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = img.pixels[i] ? 255 : 0;
        return out;
    }
    for (int y = 0; y < img.height; ++y) row_to_l(img.row(y), out.row(y), img.width, img.channels());
    return out;
}

namespace {

// Taller than any receipt: a picture that would come out taller is refused
// before a single row of it is made.
constexpr long long MAX_FITTED_ROWS = 65535LL * 4;

// The rows of a w x h picture once fitted to the paper, as fit_into makes it.
long long fitted_rows(int w, int h, int paper_dots, const std::string& mode) {
    if (w <= 0 || w == paper_dots || (mode == FIT_CENTER && w < paper_dots)) return h;
    const double rows = std::floor(h * (static_cast<double>(paper_dots) / w));
    return rows >= static_cast<double>(MAX_FITTED_ROWS) ? MAX_FITTED_ROWS + 1 : std::max(1LL, static_cast<long long>(rows));
}

void check_fitted_rows(long long rows) {
    if (rows > MAX_FITTED_ROWS)
        invalid(text::fmt(_("The picture is too tall to print: more than %s rows once fitted to the paper"), MAX_FITTED_ROWS));
}

// The L form of an image without copying one that already is L.
const Image& l_view(const Image& img, Image& holder) {
    if (img.mode == Mode::l) return img;
    holder = as_l_on_white(img);
    return holder;
}

// Lanczos into `out`; the pass between the two directions reuses this thread's buffer.
void resize_into(const Image& img, int width, int height, Image& out) {
    if (width <= 0 || height <= 0) invalid(_("height and width must be > 0"));
    Image holder;
    const Image& l = l_view(img, holder);
    if (width != l.width && height != l.height) {
        thread_local Image between;
        ScratchTrim trim{{&between.pixels}};
        resample_h(l, width, between);
        resample_v(between, height, out);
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
        out.pixels.assign(static_cast<std::size_t>(paper_dots) * h, 255);
        const int x0 = (paper_dots - w) / 2;
        for (int y = 0; y < h; ++y) std::memcpy(out.row(y) + x0, l.row(y), static_cast<std::size_t>(w));
        return true;
    }
    resize_into(img, paper_dots, static_cast<int>(fitted_rows(w, h, paper_dots, mode)), out);
    return true;
}

}  // namespace

Image resize_lanczos(const Image& img, int width, int height) {
    Image out;
    resize_into(img, width, height, out);
    return out;
}

Image fit_image_to_paper(const Image& img, int paper_dots, const std::string& fit_mode) {
    Image out;
    if (!fit_into(img, paper_dots, fit_mode, out)) return img;
    return out;
}

namespace {

template <bool Min>
Image rank3(const Image& src) {
    const int w = src.width, h = src.height;
    Image tmp = Image::blank(w, h), out = Image::blank(w, h);
    auto pick = [](std::uint8_t a, std::uint8_t b) { return Min ? std::min(a, b) : std::max(a, b); };
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r = src.row(y);
        std::uint8_t* o = tmp.row(y);
        for (int x = 0; x < w; ++x) {
            std::uint8_t v = r[x];
            v = pick(v, r[x > 0 ? x - 1 : 0]);
            v = pick(v, r[x + 1 < w ? x + 1 : w - 1]);
            o[x] = v;
        }
    }
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* a = tmp.row(y > 0 ? y - 1 : 0);
        const std::uint8_t* b = tmp.row(y);
        const std::uint8_t* c = tmp.row(y + 1 < h ? y + 1 : h - 1);
        std::uint8_t* o = out.row(y);
        for (int x = 0; x < w; ++x) o[x] = pick(pick(a[x], b[x]), c[x]);
    }
    return out;
}

}  // namespace

Image min_filter3(const Image& img) { return rank3<true>(as_l_on_white(img)); }

Image max_filter3(const Image& img) { return rank3<false>(as_l_on_white(img)); }

namespace detail {

std::optional<Gsv0Block> parse_gsv0(std::span<const std::uint8_t> data, std::size_t from) {
    std::size_t idx = find_marker(data, from);
    if (idx == std::string::npos) return std::nullopt;
    return block_at(data, idx);
}

}  // namespace detail

Bytes feed_before_cut(std::span<const std::uint8_t> job, int lines) {
    const std::size_t n = job.size();
    if (n < 3 || job[n - 3] != 0x1D || job[n - 2] != 0x56 || job[n - 1] != 0x00) return Bytes(job.begin(), job.end());
    std::size_t body = n - 3;
    if (body >= 3 && job[body - 3] == 0x1B && job[body - 2] == 0x64) body -= 3;
    Bytes out(job.begin(), job.begin() + static_cast<std::ptrdiff_t>(body));
    append_feed_cut(out, true, lines);
    return out;
}

Image apply_density_binary(const Image& img, const json& density) {
    const int n = resolve_density(density);
    if (n == DEFAULT_DENSITY) return img;
    const int diff = n - DEFAULT_DENSITY;
    const int delta = diff >= 0 ? diff / DENSITY_STEP : -((-diff + DENSITY_STEP - 1) / DENSITY_STEP);
    if (delta == 0) return img;
    Image l = as_l_on_white(img);
    for (auto& p : l.pixels) p = p < 128 ? 0 : 255;
    const int passes = std::max(1, std::min(2, (std::abs(delta) + 1) / 2));
    for (int i = 0; i < passes; ++i) l = delta > 0 ? min_filter3(l) : max_filter3(l);
    return l;
}

Bytes l_to_escpos(const Image& img, const LToEscposOptions& o) {
    Image holder;
    const Image& l = l_view(img, holder);
    Bytes out;
    out.reserve(16 + 8 * (static_cast<std::size_t>(l.height) / MAX_BAND_ROWS + 1) +
                static_cast<std::size_t>((l.width + 7) / 8) * l.height);
    if (o.init) out.insert(out.end(), {0x1B, 0x40});
    append_bands(out, l, o.threshold, MAX_BAND_ROWS);
    append_feed_cut(out, o.cut, o.feed_lines_before_cut);
    return out;
}

Bytes png_to_escpos(std::span<const std::uint8_t> image_bytes, const PngToEscposOptions& o) {
    int feed = o.feed_lines_before_cut;
    if (o.feed_units_before_cut) {
        int u = *o.feed_units_before_cut;
        int q = u >= 0 ? u / 12 : -((-u + 11) / 12);
        feed = std::max(6, std::min(24, q));
    }
    if (image_bytes.empty()) invalid(_("Image is empty"));
    // Decoded and fitted in this thread's buffers: a station printing receipt
    // after receipt does not fault in fresh pages for each one.
    thread_local Image decoded, fitted;
    ScratchTrim trim{{&decoded.pixels, &fitted.pixels}};
    decode_any_into(image_bytes, true, decoded);
    const Image& l = fit_into(decoded, o.max_width, o.fit_mode, fitted) ? fitted : decoded;
    return l_to_escpos(l, {.threshold = o.threshold, .cut = o.cut, .feed_lines_before_cut = feed, .init = o.init});
}

// ---- PNG output ----

namespace {
void png_write_mem(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}
void png_flush_mem(png_structp) {}
}  // namespace

Bytes encode_png(const Image& img) {
    const Image l = as_l_on_white(img);
    auto out = std::make_unique<Bytes>();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw Error(_("Cannot encode PNG"));
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw Error(_("Cannot encode PNG"));
    }
    png_set_write_fn(png, out.get(), png_write_mem, png_flush_mem);
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < l.height; ++y) png_write_row(png, const_cast<png_bytep>(l.row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

// ---- web-made raster jobs ----

std::optional<int> gsv0_width_dots(std::span<const std::uint8_t> data) {
    auto b = detail::parse_gsv0(data);
    if (!b) return std::nullopt;
    return b->row_bytes * 8;
}

std::optional<Image> gsv0_to_image(std::span<const std::uint8_t> data) {
    auto b = detail::parse_gsv0(data);
    if (!b) return std::nullopt;
    return picture_of(data, {*b});
}

std::optional<Bytes> gsv0_to_png(std::span<const std::uint8_t> data) {
    auto img = gsv0_to_image(data);
    if (!img) return std::nullopt;
    return encode_png(*img);
}

namespace {
// A raster command cut short between or after the pictures would swallow
// what follows it (the next picture, the feed and cut) as picture data:
// such a stub and the rest of its stretch are left out.
std::span<const std::uint8_t> without_raster_stub(std::span<const std::uint8_t> stretch) {
    for (std::size_t idx = find_marker(stretch, 0); idx != std::string::npos; idx = find_marker(stretch, idx + 1)) {
        if (block_at(stretch, idx)) continue;
        const bool header_cut = idx + 8 > stretch.size();
        const bool data_cut =
            !header_cut && stretch[idx + 4] + 256 * stretch[idx + 5] > 0 && stretch[idx + 6] + 256 * stretch[idx + 7] > 0;
        if (header_cut || data_cut) return stretch.first(idx);
    }
    return stretch;
}
}  // namespace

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
        else
            runs.push_back({b});
    }
    // One scale for the whole job, set by its widest block, so a logo keeps
    // its size beside the receipt under it.
    int widest = 0;
    for (const auto& b : blocks) widest = std::max(widest, b.row_bytes * 8);
    const double scale = (mode == FIT_FILL || widest > o.paper_dots) ? static_cast<double>(o.paper_dots) / widest : 1.0;
    struct Size {
        int w = 0, h = 0;
    };
    std::vector<Size> sizes;  // what each run becomes; the widest runs are fitted as a single picture would be
    long long rows = 0;
    for (const auto& run : runs) {
        int h = 0;
        for (const auto& b : run) h += b.height;
        const int w = run.front().row_bytes * 8;
        Size size{w, h};
        if (w == widest) {
            rows += fitted_rows(w, h, o.paper_dots, mode);
        } else if (scale != 1.0) {
            // Clamped only to keep the arithmetic defined: past the bound the job is refused below.
            const double sh = std::clamp(std::floor(h * scale), 1.0, static_cast<double>(MAX_FITTED_ROWS + 1));
            size = {std::max(1, static_cast<int>(w * scale)), static_cast<int>(sh)};
            rows += size.h;
        } else {
            rows += h;
        }
        sizes.push_back(size);
    }
    check_fitted_rows(rows);
    Bytes out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first->offset));
    std::size_t cursor = first->offset;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        auto gap = without_raster_stub(data.subspan(cursor, run.front().offset - cursor));
        out.insert(out.end(), gap.begin(), gap.end());
        // One picture stays one block; a banded picture keeps bands no taller than the page made them.
        int band_rows = run.size() == 1 ? MAX_BAND_ROWS : 0;
        if (run.size() > 1)
            for (const auto& b : run) band_rows = std::max(band_rows, b.height);
        const Image img = apply_density_binary(picture_of(data, run), den);
        Image fitted;
        const Image* done = &img;
        if (img.width == widest) {
            if (fit_into(img, o.paper_dots, mode, fitted)) done = &fitted;
        } else {
            Image scaled;
            const Image* part = &img;
            if (sizes[i].w != img.width || sizes[i].h != img.height) {
                resize_into(img, sizes[i].w, sizes[i].h, scaled);
                part = &scaled;
            }
            // Centred like the widest picture; under "fill" it keeps its scaled width.
            if (mode == FIT_CENTER && part->width < o.paper_dots) {
                if (fit_into(*part, o.paper_dots, mode, fitted)) done = &fitted;
            } else if (part == &scaled) {
                fitted = std::move(scaled);
                done = &fitted;
            }
        }
        Image holder;
        append_bands(out, l_view(*done, holder), 127, band_rows);
        cursor = run.back().end;
    }
    auto tail = without_raster_stub(data.subspan(cursor));
    out.insert(out.end(), tail.begin(), tail.end());
    if (has_cut_command(tail)) return feed_before_cut(out, o.feed_lines_before_cut);
    append_feed_cut(out, true, o.feed_lines_before_cut);
    return out;
}

std::optional<Bytes> fit_escpos_to_paper(std::span<const std::uint8_t> data, int paper_dots, int feed_lines_before_cut) {
    return prepare_escpos_job(data, {.paper_dots = paper_dots, .fit_mode = FIT_FILL, .density = DENSITY_MEDIUM,
                                     .feed_lines_before_cut = feed_lines_before_cut});
}

}  // namespace tessal::services::printing::dotimage
