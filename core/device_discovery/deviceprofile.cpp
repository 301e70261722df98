/*
 * Turns loosely typed printer data into widths, resolutions, dot counts and connection labels,
 * with an empty result where the input says nothing usable. Small matchers read numbers out of
 * media names and resolution texts, and the public parsers build on them. build_printer_attributes
 * makes a map whose keys resolve_paper_dots can read back, and the latter falls from explicit dots
 * to paper width and then to a default. The functions change no shared state, so they can be
 * called in any order.
 */
#include "core/device_discovery/deviceprofile.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/jsonwrite.hpp"
#include "core/text.hpp"

namespace tessal::core::device_discovery::deviceprofile {

namespace {

namespace text = core::text;

// The literal has no exact double and rounds up to 2^63, so the >= test in trunc_saturating
// already catches the first value that the cast could not hold.
constexpr double INT64_LIMIT = 9223372036854775807.0;

// Truncation toward zero that cannot overflow: beyond the range saturates.
std::int64_t trunc_saturating(double v) {
    if (v >= INT64_LIMIT) return std::numeric_limits<std::int64_t>::max();
    if (v <= -INT64_LIMIT) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Expects a run of digits. A run too long for 64 bits gives the maximum, and since from_chars
// leaves v alone on failure, an empty run gives 0.
std::int64_t digits_saturating(std::string_view digits) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---- hand-written matchers: printer texts are read in one pass, without
// backtracking or recursion, whatever their length.

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only, whatever the locale; bytes of multi-byte characters pass unchanged.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The comparison with lower_char is the test for an upper-case letter.
bool is_word_char(char c) { return is_digit(c) || lower_char(c) != c || (c >= 'a' && c <= 'z') || c == '_'; }

// `word` (lower case) at t[i], ignoring case.
bool word_at(std::string_view t, std::size_t i, std::string_view word) {
    // The position is checked first because the unsigned subtraction would wrap for an i past the
    // end, npos included.
    if (i > t.size() || t.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lower_char(t[i + k]) != word[k]) return false;
    return true;
}

std::size_t skip_digits(std::string_view t, std::size_t i) {
    while (i < t.size() && is_digit(t[i])) ++i;
    return i;
}

std::size_t skip_spaces(std::string_view t, std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Digits with an optional fraction ("80", "72.5") at t[i]; its end, or npos.
std::size_t number_end(std::string_view t, std::size_t i) {
    std::size_t e = skip_digits(t, i);
    if (e == i) return std::string_view::npos;
    // A point belongs to the number only when a digit follows: "72.5mm" ends after the 5, while
    // "80.mm" ends after the 0.
    if (e + 1 < t.size() && t[e] == '.' && is_digit(t[e + 1])) e = skip_digits(t, e + 1);
    return e;
}

// The first number whose text after it passes `tail` (given the number's
// end; npos = no match). A match can only begin where a run of digits begins,
// and every start inside one run has the same number end, so each run is tried once.
template <class Tail>
std::optional<std::string_view> first_number_followed_by(std::string_view t, Tail tail, bool with_fraction = true) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        // In "80x297" only the 8 and the 2 are tried as starts; the other digits continue a run.
        if (!is_digit(t[i]) || (i > 0 && is_digit(t[i - 1]))) continue;
        std::size_t e = with_fraction ? number_end(t, i) : skip_digits(t, i);
        if (tail(e)) return t.substr(i, e - i);
    }
    return std::nullopt;
}

// [+-]? then digits with an optional point and exponent, or inf, infinity, nan.
bool real_form(std::string_view v) {
    // Judges the whole text, because from_chars stops at the first character it cannot use and
    // would read "80mm" as 80. "5.", ".5" and "1e3" pass; ".", "1e" and the empty text do not.
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::string word = text::lower(v.substr(i));
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    std::size_t e = skip_digits(v, i);
    bool whole = e > i;
    if (e < v.size() && v[e] == '.') {
        std::size_t f = skip_digits(v, e + 1);
        if (!whole && f == e + 1) return false;
        e = f;
    } else if (!whole) {
        return false;
    }
    if (e < v.size() && (v[e] == 'e' || v[e] == 'E')) {
        std::size_t k = e + 1;
        if (k < v.size() && (v[k] == '+' || v[k] == '-')) ++k;
        std::size_t d = skip_digits(v, k);
        if (d == k) return false;
        e = d;
    }
    return e == v.size();
}

// Decimal notation or the words for infinity and not-a-number; blanks around.
std::optional<double> parse_real(std::string_view s) {
    std::string t = text::trim(s);
    if (!real_form(t)) return std::nullopt;
    std::string_view v = t;
    bool negative = false;
    // from_chars takes no leading plus, so the sign is cut off here and applied at the end.
    // front() needs a non-empty text, which real_form has ensured.
    if (v.front() == '+' || v.front() == '-') {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    double out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports too large and too small with the same error, so the exponent's sign
        // decides: "1e-999" becomes 0 and "1e999" infinity. Without an exponent the number counts
        // as too large.
        auto e = v.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < v.size() && v[e + 1] == '-';
        out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -out : out;
}

// Takes a number already cut out by a matcher, so what remains to fail is a value outside the
// range of double, which reads as unknown.
std::optional<double> double_of_group(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// The pointer leads into m and holds only while m lives unchanged. Null means that the key is
// absent or m is no object; a stored JSON null still gives a pointer.
const Json* member(const Json& m, const char* key) {
    if (!m.is_object()) return nullptr;
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
}

std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return text::text_of(v);
}

// The views point into t, which must outlive them. "\r\n" counts as one break, blank lines are
// kept, and a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\n' && t[i] != '\r') continue;
        out.push_back(t.substr(start, i - start));
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < t.size()) out.push_back(t.substr(start));
    return out;
}

std::vector<std::string> words_of(std::string_view t) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_space(t[i])) ++i;
        std::size_t b = i;
        while (i < t.size() && !is_space(t[i])) ++i;
        if (i > b) out.emplace_back(t.substr(b, i - b));
    }
    return out;
}

