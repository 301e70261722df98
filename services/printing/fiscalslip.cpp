#include "services/printing/fiscalslip.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif
#include <unicode/uchar.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cctype>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/system.hpp"
#include "services/printing/bytecourier.hpp"

// The fallback font travels inside the program, so a station without any CJK
// font (or without its assets folder) still prints a readable ticket.
#ifdef _WIN32
// COFF has no .previous: the read-only data section is named, and the code
// section taken back by name after it.
#define TESSAL_FONT_SECTION ".section .rdata,\"dr\"\n"
#define TESSAL_FONT_SECTION_END ".text\n"
#else
#define TESSAL_FONT_SECTION ".section .rodata\n"
#define TESSAL_FONT_SECTION_END ".previous\n"
#endif
__asm__(TESSAL_FONT_SECTION
        ".balign 16\n"
        ".global tessal_builtin_font_start\n"
        "tessal_builtin_font_start:\n"
        ".incbin \"" TESSAL_BUILTIN_FONT "\"\n"
        ".global tessal_builtin_font_end\n"
        "tessal_builtin_font_end:\n"
        TESSAL_FONT_SECTION_END);
extern "C" const unsigned char tessal_builtin_font_start[];
extern "C" const unsigned char tessal_builtin_font_end[];

namespace tessal::services::printing::fiscalslip {

namespace text = tessal::core::text;
namespace dot = tessal::services::printing::dotimage;
namespace profile = tessal::core::device_discovery::deviceprofile;
using nlohmann::json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("services.printing.fiscalslip"); }

void append(Bytes& out, std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b); }
void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// One UTF-8 sequence at s[i]: its code point and length, or none when the bytes
// there are not valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> next_cp(const std::string& s, std::size_t i) {
    std::size_t end = i;
    auto cp = core::text::next_code_point(s, end);
    if (!cp) return std::nullopt;
    return std::pair{*cp, end - i};
}

#ifdef _WIN32
// The system's code pages stand in for iconv: 54936 is GB18030, 936 GBK.
// Strict as iconv is: text that does not map gives none, never '?'.
std::optional<Bytes> iconv_strict(const std::string& in, const char* to) {
    const std::string_view name(to);
    if (in.empty()) return Bytes{};
    const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (wn <= 0) return std::nullopt;
    if (name == "UTF-8") return Bytes(in.begin(), in.end());
    std::wstring wide(static_cast<std::size_t>(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), wide.data(), wn);
    const UINT cp = name == "GB18030" ? 54936 : name == "GBK" ? 936 : 0;
    if (!cp) return std::nullopt;
    if (cp == 54936) {
        // GB18030 maps every code point (the text is valid UTF-16 here), so no
        // error flag is needed. Planes 1-16 map to four bytes by the
        // standard's linear rule (from 90 30 81 30 on); some systems' tables
        // stop at the BMP.
        Bytes out;
        std::size_t run = 0;
        auto flush = [&](std::size_t end) {
            if (end == run) return true;
            const int n = WideCharToMultiByte(54936, 0, wide.data() + run,
                                              static_cast<int>(end - run), nullptr, 0, nullptr, nullptr);
            if (n <= 0) return false;
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            WideCharToMultiByte(54936, 0, wide.data() + run, static_cast<int>(end - run),
                                reinterpret_cast<char*>(out.data() + at), n, nullptr, nullptr);
            return true;
        };
        for (std::size_t i = 0; i < wide.size(); ++i) {
            const auto hi = static_cast<char32_t>(wide[i]);
            if (hi < 0xD800 || hi > 0xDBFF || i + 1 >= wide.size()) continue;
            const auto lo = static_cast<char32_t>(wide[i + 1]);
            if (!flush(i)) return std::nullopt;
            char32_t off = ((hi - 0xD800) << 10 | (lo - 0xDC00));
            std::uint8_t b[4];
            b[3] = static_cast<std::uint8_t>(0x30 + off % 10);
            off /= 10;
            b[2] = static_cast<std::uint8_t>(0x81 + off % 126);
            off /= 126;
            b[1] = static_cast<std::uint8_t>(0x30 + off % 10);
            b[0] = static_cast<std::uint8_t>(0x90 + off / 10);
            out.insert(out.end(), b, b + 4);
            run = i + 2;
            ++i;
        }
        if (!flush(wide.size())) return std::nullopt;
        return out;
    }
    // GB18030 maps every code point; GBK reports the ones it replaced.
    BOOL used_default = FALSE;
    const DWORD flags = cp == 54936 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL* used = cp == 54936 ? nullptr : &used_default;
    const int n = WideCharToMultiByte(cp, flags, wide.data(), wn, nullptr, 0, nullptr, used);
    if (n <= 0 || used_default) return std::nullopt;
    Bytes out(static_cast<std::size_t>(n));
    WideCharToMultiByte(cp, flags, wide.data(), wn, reinterpret_cast<char*>(out.data()), n, nullptr, used);
    if (used_default) return std::nullopt;
    return out;
}
#else
std::optional<Bytes> iconv_strict(const std::string& in, const char* to) {
    iconv_t cd = ::iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    Bytes out(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    char* dst = reinterpret_cast<char*>(out.data());
    std::size_t dst_left = out.size();
    bool ok = true;
    while (src_left > 0) {
        if (::iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                const std::size_t used = out.size() - dst_left;
                out.resize(out.size() * 2);
                dst = reinterpret_cast<char*>(out.data()) + used;
                dst_left = out.size() - used;
                continue;
            }
            ok = false;
            break;
        }
    }
    if (ok && ::iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<std::size_t>(-1)) ok = false;
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - dst_left);
    return out;
}
#endif

