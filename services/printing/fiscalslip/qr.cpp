// The verification QR: the page's picture read and eroded, or the printer's own QR command.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/translation/lingokit.hpp"
#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

namespace dot = tessal::services::printing::dotimage;
using nlohmann::json;
using namespace internal;

namespace {

// Python-style repr of a few bytes, as the size warning shows the file's magic.
std::string bytes_repr(std::span<const std::uint8_t> b) {
    // Printable ASCII stays as it is and other bytes turn into escapes, so the start of a PNG, 89
    // 50 4E 47 0D 0A, reads b'\x89PNG\r\n' in the log.
    std::string out = "b'";
    for (std::uint8_t c : b) {
        if (c == '\\' || c == '\'') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += text::fmt("\\x%s", std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]});
    }
    return out + "'";
}

// JPEG keeps its size in the first start-of-frame segment.
std::optional<std::pair<long long, long long>> jpeg_size(std::span<const std::uint8_t> d) {
    // Walks the segment chain without decoding any picture data. Broken or truncated structure
    // gives none, and load_qr_image then leaves the verdict to the real decoder.
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) return std::nullopt;
        const std::uint8_t m = d[i + 1];
        // Extra 0xFF bytes may pad the space before a marker, so step by one and look again.
        if (m == 0xFF) {
            ++i;
            continue;
        }
        // These markers stand alone with no length field. Reading a length here would jump to a
        // wrong offset.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        const std::size_t len = (std::size_t(d[i + 2]) << 8) | d[i + 3];
        // C4, C8 and CC lie inside the start-of-frame range but do not describe a frame.
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            // The frame holds the height at i+5 and the width at i+7, both high byte first. They
            // are swapped here because callers expect width, then height.
            if (i + 9 > d.size()) return std::nullopt;
            return std::pair{(long long)((d[i + 7] << 8) | d[i + 8]), (long long)((d[i + 5] << 8) | d[i + 6])};
        }
        // The length counts its own two bytes, so a smaller value cannot be a real segment.
        if (len < 2) return std::nullopt;
        i += 2 + len;
    }
    return std::nullopt;
}

// A pixel equal to the threshold becomes white. The loop treats each byte as one grey pixel, so
// the picture must already be single-channel.
Image threshold_l(const Image& l, int threshold) {
    Image out = l;
    for (auto& p : out.pixels) p = p < threshold ? 0 : 255;
    return out;
}

// Plain decimal notation: sign, digits with an optional point, optional exponent.
bool is_decimal(const std::string& s) {
    // The whole string must match: ".5", "5." and "-1e3" pass, while ".", "1e" and "2 mm" fail.
    std::size_t i = 0, n = s.size(), digits = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == n;
}

}  // namespace

// ---------------------------------------------------------------- QR erosion setting

double resolve_qr_erode(const json& raw) {
    // Takes a setting of any JSON type and does not throw for a wrong one: what cannot be read as
    // a number gives the default. Both booleans end there, false here and true in the last branch,
    // whereas a numeric 0 counts as a real value.
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return DEFAULT_QR_ERODE;
    double v;
    if (raw.is_number()) {
        v = raw.get<double>();
    } else if (raw.is_string()) {
        const std::string s = text::trim(raw.get<std::string>());
        if (s.empty()) return DEFAULT_QR_ERODE;
        const std::string low = text::lower(s);
        const std::string bare = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
        // Infinity is let through on purpose, because the clamp below turns it into the nearest
        // limit.
        if (bare == "inf" || bare == "infinity") v = low[0] == '-' ? -INFINITY : INFINITY;
        else if (bare == "nan") v = NAN;
        else {
            // Plain decimal notation only: strtod would also take hex and other spellings.
            if (!is_decimal(s)) return DEFAULT_QR_ERODE;
            v = std::strtod(s.c_str(), nullptr);
        }
    } else {
        return DEFAULT_QR_ERODE;
    }
    // NaN compares false with both limits and would pass through the clamp unchanged, so it has to
    // be caught first.
    if (std::isnan(v)) return DEFAULT_QR_ERODE;
    v = std::clamp(v, QR_ERODE_MIN, QR_ERODE_MAX);
    // Snaps to a whole number of steps. A value exactly between two steps goes to the even one in
    // the default rounding mode.
    return std::nearbyint(v / QR_ERODE_STEP) * QR_ERODE_STEP;
}

// Runs the value through resolve_qr_erode first, so the text shows the amount that will be applied
// rather than the one typed. Whole amounts lose their decimal point.
std::string format_qr_erode(double n) {
    const double r = resolve_qr_erode(n);
    if (r == std::floor(r)) return std::to_string(static_cast<long long>(r));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", r);
    return buf;
}