// Unknown values leave their key out instead of storing null. The test for 0 matters because
// parse_dpi reads "0dpi" as 0, not as unknown.
Json media_and_dpi(const std::optional<std::string>& media, const std::optional<std::int64_t>& dpi) {
    Json out = Json::object();
    if (media && !media->empty()) out["media"] = *media;
    if (dpi && *dpi != 0) out["dpi"] = *dpi;
    return out;
}

}  // namespace

// ---- readers ----------------------------------------------------------------

std::optional<double> detail::as_float(const Json& raw) {
    // Zero, negative numbers and not-a-number read as unknown. Infinity passes, so a caller that
    // needs a finite value has to test for it, as as_int does.
    std::optional<double> v;
    if (raw.is_null() || raw.is_boolean()) return std::nullopt;
    if (raw.is_number()) v = raw.get<double>();
    else if (raw.is_string()) v = parse_real(raw.get<std::string>());
    if (!v || std::isnan(*v) || *v <= 0) return std::nullopt;
    return v;
}

std::optional<std::int64_t> detail::as_int(const Json& raw) {
    auto v = as_float(raw);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    // A fraction below one passes as_float and becomes 0 here, which resolve_paper_dots then
    // raises to DOTS_MIN.
    return trunc_saturating(*v);
}

// Runs from the most specific pattern to the loosest, and the first match wins. The order matters:
// the last pattern alone would read 3276 from "80(72.1)mm x 3276mm" and 297 from "80 x 297 mm",
// the length instead of the width.
std::optional<double> parse_media_width_mm(const std::optional<std::string>& media) {
    std::string trimmed = text::trim(media.value_or(""));
    const std::string_view t = trimmed;
    if (t.empty()) return std::nullopt;
    constexpr auto npos = std::string_view::npos;
    auto mm_at = [&](std::size_t e) { return e != npos && word_at(t, e, "mm"); };
    // "w80mm", "W72.5mm"
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (lower_char(t[i]) != 'w' || !is_digit(t[i + 1])) continue;
        std::size_t e = number_end(t, i + 1);
        // The unit must follow directly; otherwise the scan goes on to the next w.
        if (mm_at(e)) return double_of_group(t.substr(i + 1, e - i - 1));
    }
    // "RP80x297" at the start of a word
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
        // The preceding character must not be a letter, digit or underscore, so an "rp" inside a
        // longer word does not count.
        if (!word_at(t, i, "rp") || (i > 0 && is_word_char(t[i - 1])) || !is_digit(t[i + 2])) continue;
        std::size_t e = skip_digits(t, i + 2);
        // No unit is needed in this form, but the x is, and the digits are taken without a
        // fraction.
        if (e < t.size() && lower_char(t[e]) == 'x') return double_of_group(t.substr(i + 2, e - i - 2));
    }
    // "80(72.1)mm x 3276mm"
    auto bracketed = first_number_followed_by(t, [&](std::size_t e) {
        std::size_t k = skip_spaces(t, e);
        if (k >= t.size() || t[k] != '(') return false;
        k = number_end(t, skip_spaces(t, k + 1));
        if (k == npos) return false;
        k = skip_spaces(t, k);
        if (k >= t.size() || t[k] != ')') return false;
        k = skip_spaces(t, k + 1);
        if (!word_at(t, k, "mm")) return false;
        k = skip_spaces(t, k + 2);
        return k < t.size() && lower_char(t[k]) == 'x';
    });
    // The number before the bracket is the result, 80 in the example; the one inside only has to
    // be there for the pattern to hold.
    if (bracketed) return double_of_group(*bracketed);
    // "80 x 297 mm"
    auto by = first_number_followed_by(t, [&](std::size_t e) {
        std::size_t k = skip_spaces(t, e);
        if (k >= t.size() || lower_char(t[k]) != 'x') return false;
        k = skip_spaces(t, k + 1);
        k = k < t.size() ? number_end(t, k) : npos;
        // The unit stands after the second number only, yet the first is returned.
        return k != npos && mm_at(skip_spaces(t, k));
    });
    if (by) return double_of_group(*by);
    // "Paper 57.5 mm", "X80MMY297MM"
    auto plain = first_number_followed_by(t, [&](std::size_t e) { return mm_at(skip_spaces(t, e)); });
    // The leftmost number with a unit wins, so "X80MMY297MM" gives 80.
    if (plain) return double_of_group(*plain);
    return std::nullopt;
}