// Code points where glibc's GB18030 follows a later edition of the standard
// than the printers' code page (or has no mapping at all): their bytes are
// put in from this table before iconv sees the rest of the line.
struct Gb18030Point {
    char32_t cp;
    std::uint8_t len;
    std::uint8_t bytes[4];
};
constexpr Gb18030Point GB18030_POINTS[] = {
    {0x1E3F, 4, {0x81, 0x35, 0xF4, 0x37}},
    {0x9FB4, 4, {0x82, 0x35, 0x90, 0x37}},
    {0x9FB5, 4, {0x82, 0x35, 0x90, 0x38}},
    {0x9FB6, 4, {0x82, 0x35, 0x90, 0x39}},
    {0x9FB7, 4, {0x82, 0x35, 0x91, 0x30}},
    {0x9FB8, 4, {0x82, 0x35, 0x91, 0x31}},
    {0x9FB9, 4, {0x82, 0x35, 0x91, 0x32}},
    {0x9FBA, 4, {0x82, 0x35, 0x91, 0x33}},
    {0x9FBB, 4, {0x82, 0x35, 0x91, 0x34}},
    {0xE78D, 2, {0xA6, 0xD9}},
    {0xE78E, 2, {0xA6, 0xDA}},
    {0xE78F, 2, {0xA6, 0xDB}},
    {0xE790, 2, {0xA6, 0xDC}},
    {0xE791, 2, {0xA6, 0xDD}},
    {0xE792, 2, {0xA6, 0xDE}},
    {0xE793, 2, {0xA6, 0xDF}},
    {0xE794, 2, {0xA6, 0xEC}},
    {0xE795, 2, {0xA6, 0xED}},
    {0xE796, 2, {0xA6, 0xF3}},
    {0xE7C7, 2, {0xA8, 0xBC}},
    {0xE816, 2, {0xFE, 0x51}},
    {0xE817, 2, {0xFE, 0x52}},
    {0xE818, 2, {0xFE, 0x53}},
    {0xE81E, 2, {0xFE, 0x59}},
    {0xE826, 2, {0xFE, 0x61}},
    {0xE82B, 2, {0xFE, 0x66}},
    {0xE82C, 2, {0xFE, 0x67}},
    {0xE831, 2, {0xFE, 0x6C}},
    {0xE832, 2, {0xFE, 0x6D}},
    {0xE83B, 2, {0xFE, 0x76}},
    {0xE843, 2, {0xFE, 0x7E}},
    {0xE854, 2, {0xFE, 0x90}},
    {0xE855, 2, {0xFE, 0x91}},
    {0xE864, 2, {0xFE, 0xA0}},
    {0xFE10, 4, {0x84, 0x31, 0x82, 0x36}},
    {0xFE11, 4, {0x84, 0x31, 0x82, 0x37}},
    {0xFE12, 4, {0x84, 0x31, 0x82, 0x38}},
    {0xFE13, 4, {0x84, 0x31, 0x82, 0x39}},
    {0xFE14, 4, {0x84, 0x31, 0x83, 0x30}},
    {0xFE15, 4, {0x84, 0x31, 0x83, 0x31}},
    {0xFE16, 4, {0x84, 0x31, 0x83, 0x32}},
    {0xFE17, 4, {0x84, 0x31, 0x83, 0x33}},
    {0xFE18, 4, {0x84, 0x31, 0x83, 0x34}},
    {0xFE19, 4, {0x84, 0x31, 0x83, 0x35}},
    {0x20087, 4, {0x95, 0x32, 0x90, 0x31}},
    {0x20089, 4, {0x95, 0x32, 0x90, 0x33}},
    {0x200CC, 4, {0x95, 0x32, 0x97, 0x30}},
    {0x215D7, 4, {0x95, 0x36, 0xB9, 0x37}},
    {0x2298F, 4, {0x96, 0x30, 0xBA, 0x35}},
    {0x241FE, 4, {0x96, 0x35, 0xB6, 0x30}},
};