// ---------------------------------------------------------------- verification QR

namespace internal {

// Samples the source at the centre of each target pixel and blends nothing, so a two-tone picture
// stays two-tone. Going from 4 columns to 2 picks columns 1 and 3; going from 2 to 4 picks 0, 0,
// 1, 1. The source needs at least one pixel each way.
Image resize_nearest(const Image& img, int width, int height) {
    Image out;
    out.mode = img.mode;
    out.width = width;
    out.height = height;
    const int ch = img.channels();
    out.pixels.resize(static_cast<std::size_t>(width) * height * ch);
    // The column choice is the same for each row, so it is worked out once.
    std::vector<int> xs(width);
    for (int x = 0; x < width; ++x) xs[x] = std::min(img.width - 1, static_cast<int>((x + 0.5) * img.width / width));
    for (int y = 0; y < height; ++y) {
        const int sy = std::min(img.height - 1, static_cast<int>((y + 0.5) * img.height / height));
        const std::uint8_t* src = img.row(sy);
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < ch; ++c) dst[x * ch + c] = src[xs[x] * ch + c];
    }
    return out;
}

}  // namespace internal

namespace detail {

// Thins the black modules to make up for dots that spread on paper: one max_filter3 pass per whole
// unit, then one pass at double size for a remaining step.
Image apply_qr_erode(const Image& bw, double amount) {
    const double n = resolve_qr_erode(amount);
    if (n <= 0) return bw;
    const int full = static_cast<int>(n);
    // The small tolerance keeps a step from being lost to floating-point rounding.
    const bool half = (n - full) >= QR_ERODE_STEP - 1e-9;
    Image img = bw;
    for (int i = 0; i < full; ++i) img = dot::max_filter3(img);
    if (half) {
        const int w = img.width, h = img.height;
        // On the way back, column x is read from column 2x+1 of the doubled picture. Its
        // neighbours there come from source columns x and x+1, so this pass looks to one side
        // only, which is what makes it weaker than a whole one.
        Image big = dot::max_filter3(resize_nearest(img, 2 * w, 2 * h));
        img = resize_nearest(big, w, h);
    }
    return img;
}

// Builds the commands that let the printer draw the code itself. Empty data gives an empty result,
// which build_fiscalslip_raster reads as "no native QR"; bad or overlong data throws.
Bytes escpos_qr(const std::string& data, const EscposQrOptions& options) {
    if (data.empty()) return {};
    for (std::size_t i = 0; i < data.size();) {
        auto cp = next_cp(data, i);
        if (!cp) invalid(_("QR data is not valid UTF-8 text"));
        i += cp->second;
    }
    if (data.size() > MAX_QR_DATA)
        invalid(text::fmt(_("QR data is too long for the printer's QR command: %s bytes (at most %s)"), data.size(),
                          MAX_QR_DATA));
    const int n = static_cast<int>(std::clamp(std::trunc(options.module), 1.0, 16.0));
    Bytes out;
    // Each command carries the size of its body, low byte first.
    auto gs_k = [&out](std::initializer_list<std::uint8_t> body) {
        append(out, {0x1D, 0x28, 0x6B, std::uint8_t(body.size() & 0xFF), std::uint8_t(body.size() >> 8)});
        append(out, body);
    };
    // Model, module size and error correction must be set before the data is stored, and the print
    // command comes last because it draws what was stored.
    gs_k({0x31, 0x41, 0x32, 0x00});
    gs_k({0x31, 0x43, std::uint8_t(n)});
    gs_k({0x31, 0x45, 0x30});
    // The count covers the three bytes 31 50 30 as well as the data: 300 bytes of data give 303,
    // sent as 2F 01.
    const std::size_t count = 3 + data.size();
    append(out, {0x1D, 0x28, 0x6B, std::uint8_t(count & 0xFF), std::uint8_t(count >> 8), 0x31, 0x50, 0x30});
    out.insert(out.end(), data.begin(), data.end());
    gs_k({0x31, 0x51, 0x30});
    return out;
}

std::optional<Image> scale_qr_for_paper(const std::optional<Image>& qr, int paper_dots) {
    if (!qr) return qr;
    // Takes 85% of the paper width, limited by QR_DOTS but not below 160. Paper of 384 dots allows
    // 326.
    const int cap = std::max(160, std::min(static_cast<int>(paper_dots * 0.85), QR_DOTS));
    if (qr->width == cap) return qr;
    // The result is forced square. Nearest sampling keeps the module edges hard.
    return resize_nearest(*qr, cap, cap);
}

// Makes a piece to be placed inside a running job: with cut and init off it neither ends the
// ticket nor resets the modes the caller has set.
Bytes qr_image_escpos_chunk(const Image& qr_img, int paper_dots, const QrImageEscposChunkOptions& options) {
    Image img = *scale_qr_for_paper(qr_img, paper_dots);
    if (img.mode != dot::Mode::l) img = dot::as_l_on_white(img);
    img = threshold_l(img, options.threshold);
    return dot::l_to_escpos(img, {.threshold = options.threshold, .cut = false, .init = false});
}

// Accepts bare base64 or a data URL, whose header up to the first comma is dropped. Faulty base64
// throws, and load_qr_image turns that into a missing picture.
Bytes strip_b64(const std::string& raw) {
    std::string s = text::trim(raw);
    if (s.empty()) return {};
    if (s.starts_with("data:")) {
        if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
    }
    auto r = text::base64_read(s);
    if (r.fault == text::Base64Fault::one_char_over)
        throw Error(text::fmt(
            "Invalid base64-encoded string: number of data characters (%s) cannot be 1 more than a multiple of 4",
            r.data_chars));
    if (r.fault == text::Base64Fault::padding) throw Error("Incorrect padding");
    return std::move(r.bytes);
}

// Reads the size from the header bytes alone, so an oversized picture is refused before memory is
// spent on decoding it. Unknown or short data gives none.
std::optional<std::pair<long long, long long>> peek_image_size(std::span<const std::uint8_t> d) {
    static const std::uint8_t png_magic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    auto be32 = [&](std::size_t i) {
        return (static_cast<long long>(d[i]) << 24) | (d[i + 1] << 16) | (d[i + 2] << 8) | d[i + 3];
    };
    auto le32s = [&](std::size_t i) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(d[i]) | (std::uint32_t(d[i + 1]) << 8) |
                                         (std::uint32_t(d[i + 2]) << 16) | (std::uint32_t(d[i + 3]) << 24));
    };
    if (d.size() >= 24 && std::equal(png_magic, png_magic + 8, d.begin())) return std::pair{be32(16), be32(20)};
    if (d.size() >= 10 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
        return std::pair{(long long)(d[6] | (d[7] << 8)), (long long)(d[8] | (d[9] << 8))};
    if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M')
        return std::pair{(long long)le32s(18), std::llabs((long long)le32s(22))};
    return std::nullopt;
}

