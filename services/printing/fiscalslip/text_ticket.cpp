// The ticket in the printer's own double-byte font.
#include <algorithm>
#include <cstring>

#include "core/device_discovery/deviceprofile.hpp"
#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

namespace dot = tessal::services::printing::dotimage;
namespace profile = tessal::core::device_discovery::deviceprofile;
using nlohmann::json;
using namespace internal;

namespace {

std::string rstrip_ws(const std::string& s) {
    // strchr also finds the terminating zero of its list, so without the extra test a NUL byte
    // would count as blank and be removed.
    std::size_t b = s.size();
    while (b > 0 && std::strchr(" \t\r\n\f\v", s[b - 1]) && s[b - 1] != '\0') --b;
    return s.substr(0, b);
}

}  // namespace

namespace detail {

// ---------------------------------------------------------------- text-mode pieces

int paper_cols(std::optional<int> paper_dots) {
    // Widths are clamped before the choice, and 500 dots is the dividing line: 576 gives
    // PAPER_COLS_80, 384 gives PAPER_COLS_58.
    const int dots = paper_dots ? profile::clamp_paper_dots(*paper_dots) : PAPER_DOTS;
    return dots >= 500 ? PAPER_COLS_80 : PAPER_COLS_58;
}

// Centres the fixed layout width rather than the actual lines, so the padding does not vary with
// the text. A layout of 40 in 48 columns would give 4 blanks.
int block_left_pad(const std::vector<std::string>& /*lines*/, int cols) {
    const int layout = std::min(cols, TAXCORE_LAYOUT_COLS);
    return std::max(0, (cols - layout) / 2);
}

// Sets the left margin and then the width, each as 16 bits with the low byte first: 576 becomes 40
// 02. Clamping keeps larger values from wrapping round, and the width is at least 1.
Bytes gs_set_print_area(long long left_dots, long long width_dots) {
    const auto left = static_cast<unsigned>(std::clamp<long long>(left_dots, 0, 65535));
    const auto width = static_cast<unsigned>(std::clamp<long long>(width_dots, 1, 65535));
    return {0x1D, 0x4C, std::uint8_t(left & 0xFF),  std::uint8_t(left >> 8),
            0x1D, 0x57, std::uint8_t(width & 0xFF), std::uint8_t(width >> 8)};
}

// Feeds before cutting, so the last lines have moved past the blade.
Bytes cut_tail(std::optional<int> feed_lines) {
    const int n = receipt::resolve_cut_feed_lines(feed_lines ? std::optional<double>(*feed_lines) : std::nullopt);
    return {0x1B, 0x64, std::uint8_t(n), 0x1D, 0x56, 0x00};
}

// ---------------------------------------------------------------- the text ticket

}  // namespace detail

namespace internal {

// Sends the journal as text in the printer's font, with the QR between body and footer. Printer
// modes are switched around the QR and restored after it, so their order matters.
Bytes build_fiscalslip_text(const BuildFiscalslipOptions& o) {
    const int dots = o.paper_dots ? profile::clamp_paper_dots(*o.paper_dots) : detail::PAPER_DOTS;
    const std::string fit = dot::resolve_fit_mode(o.fit_mode ? json(*o.fit_mode) : json(nullptr));
    const int den = dot::resolve_density(o.density);
    const int qr_threshold = dot::density_threshold(den);
    const int cols = detail::paper_cols(dots);
    const std::string end = end_text(o.end_line);
    const JournalSplit split = split_journal_at_fiscal_end(o.journal);
    const std::string url = text::trim(o.verification_url);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const std::optional<Image> qr_img = detail::load_qr_image(o.verification_qr_code, {.erode = erode_n});
    const bool has_qr = !url.empty() || qr_img.has_value();

    std::string body, footer;
    // With a QR the journal is split at its fiscal end to make room for it. Without one, a journal
    // that has that end is printed whole and needs no footer.
    if (has_qr && split.found) body = split.before, footer = split.after;
    else if (!split.found) body = o.journal, footer = end;
    else body = o.journal;
    const std::vector<std::string> body_lines = split_lines(body), footer_lines = split_lines(footer);

    const bool center = fit == dot::FIT_CENTER;
    const int layout_cols = std::min(cols, detail::TAXCORE_LAYOUT_COLS);
    const int layout_dots = std::min(layout_cols * detail::FONT_A_DOTS, dots);
    // Centring uses the printer's margin where there is room: a 480-dot layout on 576-dot paper
    // gets 48. Leading blanks are used only if that margin is 0, so the two do not add up.
    const int margin_dots = center ? std::max(0, (dots - layout_dots) / 2) : 0;
    int pad = 0;
    if (center && margin_dots == 0) {
        std::vector<std::string> all = body_lines;
        all.insert(all.end(), footer_lines.begin(), footer_lines.end());
        pad = detail::block_left_pad(all, cols);
    }

    Bytes buf;
    auto emit_lines = [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            // Trailing blanks are dropped because on a full line they could wrap and leave an
            // empty line behind.
            std::string raw = rstrip_ws(line);
            if (pad > 0) raw = std::string(static_cast<std::size_t>(pad), ' ') + raw;
            append(buf, detail::encode_escpos_text(raw));
            buf.push_back(0x0A);
        }
    };
    // The reset must come first, since it would undo the font, margin and mode commands that
    // follow.
    append(buf, {0x1B, 0x40});
    append(buf, {0x1B, 0x4D, 0x00});
    if (center && margin_dots > 0) append(buf, detail::gs_set_print_area(margin_dots, layout_dots));
    append(buf, {0x1C, 0x26});
    append(buf, {0x1B, 0x61, 0x00});
    emit_lines(body_lines);
    if (has_qr) {
        // Leaves the double-byte mode and opens the full paper width, so the QR is centred on the
        // paper and not inside the text margins. The preceding line feed matters too: margins take
        // effect at the start of a line.
        append(buf, {0x1C, 0x2E});
        append(buf, detail::gs_set_print_area(0, dots));
        append(buf, {0x1B, 0x61, 0x01});
        // The picture wins over the URL. If there is none, has_qr guarantees that the URL is not
        // empty.
        if (qr_img) {
            append(buf, detail::qr_image_escpos_chunk(*qr_img, dots, {.threshold = qr_threshold}));
            log().info("TaxCore 文本模式 QR=验证图 pad=%s margin_dots=%s dens=%s erode=%s", pad, margin_dots, den,
                       erode_n);
        } else {
            append(buf, detail::escpos_qr(url, {.module = 8}));
            log().info("TaxCore 文本模式 QR=GS(k) url字符=%s", utf8_to_u32(url).size());
        }
        // Puts alignment, margins and double-byte mode back for the footer, in step with what was
        // set before the body.
        append(buf, {0x1B, 0x61, 0x00});
        if (center && margin_dots > 0) append(buf, detail::gs_set_print_area(margin_dots, layout_dots));
        append(buf, {0x1C, 0x26});
    }
    emit_lines(footer_lines);
    append(buf, detail::cut_tail(o.cut_feed_lines));
    log().info(
        "TaxCore ESC/POS 文本模式 bytes=%s cols=%s pad=%s margin_dots=%s fit=%s dens=%s feed=%s erode=%s lines=%s "
        "has_qr=%s",
        buf.size(), cols, pad, margin_dots, fit, den, o.cut_feed_lines, erode_n,
        body_lines.size() + footer_lines.size(), has_qr);
    return buf;
}

}  // namespace internal

}  // namespace tessal::services::printing::fiscalslip
