// The ticket drawn whole as one picture, in a monospaced layout.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/device_discovery/deviceprofile.hpp"
#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

namespace dot = tessal::services::printing::dotimage;
namespace profile = tessal::core::device_discovery::deviceprofile;
using namespace internal;

namespace {

bool blank(const std::string& s) { return text::trim(s).empty(); }

}  // namespace

namespace detail {

// ---------------------------------------------------------------- raster layout

int char_cells(char32_t ch) {
    // Line breaks take no room. Characters of ambiguous width count as one cell; only wide and
    // fullwidth ones take two.
    if (ch == U'\r' || ch == U'\n') return 0;
    const int w = u_getIntPropertyValue(static_cast<UChar32>(ch), UCHAR_EAST_ASIAN_WIDTH);
    return (w == U_EA_FULLWIDTH || w == U_EA_WIDE) ? 2 : 1;
}

// Counts printed cells, not bytes or characters: "A中" is 3.
int line_cells(const std::string& s) {
    int n = 0;
    for (char32_t ch : utf8_to_u32(s)) n += char_cells(ch);
    return n;
}

// Falls back to the width of the glyph's box when the font reports no usable advance. The result
// is at least 1.
int glyph_advance(const Font& font, char32_t ch) {
    try {
        const int adv = static_cast<int>(font.advance(ch));
        if (adv > 0) return adv;
    } catch (const std::exception&) {}
    const auto box = font.bbox(ch);
    return std::max(1, box[2] - box[0]);
}

// Picks one cell size for the whole ticket from its longest line, so columns line up across body
// and footer. With 576 dots and at most 40 cells, the cell is 14 wide, the font starts at size 14
// and the line height is 20.
MonoLayout mono_layout(const std::vector<std::string>& lines, int paper_dots) {
    int max_cells = 0;
    for (const auto& l : lines) max_cells = std::max(max_cells, line_cells(l));
    // Short tickets are laid out as if they had 40 columns, which keeps their letters from growing
    // huge.
    const int cols = max_cells <= 0 ? TARGET_COLS : std::clamp(max_cells, 40, TARGET_COLS);
    // When the floor of 8 applies, a full line can be wider than the paper; draw_text_mono then
    // stops at the edge.
    const int cell_w = std::max(8, paper_dots / cols);
    int size = std::clamp(cell_w, 14, 32);
    Font font = load_cjk_font(size);
    // A wide font is shrunk until "M" fits its cell with one dot of slack, but not below size 12.
    while (size > 12 && glyph_advance(font, U'M') > cell_w + 1) {
        --size;
        font = load_cjk_font(size);
    }
    const int line_h = std::max(size + 6, static_cast<int>(std::lround(cell_w * 1.4)));
    log().info("TaxCore 等宽排版 paper=%s cols=%s cell=%s size=%s line_h=%s max_cells=%s", paper_dots, cols, cell_w,
               size, line_h, max_cells);
    return {font, line_h, cell_w, cols};
}

// Moves by whole cells instead of by the font's own advance, which keeps the journal's
// space-aligned columns straight.
void draw_text_mono(Image& draw, std::pair<int, int> xy, const std::string& s, const Font& font, int cell_w,
                    int paper_dots) {
    auto [x, y] = xy;
    for (char32_t ch : utf8_to_u32(s)) {
        if (ch == U'\n' || ch == U'\r') continue;
        const int cells = char_cells(ch);
        if (cells == 0) continue;
        if (ch != U' ') {
            const int gw = glyph_advance(font, ch);
            const int slot = cell_w * cells;
            // Centres the glyph in its slot. One wider than the slot starts at the left edge
            // rather than reaching back into the previous cell.
            const int ox = std::max(0, (slot - gw) / 2);
            font.draw(draw, x + ox, y, ch);
        }
        x += cell_w * cells;
        // The next character would start off the paper, so the rest of the line is dropped, not
        // wrapped.
        if (x >= paper_dots) break;
    }
}

// Stacks body, QR and footer on a white canvas. The height is computed first and the drawing then
// repeats the same steps, so a change to any gap must be made in both places.
Image compose_ticket_image(const ComposeTicketImageOptions& o) {
    const std::string body_text = o.body.empty() ? o.journal : o.body;
    const std::string footer_text = o.footer.empty() ? o.end_line : o.footer;
    std::vector<std::string> body = split_lines(body_text);
    const std::vector<std::string> footer = split_lines(footer_text);
    if (o.append_url_text && !blank(o.verification_url)) {
        body.emplace_back();
        body.push_back(text::trim(o.verification_url));
    }
    // Only lines with visible text set the cell size, so a long run of blanks cannot shrink the
    // print. If nothing is left, one empty line stands in and mono_layout uses TARGET_COLS.
    std::vector<std::string> sizing;
    for (const auto& l : body)
        if (!blank(l)) sizing.push_back(l);
    for (const auto& l : footer)
        if (!blank(l)) sizing.push_back(l);
    if (sizing.empty()) sizing.emplace_back();
    const MonoLayout lay = mono_layout(sizing, o.paper_dots);

    // Counts 8 dots on top, 12 above and 12 below the QR, and 8 under a footer.
    int h = 8 + static_cast<int>(body.size()) * lay.line_h;
    if (o.qr) h += 12 + std::min(o.qr->height, o.paper_dots) + 12;
    h += static_cast<int>(footer.size()) * lay.line_h;
    if (!footer.empty()) h += 8;
    Image canvas = Image::blank(o.paper_dots, std::max(h, 64));

    int y = 8;
    for (const auto& l : body) {
        draw_text_mono(canvas, {0, y}, l, lay.font, lay.cell_w, o.paper_dots);
        y += lay.line_h;
    }
    if (o.qr) {
        y += 12;
        // The row copy below moves one byte per pixel, so the QR must be single-channel like the
        // canvas.
        Image qr = o.qr->mode == dot::Mode::l ? *o.qr : dot::as_l_on_white(*o.qr);
        const int qw = std::min(qr.width, o.paper_dots);
        // A QR wider than the paper is reduced with its proportions kept.
        if (qr.width != qw)
            qr = resize_nearest(qr, qw,
                                std::max(1, static_cast<int>(static_cast<long long>(qr.height) * qw / qr.width)));
        const int left = std::max(0, (o.paper_dots - qr.width) / 2);
        for (int r = 0; r < qr.height; ++r) {
            // A QR taller than the room reserved for it is cut off here instead of being written
            // past the canvas.
            if (y + r >= canvas.height) break;
            std::memcpy(canvas.row(y + r) + left, qr.row(r),
                        static_cast<std::size_t>(std::min(qr.width, o.paper_dots - left)));
        }
        y += qr.height + 12;
    }
    for (const auto& l : footer) {
        draw_text_mono(canvas, {0, y}, l, lay.font, lay.cell_w, o.paper_dots);
        y += lay.line_h;
    }
    // Trims unused space to 8 dots below the last item. One body line of height 20 ends at y = 28,
    // so the 64-dot minimum canvas is cut to 36. Rows are stored top to bottom, one byte per
    // pixel, so shortening the buffer drops just the lowest ones.
    const int bottom = std::min(y + 8, canvas.height);
    if (bottom < canvas.height) {
        canvas.height = bottom;
        canvas.pixels.resize(static_cast<std::size_t>(canvas.width) * bottom);
    }
    return canvas;
}

// ---------------------------------------------------------------- the raster ticket

}  // namespace detail