// Takes JSON numbers as they are and searches other values as text. Callers must still expect 0,
// which "0dpi" yields, and test for a positive value before using it.
std::optional<std::int64_t> parse_dpi(const Json& raw) {
    if (raw.is_null() || raw.is_boolean()) return std::nullopt;
    if (raw.is_number_integer()) {
        // An unsigned value can exceed the signed range, where a direct conversion would turn
        // negative; going through double saturates it instead.
        if (raw.is_number_unsigned()) return trunc_saturating(raw.get<double>());
        auto v = raw.get<std::int64_t>();
        return v > 0 ? std::optional(v) : std::nullopt;
    }
    if (raw.is_number()) {
        double d = raw.get<double>();
        // Infinity is unknown here, while a finite number that is too large saturates.
        if (!std::isfinite(d)) return std::nullopt;
        auto v = trunc_saturating(d);
        return v > 0 ? std::optional(v) : std::nullopt;
    }
    std::string t = text::lower(text::trim(value_text(raw)));
    if (t.empty()) return std::nullopt;
    const std::string_view v = t;
    // "300x300", then "203dpi", then digits alone.
    auto pair = first_number_followed_by(
        v,
        [&](std::size_t e) {
            std::size_t k = skip_spaces(v, e);
            if (k >= v.size() || v[k] != 'x') return false;
            k = skip_spaces(v, k + 1);
            return k < v.size() && is_digit(v[k]);
        },
        false);
    // The pair has to be tried first: "203x300dpi" gives 203 here, but the dpi pattern would pick
    // 300.
    if (pair) return digits_saturating(*pair);
    auto dpi = first_number_followed_by(
        v, [&](std::size_t e) { return word_at(v, skip_spaces(v, e), "dpi"); }, false);
    if (dpi) return digits_saturating(*dpi);
    // A number without any mark counts only when it is the entire text, so "tray 2" stays unknown.
    if (skip_digits(v, 0) == v.size()) {
        auto n = digits_saturating(v);
        return n > 0 ? std::optional(n) : std::nullopt;
    }
    return std::nullopt;
}