std::optional<Bytes> encode_gb18030(const std::string& s) {
    Bytes out;
    std::size_t run = 0;  // start of the text not yet encoded
    auto flush = [&](std::size_t end) {
        if (end == run) return true;
        auto part = iconv_strict(s.substr(run, end - run), "GB18030");
        if (!part) return false;
        out.insert(out.end(), part->begin(), part->end());
        return true;
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = next_cp(s, i);
        if (!cp) return std::nullopt;
        const auto* hit = std::lower_bound(std::begin(GB18030_POINTS), std::end(GB18030_POINTS), cp->first,
                                           [](const Gb18030Point& p, char32_t c) { return p.cp < c; });
        if (hit != std::end(GB18030_POINTS) && hit->cp == cp->first) {
            if (!flush(i)) return std::nullopt;
            out.insert(out.end(), hit->bytes, hit->bytes + hit->len);
            run = i + cp->second;
        }
        i += cp->second;
    }
    if (!flush(s.size())) return std::nullopt;
    return out;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    return text::split(s, '\n');
}

std::string strip_lf(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == '\n') ++a;
    while (b > a && s[b - 1] == '\n') --b;
    return s.substr(a, b - a);
}

std::string rstrip_ws(const std::string& s) {
    std::size_t b = s.size();
    while (b > 0 && std::strchr(" \t\r\n\f\v", s[b - 1]) && s[b - 1] != '\0') --b;
    return s.substr(0, b);
}

bool blank(const std::string& s) { return text::trim(s).empty(); }

// The loose value as the log shows it: none as "None".
std::string shown(const json& v) { return v.is_null() ? "None" : text::text_of(v); }

std::string end_text(const std::string& end_line) {
    std::string end = end_line.empty() ? detail::DEFAULT_END : end_line;
    end = text::trim(end);
    return end.empty() ? detail::DEFAULT_END : end;
}

// Python-style repr of a few bytes, as the size warning shows the file's magic.
std::string bytes_repr(std::span<const std::uint8_t> b) {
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
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF) return std::nullopt;
        const std::uint8_t m = d[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        const std::size_t len = (std::size_t(d[i + 2]) << 8) | d[i + 3];
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (i + 9 > d.size()) return std::nullopt;
            return std::pair{(long long)((d[i + 7] << 8) | d[i + 8]), (long long)((d[i + 5] << 8) | d[i + 6])};
        }
        if (len < 2) return std::nullopt;
        i += 2 + len;
    }
    return std::nullopt;
}

Image threshold_l(const Image& l, int threshold) {
    Image out = l;
    for (auto& p : out.pixels) p = p < threshold ? 0 : 255;
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "=+ \s* END \s+ OF \s+ FISCAL \s+ INVOICE \s* =+" (any letter case) starting at i:
// one past its end, or none. Hand-written: the line is short, and the library
// matcher recurses once per repeated character.
std::optional<std::size_t> end_line_at(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    if (i >= n || s[i] != '=') return std::nullopt;
    while (i < n && s[i] == '=') ++i;
    while (i < n && is_space(s[i])) ++i;
    const char* words[] = {"END", "OF", "FISCAL", "INVOICE"};
    for (int w = 0; w < 4; ++w) {
        if (w > 0) {
            const std::size_t start = i;
            while (i < n && is_space(s[i])) ++i;
            if (i == start) return std::nullopt;
        }
        for (const char* c = words[w]; *c; ++c, ++i)
            if (i >= n || std::toupper(static_cast<unsigned char>(s[i])) != *c) return std::nullopt;
    }
    while (i < n && is_space(s[i])) ++i;
    if (i >= n || s[i] != '=') return std::nullopt;
    while (i < n && s[i] == '=') ++i;
    return i;
}

// Plain decimal notation: sign, digits with an optional point, optional exponent.
bool is_decimal(const std::string& s) {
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

[[noreturn]] void invalid(const std::string& msg) { throw Error(msg, ErrorKind::invalid); }

}  // namespace

// ---------------------------------------------------------------- journal text

std::string normalize_journal_text(const std::string& journal) {
    std::string out;
    out.reserve(journal.size());
    bool in_odd_run = false;
    for (std::size_t i = 0; i < journal.size();) {
        const char c = journal[i];
        if (c == '\r') {
            out += '\n';
            i += (i + 1 < journal.size() && journal[i + 1] == '\n') ? 2 : 1;
            in_odd_run = false;
            continue;
        }
        if (c == '\0') {
            ++i;
            continue;
        }
        auto cp = next_cp(journal, i);
        if (!cp) {
            out += c;
            ++i;
            in_odd_run = false;
            continue;
        }
        const char32_t u = cp->first;
        const bool odd = u == 0x00A0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200B) || u == 0x202F || u == 0x205F ||
                         u == 0xFEFF;
        if (odd) {
            if (!in_odd_run) out += ' ';
            in_odd_run = true;
        } else {
            in_odd_run = false;
            if (u == 0x3000) out += "  ";
            else out.append(journal, i, cp->second);
        }
        i += cp->second;
    }
    return strip_lf(out);
}

JournalSplit split_journal_at_fiscal_end(const std::string& journal) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < journal.size();) {
        if (auto end = end_line_at(journal, i)) {
            last = i;
            i = *end;
        } else {
            ++i;
        }
    }
    if (!last) return {journal, "", false};
    std::string before = journal.substr(0, *last);
    while (!before.empty() && (before.back() == '\r' || before.back() == '\n')) before.pop_back();
    return {before, journal.substr(*last), true};
}

