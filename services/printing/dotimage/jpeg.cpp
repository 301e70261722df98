// JPEG through libjpeg, CMYK included, to RGB or grey.
// jpeglib.h takes size_t and FILE from headers before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <memory>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"

namespace tessal::services::printing::dotimage::internal {

namespace text = tessal::core::text;

namespace {

// Decodes a JPEG held in memory into a grey or RGB image, one scanline at a time. libjpeg reports
// a fatal error through a callback that must not return, so the callback formats the message and
// jumps back into decode_jpeg, which frees the decompressor and only then throws. The manager is
// the first member of its struct, which lets the callback get from libjpeg's pointer to the jump
// buffer and message.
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

}  // namespace

Image decode_jpeg(std::span<const std::uint8_t> bytes, bool to_l) {
    // These live on the heap so that a longjmp finds them whole: the pointers do not change after
    // setjmp, whereas a local changed since then would have an indeterminate value.
    auto cinfo = std::make_unique<jpeg_decompress_struct>();
    auto err = std::make_unique<JpegErr>();
    auto out = std::make_unique<Image>();
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    cinfo->err = jpeg_std_error(&err->mgr);
    err->mgr.error_exit = jpeg_error_exit;
    err->message[0] = 0;
    // Reached a second time, with a non-zero result, when any libjpeg call below fails.
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(cinfo.get());
        invalid(text::fmt(_("Cannot decode image: %s"), err->message));
    }
    jpeg_create_decompress(cinfo.get());
    jpeg_mem_src(cinfo.get(), bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(cinfo.get(), TRUE);
    if (cinfo->image_width == 0 || cinfo->image_height == 0 || cinfo->image_width > MAX_SIDE ||
        cinfo->image_height > MAX_SIDE || std::uint64_t(cinfo->image_width) * cinfo->image_height > MAX_PIXELS) {
        // check_size refuses by throwing, and no destructor frees the decompressor, so it is
        // destroyed first.
        std::uint64_t w = cinfo->image_width, h = cinfo->image_height;
        jpeg_destroy_decompress(cinfo.get());
        check_size(w, h);
    }
    // libjpeg turns YCCK into CMYK but neither into RGB or grey, so both are taken as four
    // components and converted in the loop below.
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
        // Taken before the read, which advances output_scanline and so also ends the loop.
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
            // With inverted values, colour times black gives the light left: stored 255, 128, 0
            // with black 128 becomes R 128, G 64, B 0, or grey 76.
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
    // Moved explicitly, as returning *out alone would copy the pixels.
    return std::move(*out);
}

}  // namespace tessal::services::printing::dotimage::internal