// ---- widths -----------------------------------------------------------------

int clamp_paper_dots(std::int64_t n) {
    // Both limits are multiples of 8, so rounding down after the clamp cannot leave the range: 575
    // becomes 568 and 100 becomes 256. Clamping first also makes the narrowing to int lossless.
    std::int64_t v = std::clamp<std::int64_t>(n, DOTS_MIN, DOTS_MAX);
    return static_cast<int>(v / 8 * 8);
}

int clamp_paper_dots(double n) {
    // Not-a-number fails both limit tests in trunc_saturating and would reach a cast with no
    // defined result. Infinities need no such care: they saturate and end at a limit.
    if (std::isnan(n)) return DOTS_MIN;
    return clamp_paper_dots(trunc_saturating(n));
}

// Gives the dots for roll widths up to 84 mm. Wider paper, infinity included, has no result, which
// sends resolve_paper_dots to its default.
std::optional<int> thermal_printable_dots(ThermalPrintableDotsOptions o) {
    if (!o.width_mm || std::isnan(*o.width_mm) || *o.width_mm <= 0) return std::nullopt;
    const double w = *o.width_mm;
    if (w > 84) return std::nullopt;
    // Stays in force when the resolution is missing, not a number or below 1.
    std::int64_t dpi = DEFAULT_DPI;
    if (o.dpi && !std::isnan(*o.dpi)) {
        auto d = trunc_saturating(*o.dpi);
        if (d > 0) dpi = d;
    }
    // The common roll widths get fixed counts instead of the formula: 80 mm gives 576 at 203 dpi
    // and 384 at 150 dpi.
    if (w >= 70 && w <= 84) return dpi >= 180 ? 576 : 384;
    // In this band the resolution plays no part, so 57.5 mm is 384 dots at 203 and at 300 dpi
    // alike.
    if (w >= 52 && w <= 62) return 384;
    // Other widths count nine tenths of the paper as printable. 65 mm at 203 dpi is about 467.5
    // dots, rounded to 468 and then brought down to 464 by the clamp.
    double dots = w * 0.9 / 25.4 * static_cast<double>(dpi);
    return clamp_paper_dots(trunc_saturating(std::nearbyint(dots)));
}

// Reduces a map to the known keys, in the order of PRINTER_ATTR_KEYS. Null and the empty string
// count as unknown and are dropped; other values are copied without a check of their type.
Json pick_printer_attributes(const std::optional<Json>& extras) {
    Json out = Json::object();
    if (!extras || !extras->is_object()) return out;
    for (const char* key : PRINTER_ATTR_KEYS) {
        const Json* v = member(*extras, key);
        if (!v || v->is_null() || (v->is_string() && v->get<std::string>().empty())) continue;
        out[key] = *v;
    }
    return out;
}

Json build_printer_attributes(BuildPrinterAttributesOptions o) {
    // A given width wins, and the media name is parsed only without one.
    std::optional<double> width = o.width_mm ? o.width_mm : parse_media_width_mm(o.media);
    Json m = Json::object();
    if (o.media && !o.media->empty()) m["media"] = *o.media;
    // Only the stored width is rounded to hundredths, 57.456 to 57.46; the dots below come from
    // the unrounded value.
    if (width) m["media_width_mm"] = std::round(*width * 100.0) / 100.0;
    if (o.dpi && *o.dpi > 0) m["dpi"] = *o.dpi;
    std::optional<double> dpi;
    if (o.dpi) dpi = static_cast<double>(*o.dpi);
    // With media "80 x 297 mm" and no dpi, the map gets a width of 80 and 576 dots worked out at
    // DEFAULT_DPI, but no dpi key.
    if (auto dots = thermal_printable_dots({.width_mm = width, .dpi = dpi})) m["printable_width_dots"] = *dots;
    return pick_printer_attributes(m);
}