// ---------------------------------------------------------------- QR erosion setting

double resolve_qr_erode(const json& raw) {
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return DEFAULT_QR_ERODE;
    double v;
    if (raw.is_number()) {
        v = raw.get<double>();
    } else if (raw.is_string()) {
        const std::string s = text::trim(raw.get<std::string>());
        if (s.empty()) return DEFAULT_QR_ERODE;
        const std::string low = text::lower(s);
        const std::string bare = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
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
    if (std::isnan(v)) return DEFAULT_QR_ERODE;
    v = std::clamp(v, QR_ERODE_MIN, QR_ERODE_MAX);
    return std::nearbyint(v / QR_ERODE_STEP) * QR_ERODE_STEP;
}

std::string format_qr_erode(double n) {
    const double r = resolve_qr_erode(n);
    if (r == std::floor(r)) return std::to_string(static_cast<long long>(r));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", r);
    return buf;
}

namespace detail {

// ---------------------------------------------------------------- text-mode pieces

int paper_cols(std::optional<int> paper_dots) {
    const int dots = paper_dots ? profile::clamp_paper_dots(*paper_dots) : PAPER_DOTS;
    return dots >= 500 ? PAPER_COLS_80 : PAPER_COLS_58;
}

Bytes encode_escpos_text(const std::string& s) {
    if (auto b = encode_gb18030(s)) return *b;
    for (const char* enc : {"GBK", "UTF-8"})
        if (auto b = iconv_strict(s, enc)) return *b;
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (auto cp = next_cp(s, i)) {
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(i + cp->second));
            i += cp->second;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

int block_left_pad(const std::vector<std::string>& /*lines*/, int cols) {
    const int layout = std::min(cols, TAXCORE_LAYOUT_COLS);
    return std::max(0, (cols - layout) / 2);
}

Bytes gs_set_print_area(long long left_dots, long long width_dots) {
    const auto left = static_cast<unsigned>(std::clamp<long long>(left_dots, 0, 65535));
    const auto width = static_cast<unsigned>(std::clamp<long long>(width_dots, 1, 65535));
    return {0x1D, 0x4C, std::uint8_t(left & 0xFF), std::uint8_t(left >> 8),
            0x1D, 0x57, std::uint8_t(width & 0xFF), std::uint8_t(width >> 8)};
}

Bytes cut_tail(std::optional<int> feed_lines) {
    const int n = receipt::resolve_cut_feed_lines(feed_lines ? std::optional<double>(*feed_lines) : std::nullopt);
    return {0x1B, 0x64, std::uint8_t(n), 0x1D, 0x56, 0x00};
}

// ---------------------------------------------------------------- verification QR

Image resize_nearest(const Image& img, int width, int height) {
    Image out;
    out.mode = img.mode;
    out.width = width;
    out.height = height;
    const int ch = img.channels();
    out.pixels.resize(static_cast<std::size_t>(width) * height * ch);
    std::vector<int> xs(width);
    for (int x = 0; x < width; ++x)
        xs[x] = std::min(img.width - 1, static_cast<int>((x + 0.5) * img.width / width));
    for (int y = 0; y < height; ++y) {
        const int sy = std::min(img.height - 1, static_cast<int>((y + 0.5) * img.height / height));
        const std::uint8_t* src = img.row(sy);
        std::uint8_t* dst = out.row(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < ch; ++c) dst[x * ch + c] = src[xs[x] * ch + c];
    }
    return out;
}

Image apply_qr_erode(const Image& bw, double amount) {
    const double n = resolve_qr_erode(amount);
    if (n <= 0) return bw;
    const int full = static_cast<int>(n);
    const bool half = (n - full) >= QR_ERODE_STEP - 1e-9;
    Image img = bw;
    for (int i = 0; i < full; ++i) img = dot::max_filter3(img);
    if (half) {
        const int w = img.width, h = img.height;
        Image big = dot::max_filter3(resize_nearest(img, 2 * w, 2 * h));
        img = resize_nearest(big, w, h);
    }
    return img;
}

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
    auto gs_k = [&out](std::initializer_list<std::uint8_t> body) {
        append(out, {0x1D, 0x28, 0x6B, std::uint8_t(body.size() & 0xFF), std::uint8_t(body.size() >> 8)});
        append(out, body);
    };
    gs_k({0x31, 0x41, 0x32, 0x00});
    gs_k({0x31, 0x43, std::uint8_t(n)});
    gs_k({0x31, 0x45, 0x30});
    const std::size_t count = 3 + data.size();
    append(out, {0x1D, 0x28, 0x6B, std::uint8_t(count & 0xFF), std::uint8_t(count >> 8), 0x31, 0x50, 0x30});
    out.insert(out.end(), data.begin(), data.end());
    gs_k({0x31, 0x51, 0x30});
    return out;
}

std::optional<Image> scale_qr_for_paper(const std::optional<Image>& qr, int paper_dots) {
    if (!qr) return qr;
    const int cap = std::max(160, std::min(static_cast<int>(paper_dots * 0.85), QR_DOTS));
    if (qr->width == cap) return qr;
    return resize_nearest(*qr, cap, cap);
}

Bytes qr_image_escpos_chunk(const Image& qr_img, int paper_dots, const QrImageEscposChunkOptions& options) {
    Image img = *scale_qr_for_paper(qr_img, paper_dots);
    if (img.mode != dot::Mode::l) img = dot::as_l_on_white(img);
    img = threshold_l(img, options.threshold);
    return dot::l_to_escpos(img, {.threshold = options.threshold, .cut = false, .init = false});
}

Bytes strip_b64(const std::string& raw) {
    std::string s = text::trim(raw);
    if (s.empty()) return {};
    if (s.starts_with("data:")) {
        if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
    }
    auto r = text::base64_read(s);
    if (r.fault == text::Base64Fault::one_char_over)
        throw Error(text::fmt("Invalid base64-encoded string: number of data characters (%s) cannot be 1 more than a multiple of 4",
                              r.data_chars));
    if (r.fault == text::Base64Fault::padding) throw Error("Incorrect padding");
    return std::move(r.bytes);
}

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
    return width <= 0 || height <= 0 || width > MAX_QR_SIDE || height > MAX_QR_SIDE ||
           width * height > MAX_QR_PIXELS;
}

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
        l = threshold_l(l, QR_BIN_THRESHOLD);
        l = resize_nearest(l, QR_DOTS, QR_DOTS);
        return apply_qr_erode(l, options.erode);
    } catch (const std::exception& e) {
        log().warning("TaxCore QR 解码失败: %s", e.what());
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- fonts

struct Font::Face {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    std::filesystem::path path;
    int index = 0;
    int size = 0;
    bool builtin = false;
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

Font open_font(const std::filesystem::path& path, int index, int size, bool builtin) {
    auto f = std::make_shared<Font::Face>();
    f->path = path;
    f->index = index;
    f->size = size;
    f->builtin = builtin;
    if (FT_Init_FreeType(&f->lib) != 0) throw Error(_("Cannot start the font engine"));
    FT_Error err;
    if (builtin)
        err = FT_New_Memory_Face(f->lib, tessal_builtin_font_start,
                                 static_cast<FT_Long>(tessal_builtin_font_end - tessal_builtin_font_start), index, &f->face);
    else
        err = FT_New_Face(f->lib, path.string().c_str(), index, &f->face);
    if (err != 0) {
        f->face = nullptr;
        throw FontLoadError(text::fmt("cannot open font %s face %s (FreeType error %s)", path.string(), index, int(err)));
    }
    if (FT_Set_Pixel_Sizes(f->face, 0, static_cast<FT_UInt>(std::max(1, size))) != 0)
        throw FontLoadError(text::fmt("font %s has no size %s", path.string(), size));
    return Font(f);
}

}  // namespace

double Font::advance(char32_t ch) const {
    if (FT_Load_Char(face_->face, ch, FT_LOAD_DEFAULT) != 0) throw Error("glyph cannot be loaded");
    return face_->face->glyph->advance.x / 64.0;
}

std::array<int, 4> Font::bbox(char32_t ch) const {
    if (FT_Load_Char(face_->face, ch, FT_LOAD_DEFAULT) != 0) throw Error("glyph cannot be loaded");
    const FT_Glyph_Metrics& m = face_->face->glyph->metrics;
    const int asc = static_cast<int>(face_->face->size->metrics.ascender >> 6);
    const int left = static_cast<int>(m.horiBearingX >> 6);
    const int top = asc - static_cast<int>(m.horiBearingY >> 6);
    return {left, top, left + static_cast<int>((m.width + 63) >> 6), top + static_cast<int>((m.height + 63) >> 6)};
}

void Font::draw(Image& img, int x, int y, char32_t ch) const {
    if (FT_Load_Char(face_->face, ch, FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot g = face_->face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int base = y + static_cast<int>(face_->face->size->metrics.ascender >> 6);
    const int x0 = x + g->bitmap_left, y0 = base - g->bitmap_top;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const int py = y0 + static_cast<int>(r);
        if (py < 0 || py >= img.height) continue;
        const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch;
        std::uint8_t* dst = img.row(py);
        for (unsigned c = 0; c < bm.width; ++c) {
            const int px = x0 + static_cast<int>(c);
            if (px < 0 || px >= img.width) continue;
            unsigned a;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) a = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
            else a = src[c];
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
std::mutex candidates_mu;
std::optional<std::vector<FontCandidate>> candidates_override;
}  // namespace

void set_font_candidates_override(std::optional<std::vector<FontCandidate>> candidates) {
    std::lock_guard lock(candidates_mu);
    candidates_override = std::move(candidates);
}

Font builtin_font(int size) { return open_font("<built-in>", 0, size, true); }

Font load_cjk_font(double size) {
    const int s = static_cast<int>(std::trunc(size));
    std::vector<FontCandidate> candidates;
    {
        std::lock_guard lock(candidates_mu);
        candidates = candidates_override ? *candidates_override : cjk_font_candidates();
    }
    for (const FontCandidate& c : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(c.path, ec)) continue;
        try {
            return open_font(c.path, c.face_index, s, false);
        } catch (const FontLoadError&) {
        }
        try {
            return open_font(c.path, 0, s, false);
        } catch (const FontLoadError&) {
        }
    }
    log().warning("未找到中文字体，回退默认字体（中文可能方框） platform=%s", platform::system_name());
    return builtin_font(s);
}

// ---------------------------------------------------------------- raster layout

std::u32string utf8_to_u32(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (auto cp = next_cp(s, i)) {
            out += cp->first;
            i += cp->second;
        } else {
            out += U'\uFFFD';
            ++i;
        }
    }
    return out;
}

int char_cells(char32_t ch) {
    if (ch == U'\r' || ch == U'\n') return 0;
    const int w = u_getIntPropertyValue(static_cast<UChar32>(ch), UCHAR_EAST_ASIAN_WIDTH);
    return (w == U_EA_FULLWIDTH || w == U_EA_WIDE) ? 2 : 1;
}

int line_cells(const std::string& s) {
    int n = 0;
    for (char32_t ch : utf8_to_u32(s)) n += char_cells(ch);
    return n;
}

int glyph_advance(const Font& font, char32_t ch) {
    try {
        const int adv = static_cast<int>(font.advance(ch));
        if (adv > 0) return adv;
    } catch (const std::exception&) {
    }
    const auto box = font.bbox(ch);
    return std::max(1, box[2] - box[0]);
}

MonoLayout mono_layout(const std::vector<std::string>& lines, int paper_dots) {
    int max_cells = 0;
    for (const auto& l : lines) max_cells = std::max(max_cells, line_cells(l));
    const int cols = max_cells <= 0 ? TARGET_COLS : std::clamp(max_cells, 40, TARGET_COLS);
    const int cell_w = std::max(8, paper_dots / cols);
    int size = std::clamp(cell_w, 14, 32);
    Font font = load_cjk_font(size);
    while (size > 12 && glyph_advance(font, U'M') > cell_w + 1) {
        --size;
        font = load_cjk_font(size);
    }
    const int line_h = std::max(size + 6, static_cast<int>(std::lround(cell_w * 1.4)));
    log().info("TaxCore 等宽排版 paper=%s cols=%s cell=%s size=%s line_h=%s max_cells=%s", paper_dots, cols, cell_w, size,
               line_h, max_cells);
    return {font, line_h, cell_w, cols};
}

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
            const int ox = std::max(0, (slot - gw) / 2);
            font.draw(draw, x + ox, y, ch);
        }
        x += cell_w * cells;
        if (x >= paper_dots) break;
    }
}