namespace internal {

// The QR takes one of two routes: a loaded picture is drawn into the canvas, or else the URL is
// sent as a printer command after the raster. A URL that escpos_qr refuses throws out of this
// builder.
Bytes build_fiscalslip_raster(const BuildFiscalslipOptions& o) {
    const int dots = o.paper_dots ? profile::clamp_paper_dots(*o.paper_dots) : detail::PAPER_DOTS;
    const int compose_dots = dots;
    const int den = dot::resolve_density(o.density);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const int feed_n =
        receipt::resolve_cut_feed_lines(o.cut_feed_lines ? std::optional<double>(*o.cut_feed_lines) : std::nullopt);
    const std::optional<Image> qr_img = detail::load_qr_image(o.verification_qr_code, {.erode = erode_n});
    const std::string url = text::trim(o.verification_url);
    const std::string end = end_text(o.end_line);
    const JournalSplit split = split_journal_at_fiscal_end(o.journal);

    Bytes native_qr;
    if (!qr_img && !url.empty()) {
        native_qr = detail::escpos_qr(url);
        if (!native_qr.empty()) log().info("TaxCore QR 改用 ESC/POS 指令 url字符=%s", utf8_to_u32(url).size());
    }
    std::string body, footer;
    // The QR belongs at the journal's fiscal end, so the text is split there. Without such an end
    // the whole journal goes above it and the configured end line below.
    if (qr_img) {
        body = split.found ? split.before : o.journal;
        footer = split.found ? split.after : end;
    } else if (!native_qr.empty()) {
        // The footer stays out of the picture here, since it has to be printed after the native
        // QR.
        body = split.found ? split.before : o.journal;
    } else {
        body = o.journal;
        // A journal with its own fiscal end already shows the closing line; adding one would print
        // it twice.
        footer = split.found ? "" : end;
    }
    const std::optional<Image> qr_for_canvas =
        (qr_img && native_qr.empty()) ? detail::scale_qr_for_paper(qr_img, dots) : std::nullopt;
    const Image picture = detail::compose_ticket_image({.body = body,
                                                        .qr = qr_for_canvas,
                                                        .footer = footer,
                                                        .append_url_text = !qr_img && native_qr.empty(),
                                                        .verification_url = url,
                                                        .paper_dots = compose_dots});
    const Bytes png = dot::encode_png(picture);
    const std::string raster_fit = dot::FIT_FILL;
    // The raster job may cut only when nothing follows it. With a native QR the cut is left to
    // cut_tail at the end, otherwise the code would land on the next piece of paper.
    Bytes job = dot::png_to_escpos(png, {.max_width = dots,
                                         .threshold = dot::density_threshold(den),
                                         .cut = native_qr.empty(),
                                         .feed_lines_before_cut = feed_n,
                                         .partial_cut = true,
                                         .fit_mode = raster_fit});
    if (native_qr.empty()) return receipt::ensure_feed_before_cut(job, {.lines = feed_n});

    std::string footer_text = strip_lf(split.found ? split.after : end);
    // A journal may end right at its fiscal end, leaving just line feeds; the configured line is
    // used then.
    if (footer_text.empty()) footer_text = end;
    // The end line may carry the journal's own language: print it in the
    // double-byte mode of the text ticket rather than as question marks.
    const bool ascii = std::all_of(footer_text.begin(), footer_text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Alignment is set to centre for the QR and back to left for the closing text.
    append(job, {0x1B, 0x61, 0x01});
    append(job, native_qr);
    append(job, {0x1B, 0x61, 0x00});
    if (!ascii) append(job, {0x1C, 0x26});
    append(job, detail::encode_escpos_text(footer_text));
    // The line feed prints the closing line while the double-byte mode is still on; the mode is
    // left afterwards.
    job.push_back(0x0A);
    if (!ascii) append(job, {0x1C, 0x2E});
    append(job, detail::cut_tail(feed_n));
    return job;
}

}  // namespace internal

}  // namespace tessal::services::printing::fiscalslip