int resolve_paper_dots(const std::optional<Json>& parameter, const std::optional<Json>& attributes,
                       ResolvePaperDotsOptions options) {
    const Json empty = Json::object();
    const Json& p = parameter && parameter->is_object() ? *parameter : empty;
    const Json& a = attributes && attributes->is_object() ? *attributes : empty;
    static const Json null_value = nullptr;
    auto get = [](const Json& m, const char* key) -> const Json& {
        const Json* v = member(m, key);
        return v ? *v : null_value;
    };

    for (const Json* m : {&p, &a}) {
        const Json* v = &get(*m, "printable_width_dots");
        // The second name is read only when the first is absent or null. An unusable value under
        // the first name is not retried under the second; the search moves on to the next map.
        if (v->is_null()) v = &get(*m, "paper_width_dots");
        if (auto n = detail::as_int(*v)) return clamp_paper_dots(*n);
    }

    // A usable number in either map comes before any media name, even when the number is the
    // parameter's and the name is the attributes'.
    std::optional<double> width = detail::as_float(get(a, "media_width_mm"));
    if (!width) width = detail::as_float(get(p, "media_width_mm"));
    if (!width) {
        std::string media;
        if (text::is_set(get(a, "media"))) media = value_text(get(a, "media"));
        else if (text::is_set(get(p, "media"))) media = value_text(get(p, "media"));
        width = parse_media_width_mm(media);
    }

    const Json& a_dpi = get(a, "dpi");
    // The parameter's dpi counts only when the attributes have none or null. An unreadable one in
    // the attributes still takes precedence, and DEFAULT_DPI then applies.
    auto dpi = parse_dpi(a_dpi.is_null() ? get(p, "dpi") : a_dpi);
    std::optional<double> dpi_real;
    if (dpi) dpi_real = static_cast<double>(*dpi);
    if (auto dots = thermal_printable_dots({.width_mm = width, .dpi = dpi_real})) return *dots;
    // Reached when the width is unknown or above 84 mm, as with a 210 mm sheet. The caller's
    // default is clamped too, so the result keeps its range.
    return clamp_paper_dots(options.default_);
}

// ---- platform texts ---------------------------------------------------------

std::optional<double> win32_paper_width_mm(const Json& raw) {
    auto v = detail::as_float(raw);
    if (!v) return std::nullopt;
    // With the limit at 200, a raw 800 becomes 80 mm and a raw 80 stays 80.
    return *v >= 200 ? *v / 10.0 : *v;
}

// The star marks the current choice in a list: "203dpi *300dpi" gives "300dpi". A lone star is
// skipped, and the first marked word wins.
std::optional<std::string> detail::starred_token(std::string_view rest) {
    for (const auto& w : words_of(rest))
        if (w.size() > 1 && w.front() == '*') return w.substr(1);
    return std::nullopt;
}

// "PageSize/Media Size: A4 *w80mm" sets the media to "w80mm". The part before the colon is matched
// in lower case, and a repeated option replaces the earlier one.
Json parse_lpoptions_l(std::string_view t) {
    std::optional<std::string> media;
    std::optional<std::int64_t> dpi;
    for (auto line : lines_of(t)) {
        auto colon = line.find(':');
        std::string key = text::lower(line.substr(0, colon));
        // A line without a colon gets an empty rest, finds no starred word and is skipped.
        std::string_view rest = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        auto token = detail::starred_token(rest);
        if (!token) continue;
        if (key.starts_with("pagesize") || key.find("media size") != std::string::npos) media = *token;
        else if (key.starts_with("resolution") || key.ends_with("/resolution")) dpi = parse_dpi(Json(*token));
    }
    return media_and_dpi(media, dpi);
}