Image compose_ticket_image(const ComposeTicketImageOptions& o) {
    const std::string body_text = o.body.empty() ? o.journal : o.body;
    const std::string footer_text = o.footer.empty() ? o.end_line : o.footer;
    std::vector<std::string> body = split_lines(body_text);
    const std::vector<std::string> footer = split_lines(footer_text);
    if (o.append_url_text && !blank(o.verification_url)) {
        body.emplace_back();
        body.push_back(text::trim(o.verification_url));
    }
    std::vector<std::string> sizing;
    for (const auto& l : body)
        if (!blank(l)) sizing.push_back(l);
    for (const auto& l : footer)
        if (!blank(l)) sizing.push_back(l);
    if (sizing.empty()) sizing.emplace_back();
    const MonoLayout lay = mono_layout(sizing, o.paper_dots);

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
        Image qr = o.qr->mode == dot::Mode::l ? *o.qr : dot::as_l_on_white(*o.qr);
        const int qw = std::min(qr.width, o.paper_dots);
        if (qr.width != qw) qr = resize_nearest(qr, qw, std::max(1, static_cast<int>(static_cast<long long>(qr.height) * qw / qr.width)));
        const int left = std::max(0, (o.paper_dots - qr.width) / 2);
        for (int r = 0; r < qr.height; ++r) {
            if (y + r >= canvas.height) break;
            std::memcpy(canvas.row(y + r) + left, qr.row(r), static_cast<std::size_t>(std::min(qr.width, o.paper_dots - left)));
        }
        y += qr.height + 12;
    }
    for (const auto& l : footer) {
        draw_text_mono(canvas, {0, y}, l, lay.font, lay.cell_w, o.paper_dots);
        y += lay.line_h;
    }
    const int bottom = std::min(y + 8, canvas.height);
    if (bottom < canvas.height) {
        canvas.height = bottom;
        canvas.pixels.resize(static_cast<std::size_t>(canvas.width) * bottom);
    }
    return canvas;
}

