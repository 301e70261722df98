// 8-bit greyscale PNG files of images (the picture of a web-made job).
#include <png.h>

#include <memory>

#include "core/error.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage.hpp"

namespace tessal::services::printing::dotimage {

namespace {
// Appends each piece libpng hands over to the Bytes that encode_png registers as the io pointer,
// so the file grows in memory and the flush callback has nothing to do.
void png_write_mem(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}
void png_flush_mem(png_structp) {}
}  // namespace

Bytes encode_png(const Image& img) {
    const Image l = as_l_on_white(img);
    // Allocated before setjmp and never reseated: after libpng's error jump the pointer still
    // holds, and the throw frees the partial file.
    auto out = std::make_unique<Bytes>();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw Error(_("Cannot encode PNG"));
    }
    // No error callback was given, so libpng's default handler jumps back here when a call below
    // fails.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw Error(_("Cannot encode PNG"));
    }
    png_set_write_fn(png, out.get(), png_write_mem, png_flush_mem);
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Without interlacing one top-to-bottom pass is enough, each row being l.width bytes of grey.
    for (int y = 0; y < l.height; ++y) png_write_row(png, const_cast<png_bytep>(l.row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

}  // namespace tessal::services::printing::dotimage
