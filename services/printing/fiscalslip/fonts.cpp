// The fonts the raster ticket is drawn with, the built-in fallback among them.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/rodata_section.hpp"
#include "platform/system.hpp"
#include "services/printing/fiscalslip/internal.hpp"

// The fallback font travels inside the program, so a station without any CJK
// font (or without its assets folder) still prints a readable ticket.
__asm__(TESSAL_RODATA_SECTION
        ".balign 16\n"
        ".global tessal_builtin_font_start\n"
        "tessal_builtin_font_start:\n"
        ".incbin \"" TESSAL_BUILTIN_FONT
        "\"\n"
        ".global tessal_builtin_font_end\n"
        "tessal_builtin_font_end:\n" TESSAL_RODATA_SECTION_END);
// Declared as arrays, so the name itself is the label's address, and with C linkage to match the
// assembler's symbol. The font's length is the end label minus the start label.
extern "C" const unsigned char tessal_builtin_font_start[];
extern "C" const unsigned char tessal_builtin_font_end[];

namespace tessal::services::printing::fiscalslip {

using namespace internal;

namespace detail {

// The FreeType handles behind a Font. Copies of a Font share one Face through the shared_ptr, and
// the handles are released with the last copy.
struct Font::Face {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    std::filesystem::path path;
    int index = 0;
    int size = 0;
    bool builtin = false;
    // The face belongs to the library, so it has to go first. Either handle may still be null when
    // open_font threw halfway.
    ~Face() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

namespace {

// A font file that the loader cannot use (missing, unreadable, no font, no such face).
struct FontLoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Opens one face at one size. A file that can't be used throws FontLoadError, which load_cjk_font
// catches to try the next one; a font engine that does not start throws Error, which it lets
// through. The shared_ptr cleans up on each of these exits.
Font open_font(const std::filesystem::path& path, int index, int size, bool builtin) {
    auto f = std::make_shared<Font::Face>();
    f->path = path;
    f->index = index;
    f->size = size;
    f->builtin = builtin;
    if (FT_Init_FreeType(&f->lib) != 0) throw Error(_("Cannot start the font engine"));
    FT_Error err;
    // FreeType does not copy a memory font, so the bytes must outlive the face; these are part of
    // the program image and do.
    if (builtin)
        err = FT_New_Memory_Face(f->lib, tessal_builtin_font_start,
                                 static_cast<FT_Long>(tessal_builtin_font_end - tessal_builtin_font_start), index,
                                 &f->face);
    else err = FT_New_Face(f->lib, path.string().c_str(), index, &f->face);
    if (err != 0) {
        // Keeps the destructor from releasing a face that was never opened.
        f->face = nullptr;
        throw FontLoadError(
            text::fmt("cannot open font %s face %s (FreeType error %s)", path.string(), index, int(err)));
    }
    // Width 0 means the same as the height. A size below 1 is opened at 1 pixel, though size()
    // still reports the number asked for.
    if (FT_Set_Pixel_Sizes(f->face, 0, static_cast<FT_UInt>(std::max(1, size))) != 0)
        throw FontLoadError(text::fmt("font %s has no size %s", path.string(), size));
    return Font(f);
}

}  // namespace

// FreeType counts in 1/64 pixel, so an advance of 672 is 10.5 pixels. The load overwrites the
// face's single glyph slot, which copies of this Font share, so values must be read before the
// next load.
double Font::advance(char32_t ch) const {
    if (FT_Load_Char(face_->face, ch, FT_LOAD_DEFAULT) != 0) throw Error("glyph cannot be loaded");
    return face_->face->glyph->advance.x / 64.0;
}

std::array<int, 4> Font::bbox(char32_t ch) const {
    if (FT_Load_Char(face_->face, ch, FT_LOAD_DEFAULT) != 0) throw Error("glyph cannot be loaded");
    const FT_Glyph_Metrics& m = face_->face->glyph->metrics;
    // FreeType measures up from the baseline, while the box counts down from the text's top. With
    // an ascender of 14 and a bearing of 10 pixels, top is 4.
    const int asc = static_cast<int>(face_->face->size->metrics.ascender >> 6);
    const int left = static_cast<int>(m.horiBearingX >> 6);
    const int top = asc - static_cast<int>(m.horiBearingY >> 6);
    // Adding 63 before the shift rounds up, so a partly covered pixel counts: a width of 650 units
    // gives 713 >> 6 = 11 pixels.
    return {left, top, left + static_cast<int>((m.width + 63) >> 6), top + static_cast<int>((m.height + 63) >> 6)};
}

void Font::draw(Image& img, int x, int y, char32_t ch) const {
    // A glyph that can't be rendered is left out and the rest of the ticket goes on, whereas
    // advance and bbox throw in that case.
    if (FT_Load_Char(face_->face, ch, FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot g = face_->face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int base = y + static_cast<int>(face_->face->size->metrics.ascender >> 6);
    // bitmap_top is the height above the baseline. For y 100, ascender 14 and bitmap_top 10, the
    // baseline is 114 and the first row lands on 104.
    const int x0 = x + g->bitmap_left, y0 = base - g->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const int py = y0 + static_cast<int>(r);
        // Rows and columns outside the picture are skipped, so a glyph may hang over an edge
        // without writing past the buffer.
        if (py < 0 || py >= img.height) continue;
        // Rows are pitch bytes apart, which can differ from the width because of padding.
        const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        std::uint8_t* dst = img.row(py);
        for (unsigned c = 0; c < bm.width; ++c) {
            const int px = x0 + static_cast<int>(c);
            if (px < 0 || px >= img.width) continue;
            unsigned a;
            // One-bit glyphs hold eight pixels per byte, leftmost in the highest bit: column 10 is
            // byte 1, mask 0x20. Other glyphs are read as one coverage byte per pixel.
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) a = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
            else a = src[c];
            // Blends towards black by coverage, with 127 added for rounding: on white, coverage
            // 128 gives (255 * 127 + 127) / 255 = 127. Coverage 0 leaves the pixel alone, so
            // overlapping glyphs do not erase each other.
            dst[px] = static_cast<std::uint8_t>((dst[px] * (255 - a) + 127) / 255);
        }
    }
}

const std::filesystem::path& Font::path() const { return face_->path; }
int Font::face_index() const { return face_->index; }
int Font::size() const { return face_->size; }
bool Font::is_builtin() const { return face_->builtin; }

std::vector<FontCandidate> cjk_font_candidates() {
    namespace fs = std::filesystem;
    const char* wd = std::getenv("WINDIR");
    const fs::path windir = wd ? fs::path(wd) : fs::path("C:\\Windows");
    const fs::path noto_otf = fs::path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    const fs::path noto_ttf = fs::path("/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc");
    const fs::path asset = fs::path("assets") / "fonts" / "NotoSansCJKsc-Regular.otf";
    // The order is the preference, as the first file that opens is used; the program's own assets
    // therefore come before system fonts. Paths of other platforms simply don't exist and are
    // passed over.
    return {
        {core::paths::app_src_root() / asset, 0},
        {core::paths::install_dir() / "app" / asset, 0},
        {noto_otf, 7},
        {noto_ttf, 7},
        {windir / "Fonts" / "simsun.ttc", 0},
        {windir / "Fonts" / "simsunb.ttf", 0},
        {windir / "Fonts" / "msyh.ttc", 0},
        {windir / "Fonts" / "simhei.ttf", 0},
        {windir / "Fonts" / "CascadiaMono.ttf", 0},
        {windir / "Fonts" / "consola.ttf", 0},
        {noto_otf, 2},
        {noto_otf, 0},
        {noto_ttf, 2},
        {fs::path("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"), 0},
        {fs::path("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"), 0},
        {fs::path("/System/Library/Fonts/PingFang.ttc"), 0},
    };
}

namespace {
// Guards candidates_override, which is written by the setter and read at each font load.
std::mutex candidates_mu;
std::optional<std::vector<FontCandidate>> candidates_override;
}  // namespace

// An empty list is not the same as none: it leaves nothing to try, so loading goes straight to the
// built-in font.
void set_font_candidates_override(std::optional<std::vector<FontCandidate>> candidates) {
    std::lock_guard lock(candidates_mu);
    candidates_override = std::move(candidates);
}

namespace {
// The font compiled into the program, used when no candidate loads.
Font builtin_font(int size) { return open_font("<built-in>", 0, size, true); }
}  // namespace

Font load_cjk_font(double size) {
    // Fractions are cut off, not rounded: 23.9 loads at 23 pixels.
    const int s = static_cast<int>(std::trunc(size));
    std::vector<FontCandidate> candidates;
    {
        std::lock_guard lock(candidates_mu);
        // The list is copied under the lock, so the slow opening of files below happens without
        // holding it.
        candidates = candidates_override ? *candidates_override : cjk_font_candidates();
    }
    for (const FontCandidate& c : candidates) {
        std::error_code ec;
        // The error_code form reports an unreadable path as false instead of throwing, so one bad
        // folder does not end the search.
        if (!std::filesystem::is_regular_file(c.path, ec)) continue;
        try {
            return open_font(c.path, c.face_index, s, false);
        } catch (const FontLoadError&) {}
        // A collection may have fewer faces than the index asks for; its first face is then tried
        // before the file is given up.
        try {
            return open_font(c.path, 0, s, false);
        } catch (const FontLoadError&) {}
    }
    log().warning("未找到中文字体，回退默认字体（中文可能方框） platform=%s", platform::system_name());
    // Outside any try block, so if even the built-in font fails to open, the exception reaches the
    // caller.
    return builtin_font(s);
}

}  // namespace detail

}  // namespace tessal::services::printing::fiscalslip