// ---------------------------------------------------------------- the two tickets

bool use_raster_path() {
    const char* v = std::getenv("PELMAR_TAXCORE_RASTER");
    if (!v) return false;
    const std::string s = text::lower(text::trim(v));
    return s == "1" || s == "true" || s == "yes";
}

Bytes build_fiscalslip_text(const TicketOptions& o) {
    const int dots = o.paper_dots ? profile::clamp_paper_dots(*o.paper_dots) : PAPER_DOTS;
    const std::string fit = dot::resolve_fit_mode(o.fit_mode ? json(*o.fit_mode) : json(nullptr));
    const int den = dot::resolve_density(o.density);
    const int qr_threshold = dot::density_threshold(den);
    const int cols = paper_cols(dots);
    const std::string end = end_text(o.end_line);
    const JournalSplit split = split_journal_at_fiscal_end(o.text);
    const std::string url = text::trim(o.verification_url);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const std::optional<Image> qr_img = load_qr_image(o.verification_qr_code, {.erode = erode_n});
    const bool has_qr = !url.empty() || qr_img.has_value();

    std::string body, footer;
    if (has_qr && split.found) body = split.before, footer = split.after;
    else if (!split.found) body = o.text, footer = end;
    else body = o.text;
    const std::vector<std::string> body_lines = split_lines(body), footer_lines = split_lines(footer);

    const bool center = fit == dot::FIT_CENTER;
    const int layout_cols = std::min(cols, TAXCORE_LAYOUT_COLS);
    const int layout_dots = std::min(layout_cols * FONT_A_DOTS, dots);
    const int margin_dots = center ? std::max(0, (dots - layout_dots) / 2) : 0;
    int pad = 0;
    if (center && margin_dots == 0) {
        std::vector<std::string> all = body_lines;
        all.insert(all.end(), footer_lines.begin(), footer_lines.end());
        pad = block_left_pad(all, cols);
    }

    Bytes buf;
    auto emit_lines = [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            std::string raw = rstrip_ws(line);
            if (pad > 0) raw = std::string(static_cast<std::size_t>(pad), ' ') + raw;
            append(buf, encode_escpos_text(raw));
            buf.push_back(0x0A);
        }
    };
    append(buf, {0x1B, 0x40});
    append(buf, {0x1B, 0x4D, 0x00});
    if (center && margin_dots > 0) append(buf, gs_set_print_area(margin_dots, layout_dots));
    append(buf, {0x1C, 0x26});
    append(buf, {0x1B, 0x61, 0x00});
    emit_lines(body_lines);
    if (has_qr) {
        append(buf, {0x1C, 0x2E});
        append(buf, gs_set_print_area(0, dots));
        append(buf, {0x1B, 0x61, 0x01});
        if (qr_img) {
            append(buf, qr_image_escpos_chunk(*qr_img, dots, {.threshold = qr_threshold}));
            log().info("TaxCore 文本模式 QR=验证图 pad=%s margin_dots=%s dens=%s erode=%s", pad, margin_dots, den, erode_n);
        } else {
            append(buf, escpos_qr(url, {.module = 8}));
            log().info("TaxCore 文本模式 QR=GS(k) url字符=%s", utf8_to_u32(url).size());
        }
        append(buf, {0x1B, 0x61, 0x00});
        if (center && margin_dots > 0) append(buf, gs_set_print_area(margin_dots, layout_dots));
        append(buf, {0x1C, 0x26});
    }
    emit_lines(footer_lines);
    append(buf, cut_tail(o.cut_feed_lines));
    log().info("TaxCore ESC/POS 文本模式 bytes=%s cols=%s pad=%s margin_dots=%s fit=%s dens=%s feed=%s erode=%s lines=%s has_qr=%s",
               buf.size(), cols, pad, margin_dots, fit, den, o.cut_feed_lines, erode_n,
               body_lines.size() + footer_lines.size(), has_qr);
    return buf;
}

