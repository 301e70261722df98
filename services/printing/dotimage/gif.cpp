// GIF: the first frame on its screen, its own size checked before its pixels are read.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "services/printing/dotimage/internal.hpp"

namespace tessal::services::printing::dotimage::internal {

namespace text = tessal::core::text;

namespace {

// Feeds giflib from a span in memory and paints the first frame onto an RGBA canvas the size of
// the GIF's screen. Control walks the records, remembering the transparent index of a graphics
// control extension, until an image descriptor turns up; then the indices are read whole and
// looked up in a colour table. Screen and frame are each measured before the buffer that depends
// on them is allocated. Failures leave as exceptions thrown here, outside giflib's own calls.
struct GifSource {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

// Near the end of the data it hands over what is left, perhaps 0 bytes, and giflib takes the short
// count as a read error. pos never passes the size, so the subtraction cannot wrap.
int gif_read_mem(GifFileType* gif, GifByteType* dst, int len) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), src->bytes.size() - src->pos);
    std::memcpy(dst, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

}  // namespace

// Only the first frame is read, record by record: its own size is checked
// before any of its pixels are taken, as a frame may claim far more than the
// screen it is drawn on.
Image decode_gif(std::span<const std::uint8_t> bytes) {
    GifSource src{bytes, 0};
    int err = 0;
    GifFileType* gif = DGifOpen(&src, gif_read_mem, &err);
    if (!gif) invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(err)));
    // Closes the decoder on the normal return and on every throw below.
    std::unique_ptr<GifFileType, void (*)(GifFileType*)> hold(gif, [](GifFileType* g) {
        int e = 0;
        DGifCloseFile(g, &e);
    });
    auto fail = [&] { invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(gif->Error))); };
    check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
               static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
    // -1 matches no pixel index, as those run from 0 to 255, so a GIF without a transparent colour
    // keeps all its dots.
    int transparent = -1;
    bool seen_gcb = false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) != GIF_OK) fail();
        if (type == TERMINATE_RECORD_TYPE)
            invalid(text::fmt(_("Cannot decode image: %s"), GifErrorString(D_GIF_ERR_NO_IMAG_DSCR)));
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) fail();
            GraphicsControlBlock gcb;
            // The first control block that parses wins; block[0] is its length and the data starts
            // one byte on.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && !seen_gcb &&
                DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                transparent = gcb.TransparentColor;
                seen_gcb = true;
            }
            // The remaining sub-blocks must be drained, or the next record type would be read from
            // the middle of this extension.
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
    // Interlaced rows arrive in four passes and are put straight in their final place: for a
    // height of 10, rows 0 8, then 4, then 2 6, then 1 3 5 7 9.
    if (d.Interlace) {
        static constexpr int offsets[] = {0, 4, 2, 1}, jumps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int y = offsets[pass]; y < d.Height; y += jumps[pass])
                if (DGifGetLine(gif, raster.data() + static_cast<std::size_t>(y) * d.Width, d.Width) != GIF_OK) fail();
    } else if (DGifGetLine(gif, raster.data(), static_cast<int>(raster.size())) != GIF_OK) {
        fail();
    }
    // The frame's own table takes precedence over the screen's.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) invalid(_("Cannot decode image: GIF without a colour table"));
    Image out;
    out.mode = Mode::rgba;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    // Zero alpha everywhere: what the frame does not cover stays transparent and turns white when
    // flattened to grey.
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
    for (int y = 0; y < d.Height; ++y) {
        int ty = d.Top + y;
        if (ty < 0 || ty >= out.height) continue;
        for (int x = 0; x < d.Width; ++x) {
            int tx = d.Left + x;
            if (tx < 0 || tx >= out.width) continue;
            int idx = raster[static_cast<std::size_t>(y) * d.Width + x];
            // An index past the end of the table is left transparent too, rather than read beyond
            // Colors.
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

}  // namespace tessal::services::printing::dotimage::internal