std::map<std::string, std::string> parse_lpoptions_kv(std::string_view t) {
    std::map<std::string, std::string> out;
    for (const auto& w : words_of(t)) {
        // Only the first equals sign splits, so a value may contain more of them.
        auto eq = w.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text::trim(std::string_view(w).substr(0, eq));
        std::string value = text::trim(std::string_view(w).substr(eq + 1));
        auto quote = [](char c) { return c == '\'' || c == '"'; };
        std::size_t b = 0, e = value.size();
        while (b < e && quote(value[b])) ++b;
        while (e > b && quote(value[e - 1])) --e;
        // The quote loops stop where they meet, so a value made of quotes alone is stored empty. A
        // repeated name keeps its last value.
        if (!name.empty()) out[name] = value.substr(b, e - b);
    }
    return out;
}

Json parse_ppd_defaults(std::string_view t) {
    std::optional<std::string> media;
    std::optional<std::int64_t> dpi;
    for (auto line : lines_of(t)) {
        // The keyword must start the line in exactly this spelling. The last such line wins, and
        // an empty value is later dropped by media_and_dpi.
        if (line.starts_with("*DefaultPageSize:")) media = text::trim(line.substr(line.find(':') + 1));
        else if (line.starts_with("*DefaultResolution:"))
            dpi = parse_dpi(Json(text::trim(line.substr(line.find(':') + 1))));
    }
    return media_and_dpi(media, dpi);
}

std::string connection_from_device_uri(const std::optional<std::string>& uri) {
    std::string t = text::trim(uri.value_or(""));
    if (t.empty()) return "";
    // Without a colon the whole text counts as the scheme, so plain "usb" is "direct" as well.
    auto colon = t.find(':');
    std::string scheme = text::lower(t.substr(0, colon));
    std::string rest = colon == std::string::npos ? "" : text::lower(t.substr(colon + 1));
    auto in = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (scheme == n) return true;
        return false;
    };
    if (in({"usb", "usbserial", "parallel", "serial", "ippusb"})) return "direct";
    if (scheme == "file") return "direct";
    if (scheme == "bluetooth") return "bluetooth";
    if (in({"dnssd", "mdns", "ipp", "ipps", "http", "https", "socket", "lpd", "smb", "ncp", "ipp14"})) return "network";
    // These schemes cover both kinds of connection, so the rest decides: "hp:/usb/x" is "direct"
    // and "hp:/net/x" is "network". Without a hint the answer is "direct".
    if (in({"hp", "hpfax"})) {
        if (rest.find("/usb") != std::string::npos || rest.find("usb,") != std::string::npos) return "direct";
        if (rest.find("/net") != std::string::npos || rest.find("dnssd") != std::string::npos) return "network";
        return "direct";
    }
    return "";
}

// Compares in upper case and mostly by prefix, since port names carry a number or colon: "USB001"
// is "direct" and "COM3:" is "serial". Unknown names give "".
std::string connection_from_win_port(const std::optional<std::string>& port) {
    std::string t = text::upper(text::trim(port.value_or("")));
    if (t.empty()) return "";
    auto starts = [&](std::initializer_list<const char*> p) {
        for (const char* x : p)
            if (t.starts_with(x)) return true;
        return false;
    };
    if (starts({"USB", "DOT4", "LPT"})) return "direct";
    if (starts({"COM"})) return "serial";
    if (starts({"BTH"}) || t.find("BLUETOOTH") != std::string::npos) return "bluetooth";
    if (starts({"FILE", "PORTPROMPT", "NUL", "XPS"})) return "software";
    if (starts({"WSD", "IP_", "IPP"})) return "network";
    // Looks anywhere in the name, so it comes after the prefix tests, which take precedence.
    if (t.find("TCP") != std::string::npos) return "network";
    return "";
}

}  // namespace tessal::core::device_discovery::deviceprofile