Bytes build_fiscalslip_raster(const TicketOptions& o) {
    const int dots = o.paper_dots ? profile::clamp_paper_dots(*o.paper_dots) : PAPER_DOTS;
    const int compose_dots = dots;
    const int den = dot::resolve_density(o.density);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const int feed_n = receipt::resolve_cut_feed_lines(o.cut_feed_lines ? std::optional<double>(*o.cut_feed_lines) : std::nullopt);
    const std::optional<Image> qr_img = load_qr_image(o.verification_qr_code, {.erode = erode_n});
    const std::string url = text::trim(o.verification_url);
    const std::string end = end_text(o.end_line);
    const JournalSplit split = split_journal_at_fiscal_end(o.text);

    Bytes native_qr;
    if (!qr_img && !url.empty()) {
        native_qr = escpos_qr(url);
        if (!native_qr.empty()) log().info("TaxCore QR 改用 ESC/POS 指令 url字符=%s", utf8_to_u32(url).size());
    }
    std::string body, footer;
    if (qr_img) {
        body = split.found ? split.before : o.text;
        footer = split.found ? split.after : end;
    } else if (!native_qr.empty()) {
        body = split.found ? split.before : o.text;
    } else {
        body = o.text;
        footer = split.found ? "" : end;
    }
    const std::optional<Image> qr_for_canvas =
        (qr_img && native_qr.empty()) ? scale_qr_for_paper(qr_img, dots) : std::nullopt;
    const Image picture = compose_ticket_image({.body = body,
                                                .qr = qr_for_canvas,
                                                .footer = footer,
                                                .append_url_text = !qr_img && native_qr.empty(),
                                                .verification_url = url,
                                                .paper_dots = compose_dots});
    const Bytes png = dot::encode_png(picture);
    const std::string raster_fit = dot::FIT_FILL;
    Bytes job = dot::png_to_escpos(png, {.max_width = dots,
                                         .threshold = dot::density_threshold(den),
                                         .cut = native_qr.empty(),
                                         .feed_lines_before_cut = feed_n,
                                         .partial_cut = true,
                                         .fit_mode = raster_fit});
    if (native_qr.empty()) return receipt::ensure_feed_before_cut(job, {.lines = feed_n});

    std::string footer_text = strip_lf(split.found ? split.after : end);
    if (footer_text.empty()) footer_text = end;
    // The end line may carry the journal's own language: print it in the
    // double-byte mode of the text ticket rather than as question marks.
    const bool ascii = std::all_of(footer_text.begin(), footer_text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    append(job, {0x1B, 0x61, 0x01});
    append(job, native_qr);
    append(job, {0x1B, 0x61, 0x00});
    if (!ascii) append(job, {0x1C, 0x26});
    append(job, encode_escpos_text(footer_text));
    job.push_back(0x0A);
    if (!ascii) append(job, {0x1C, 0x2E});
    append(job, cut_tail(feed_n));
    return job;
}

}  // namespace detail