bool qr_size_unusable(long long width, long long height) {
    // The side limits are tested before the product, so the multiplication runs only on small
    // positive numbers and cannot overflow.
    return width <= 0 || height <= 0 || width > MAX_QR_SIDE || height > MAX_QR_SIDE || width * height > MAX_QR_PIXELS;
}

// A failure here does not stop the ticket: it is logged and gives none, and both builders then
// fall back to a QR made from the URL.
std::optional<Image> load_qr_image(const std::string& raw_b64, const LoadQrImageOptions& options) {
    if (text::trim(raw_b64).empty()) return std::nullopt;
    try {
        const Bytes data = strip_b64(raw_b64);
        if (data.empty()) return std::nullopt;
        if (auto peeked = peek_image_size(data); peeked && qr_size_unusable(peeked->first, peeked->second)) {
            log().warning("TaxCore QR 尺寸异常 %sx%s magic=%s，跳过", peeked->first, peeked->second,
                          bytes_repr(std::span(data).first(std::min<std::size_t>(6, data.size()))));
            return std::nullopt;
        }
        // The opened picture's own header: this also covers JPEG.
        if (auto header = jpeg_size(data); header && qr_size_unusable(header->first, header->second)) {
            log().warning("TaxCore QR 尺寸异常 %sx%s，跳过", header->first, header->second);
            return std::nullopt;
        }
        // Transparent areas are white paper, whatever colour they carry.
        Image l = dot::as_l_on_white(dot::decode_image(data));
        // Binarise first, so the resize copies pure black and white. Erosion comes last, so its
        // amount is measured in dots of the QR_DOTS-sized picture whatever the size of the source.
        l = threshold_l(l, QR_BIN_THRESHOLD);
        l = resize_nearest(l, QR_DOTS, QR_DOTS);
        return apply_qr_erode(l, options.erode);
    } catch (const std::exception& e) {
        log().warning("TaxCore QR 解码失败: %s", e.what());
        return std::nullopt;
    }
}

}  // namespace detail

}  // namespace tessal::services::printing::fiscalslip