// ---------------------------------------------------------------- entry and builder

Bytes build_fiscalslip(const BuildFiscalslipOptions& o) {
    const std::string t = normalize_journal_text(o.journal);
    if (t.empty()) throw Error(_("TaxCore journal is empty"), ErrorKind::invalid);
    const detail::TicketOptions ticket{.text = t,
                                       .verification_qr_code = o.verification_qr_code,
                                       .verification_url = o.verification_url,
                                       .end_line = o.end_line,
                                       .qr_erode = o.qr_erode,
                                       .paper_dots = o.paper_dots,
                                       .fit_mode = o.fit_mode,
                                       .density = o.density,
                                       .cut_feed_lines = o.cut_feed_lines};
    return detail::use_raster_path() ? detail::build_fiscalslip_raster(ticket) : detail::build_fiscalslip_text(ticket);
}

namespace {

std::string field_text(const json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !text::is_set(*it)) return "";
    return text::text_of(*it);
}

std::string journal_of(const json& payload) {
    auto pick = [&](const char* key) -> const json* {
        auto it = payload.find(key);
        return (it != payload.end() && text::is_set(*it)) ? &*it : nullptr;
    };
    const json* j = pick("journal");
    if (!j) j = pick("payload");
    if (!j) return "";
    if (!j->is_array()) return text::text_of(*j);
    std::string out;
    for (std::size_t i = 0; i < j->size(); ++i) {
        if (i) out += '\n';
        out += (*j)[i].is_null() ? std::string("None") : text::text_of((*j)[i]);
    }
    return out;
}

}  // namespace

json print_fiscalslip_payload(const json& payload, const PrintFiscalslipPayloadOptions& o) {
    if (!payload.is_object()) throw Error(_("The print payload must be a map"), ErrorKind::invalid);
    const std::string journal = journal_of(payload);
    const double erode_n = resolve_qr_erode(o.qr_erode);
    const int paper_dots = profile::resolve_paper_dots(o.device_parameter, o.device_attributes);
    const Bytes job = build_fiscalslip({.journal = journal,
                                        .verification_qr_code = field_text(payload, "verification_qr_code"),
                                        .verification_url = field_text(payload, "verification_url"),
                                        .end_line = field_text(payload, "end_line"),
                                        .qr_erode = erode_n,
                                        .paper_dots = paper_dots,
                                        .fit_mode = o.fit_mode,
                                        .density = o.density,
                                        .cut_feed_lines = o.cut_feed_lines});
    const std::string target = bytecourier::send_escpos_raw(job, {.device_identifier = o.device_identifier,
                                                                  .device_name = o.device_name,
                                                                  .device_connection = o.device_connection,
                                                                  .device_parameter = o.device_parameter});
    log().info("TaxCore ESC/POS 作业 bytes=%s printer=%s conn=%s paper_dots=%s qr_erode=%s dens=%s feed=%s fit=%s", job.size(),
               target, o.device_connection, paper_dots, erode_n, shown(o.density), o.cut_feed_lines, o.fit_mode);
    return json{{"success", true}, {"format", "fiscalslip"}, {"printer", target}};
}

void register_with_receipt() { receipt::set_fiscalslip_printer(&print_fiscalslip_payload); }

}  // namespace tessal::services::printing::fiscalslip
