/*
 * Turns text into values and back: truth and text of JSON values, numbers, UTF-8, percent escapes,
 * base64 and printf-like templates. The strict decoder next_code_point carries the validity check,
 * the repair and the stripping of Unicode spaces, while the counting functions look only at lead
 * and continuation bytes. format reads one directive at a time into a ConvSpecifier and passes it
 * with its argument to pad_text, pad_whole or format_real. Apart from lookup tables built once on
 * first use, the functions share no state. Number parsers answer bad input with none, and the
 * templates leave a placeholder they cannot fill as it stands.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessal::core::text {

namespace {

// One template serves both json and ordered_json. Null, false, zero, "" and empty containers count
// as not set; the strings "0" and "false" are not empty and so count as set, and so does NaN,
// which differs from 0.0.
template <class J>
bool is_set_impl(const J& v) {
    switch (v.type()) {
        case J::value_t::null:
            return false;
        case J::value_t::boolean:
            return v.template get<bool>();
        case J::value_t::number_integer:
            return v.template get<std::int64_t>() != 0;
        case J::value_t::number_unsigned:
            return v.template get<std::uint64_t>() != 0;
        case J::value_t::number_float:
            return v.template get<double>() != 0.0;
        case J::value_t::string:
            return !v.template get_ref<const std::string&>().empty();
        case J::value_t::array:
        case J::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

// Gives the shortest digits that read back as the same double. NaN and infinity are answered first
// so that their spelling is fixed here.
std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), end);
    // A real stays recognisable as one: 3.0 comes out of to_chars as "3" and becomes "3.0", while
    // 100000.0 comes out as "1e+05" and is left alone.
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// Booleans are written "True" and "False", not as in JSON, and a string comes back without quotes.
template <class J>
std::string text_of_impl(const J& v) {
    switch (v.type()) {
        case J::value_t::null:
            return "";
        case J::value_t::boolean:
            return v.template get<bool>() ? "True" : "False";
        case J::value_t::number_integer:
            return std::to_string(v.template get<std::int64_t>());
        case J::value_t::number_unsigned:
            return std::to_string(v.template get<std::uint64_t>());
        case J::value_t::number_float:
            return real_text(v.template get<double>());
        case J::value_t::string:
            return v.template get<std::string>();
        default:
            // Arrays and objects become compact JSON. dump throws when a string inside them is not
            // valid UTF-8.
            return v.dump();
    }
}

}  // namespace

bool is_set(const nlohmann::json& value) { return is_set_impl(value); }
bool is_set(const nlohmann::ordered_json& value) { return is_set_impl(value); }
std::string text_of(const nlohmann::json& value) { return text_of_impl(value); }
std::string text_of(const nlohmann::ordered_json& value) { return text_of_impl(value); }

// Strips ASCII white space only; strip_unicode_space also handles the no-break space and its like.
// Blank input gives an empty string.
std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Works byte by byte under the current C locale, so the length never changes. The lambda takes
// unsigned char because tolower is undefined for negative values, which bytes above 0x7F would be
// as plain char.
std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

std::string upper(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return r;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Empty fields are kept, so there is always one field more than there are separators: "a,,b" gives
// three, "a," gives two and "" gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position and would keep the loop going for ever.
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continuing behind the inserted text means it is not searched again, so replacing "a"
        // with "aa" ends.
        pos += to.size();
    }
    return s;
}

// The caller must pass a valid code point, since surrogates and values past U+10FFFF are not
// checked for. U+20AC takes the three-byte branch: 0xE0|2, 0x80|2 and 0x80|0x2C give E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Length and allowed second-byte range of a sequence led by b0; 0 when b0
// leads none. The ranges exclude overlong forms, surrogates and values past U+10FFFF.
std::size_t utf8_lead(unsigned char b0, unsigned& lo, unsigned& hi) {
    lo = 0x80;
    hi = 0xBF;
    // C0 and C1 are left out because they could only lead overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
    if (b0 == 0xE0) return lo = 0xA0, 3;
    // ED also lies in the E1 to EF range below, so it has to be tested first. Its second byte
    // stops at 9F because A0 would begin the surrogates at U+D800.
    if (b0 == 0xED) return hi = 0x9F, 3;
    if (b0 >= 0xE1 && b0 <= 0xEF) return 3;
    if (b0 == 0xF0) return lo = 0x90, 4;
    if (b0 == 0xF4) return hi = 0x8F, 4;
    if (b0 >= 0xF1 && b0 <= 0xF3) return 4;
    return 0;
}

// How many bytes from s[i] fit the sequence its lead byte starts (at least 1).
std::size_t utf8_fitting(std::string_view s, std::size_t i, std::size_t& len) {
    // A result equal to len means a complete sequence. For a byte that leads nothing len is 0 and
    // the result 1, so a caller skipping that many bytes always moves on.
    unsigned lo, hi;
    len = utf8_lead(static_cast<unsigned char>(s[i]), lo, hi);
    std::size_t k = 1;
    while (k < len && i + k < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a narrowed range; later ones need just the 10xxxxxx pattern.
        if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
        ++k;
    }
    return k;
}

}  // namespace

// Moves i past the code point on success and leaves it alone on failure. The end of the text and a
// bad sequence both give none, so callers check i against the size first.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    if (i >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    if (utf8_fitting(s, i, len) != len || len == 0) return std::nullopt;
    // The shift keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The result is the offset where the bad sequence starts, not of the byte that breaks it: "ab"
// followed by E2 41 gives 2.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= s.size()) {
            // memcpy allows the read at any alignment. A set top bit in one of the eight bytes
            // means non-ASCII, and the decoder takes over from the same place.
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (!next_code_point(s, i)) return i;
    }
    return std::nullopt;
}

// A broken sequence becomes a single U+FFFD for all the bytes that fitted, and the byte that broke
// it is read afresh: E2 82 41 gives U+FFFD and "A". Valid text comes back unchanged.
std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        if (next_code_point(s, i)) {
            out.append(s.substr(start, i - start));
            continue;
        }
        std::size_t len = 0;
        i += utf8_fitting(s, i, len);
        out += "\xEF\xBF\xBD";
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    // Bytes minus continuation bytes (10xxxxxx), eight at a time: a log line
    // may count a payload of megabytes. Each byte's flag is added in its own
    // lane (at most 255 words before the lanes are summed), which needs no
    // population count instruction.
    constexpr std::uint64_t highs = 0x8080808080808080ull, pairs = 0x00FF00FF00FF00FFull;
    std::size_t continuations = 0, i = 0;
    while (i + 8 <= s.size()) {
        std::uint64_t lanes = 0;
        for (int n = 0; n < 255 && i + 8 <= s.size(); ++n, i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A continuation byte has bit 7 set and bit 6 clear. The shift by one brings bit 6
            // under bit 7 of the same byte; what spills into a neighbour lands in its bit 0, which
            // highs masks off.
            lanes += (w & ~(w << 1) & highs) >> 7;
        }
        // Eight 8-bit lanes become four 16-bit ones, since their total of up to 8 * 255 = 2040
        // would not fit in 8 bits. The multiplication then adds the four together in the top 16
        // bits.
        lanes = (lanes & pairs) + ((lanes >> 8) & pairs);
        continuations += static_cast<std::size_t>((lanes * 0x0001000100010001ull) >> 48);
    }
    // Fewer than eight bytes are left here and are counted singly.
    for (; i < s.size(); ++i) continuations += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    return s.size() - continuations;
}

// Cuts before the lead byte of character n + 1, so no character is split: for C3 A9 31 and n = 1
// the cut falls at offset 2, after both bytes of the first. Text with n characters or fewer comes
// back whole.
std::string utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(s.substr(0, i));
            ++seen;
        }
    }
    return std::string(s);
}

// Includes the separators 0x1C to 0x1F, which trim leaves in place. The zero width space U+200B is
// not counted.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result points into the caller's text and is valid only as long as that is. A sequence that
// does not decode counts as content and ends the stripping on its side.
std::string_view strip_unicode_space_view(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        std::size_t i = begin;
        auto cp = next_code_point(s, i);
        if (!cp || !is_unicode_space(*cp)) break;
        begin = i;
    }
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        auto cp = next_code_point(s, i);
        // The decoded character must reach exactly to end. With a space followed by a stray 0x80,
        // the step back lands on the space, but it decodes to one byte only, so both bytes stay.
        if (!cp || i != end || !is_unicode_space(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string strip_unicode_space(std::string_view s) { return std::string(strip_unicode_space_view(s)); }

// An escape without two hex digits is copied as it stands, so "%4" and "%zz" survive. Decoding is
// a single pass: "%2541" gives "%41". The result can hold any byte, including zero and invalid
// UTF-8.
std::string percent_decode(std::string_view s, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plus_as_space) {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            // Skips the two digits; the loop itself steps over the "%".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::int64_t> to_int(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view v = t;
    // from_chars does not accept a leading "+", so it is taken off here.
    if (v.front() == '+') v.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text must be used up: "12a" gives none, and so does a number outside 64 bits.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<std::int64_t> int_of(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Converting a double outside the target range is undefined, so the limit sits a little
        // below 2^63 (about 9.223e18). Within it the fraction is cut towards zero: -2.9 gives -2.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    // Text must be a whole number here, so the string "2.5" gives none although the number 2.5
    // gives 2.
    if (value.is_string()) return to_int(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> to_real(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view v = t;
    if (v.front() == '+') v.remove_prefix(1);
    double out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // from_chars also reads "inf" and "nan", which the last test turns away; "1e400" already fails
    // as out of range.
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

std::optional<double> real_of(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        // Integers beyond 2^53 may be rounded to the nearest double.
        double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (value.is_string()) return to_real(value.get_ref<const std::string&>());
    return std::nullopt;
}

// The default applies to blank text only. An unknown word such as "maybe" is false even when the
// default is true.
bool as_bool(std::string_view text, bool default_value) {
    std::string t = lower(trim(text));
    if (t.empty()) return default_value;
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool as_bool_opt(const std::optional<std::string>& text, bool default_value) {
    return text ? as_bool(*text, default_value) : default_value;
}

// The decimal text is kept beside the double because a double cannot hold every 64-bit integer;
// whole_digits reads the text so that no digit is lost.
Arg::Arg(long long v) : text(std::to_string(v)), is_number(true), whole(true), number(static_cast<double>(v)) {}
Arg::Arg(unsigned long long v)
    : text(std::to_string(v)), is_number(true), whole(true), number(static_cast<double>(v)) {}
Arg::Arg(double v) : text(real_text(v)), is_number(true), number(v) {}

namespace {

struct ConvSpecifier {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    std::size_t width = 0;
    // Optional because a precision of 0 differs from none: "%.0s" prints no text, "%s" prints it
    // all.
    std::optional<std::size_t> precision;
};

// Reads digits at f[j]; false when the number is over the bound.
bool read_field(std::string_view f, std::size_t& j, std::size_t& value) {
    // With no digits at f[j] the value is 0 and the answer true, so "%.f" means precision 0. The
    // bound is tested after each digit, so a long run of digits stops early.
    value = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        value = value * 10 + static_cast<std::size_t>(f[j] - '0');
        if (value > MAX_FORMAT_FIELD) return false;
        ++j;
    }
    return true;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t characters(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// Width and precision count characters, not bytes: a two-byte "é" in width 3 gets two spaces. The
// zero flag has no effect on text.
void pad_text(std::string& out, std::string_view s, const ConvSpecifier& cs) {
    if (cs.precision) {
        // Cut before the first byte of the character past the precision.
        std::size_t seen = 0, k = 0;
        for (; k < s.size(); ++k)
            if (!is_continuation(s[k]) && seen++ == *cs.precision) break;
        s = s.substr(0, k);
    }
    std::size_t n = characters(s);
    std::size_t fill = cs.width > n ? cs.width - n : 0;
    if (!cs.left) out.append(fill, ' ');
    out += s;
    if (cs.left) out.append(fill, ' ');
}

// 72 characters hold a 64-bit number even in base 2. to_chars writes lower-case letters, hence the
// extra step for upper case.
std::string digits_of(std::uint64_t u, int base, bool upper_case) {
    std::array<char, 72> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), u, base);
    std::string s(buf.data(), end);
    if (upper_case) s = upper(s);
    return s;
}

// Sign and digits of the whole part of an argument in the base; none for NaN and infinity.
std::optional<std::pair<bool, std::string>> whole_digits(const Arg& a, char conv) {
    const int base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
    const bool upper_case = conv == 'X';
    if (a.whole) {
        // The magnitude is read without its sign into an unsigned number, so even
        // -9223372036854775808 fits.
        std::string_view t = a.text;
        bool negative = !t.empty() && t.front() == '-';
        if (negative) t.remove_prefix(1);
        std::uint64_t u = 0;
        std::from_chars(t.data(), t.data() + t.size(), u);
        return std::pair{negative, digits_of(u, base, upper_case)};
    }
    if (!std::isfinite(a.number)) return std::nullopt;
    double m = std::trunc(std::fabs(a.number));
    // A real that is cut to zero loses its sign: -0.5 gives "0", not "-0".
    bool negative = a.number < 0 && m != 0;
    // Below 2^64 the conversion to an unsigned 64-bit integer is defined; larger values take the
    // paths below.
    if (m < 18446744073709551616.0)
        return std::pair{negative, digits_of(static_cast<std::uint64_t>(m), base, upper_case)};
    if (base == 10) {
        std::array<char, 400> buf{};  // the largest double has 309 digits
        int n = std::snprintf(buf.data(), buf.size(), "%.0f", m);
        return std::pair{negative, std::string(buf.data(), static_cast<std::size_t>(n))};
    }
    // m = mantissa * 2^shift exactly; in base 16 or 8 a shift is digits of zeros plus a few bits.
    int exponent = 0;
    // frexp gives a fraction from 0.5 up to 1, and 53 more bits make it a whole number without
    // loss. As m is at least 2^64, shift is at least 12. For m = 2^64 the mantissa is 2^52 and
    // shift 12, which in base 16 is a 1 with 13 zeros and then 3 more.
    double fraction = std::frexp(m, &exponent);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int shift = exponent - 53;
    int bits_per_digit = base == 16 ? 4 : 3;
    // The odd bits, at most 3, go into the 53-bit mantissa, which still fits in 64 bits.
    std::string s = digits_of(mantissa << (shift % bits_per_digit), base, upper_case);
    s.append(static_cast<std::size_t>(shift / bits_per_digit), '0');
    return std::pair{negative, s};
}

void pad_whole(std::string& out, bool negative, std::string digits, const ConvSpecifier& cs, char conv) {
    // For whole numbers the precision is a least number of digits: 42 with precision 5 becomes
    // 00042.
    if (cs.precision && digits.size() < *cs.precision) digits.insert(0, *cs.precision - digits.size(), '0');
    // A minus sign comes before the flags, and "+" wins over a space.
    std::string head = negative ? "-" : cs.plus ? "+" : cs.space ? " " : "";
    if (cs.alt) head += conv == 'x' ? "0x" : conv == 'X' ? "0X" : conv == 'o' ? "0o" : "";
    std::size_t n = head.size() + digits.size();
    std::size_t fill = cs.width > n ? cs.width - n : 0;
    if (cs.left) {
        out += head + digits;
        out.append(fill, ' ');
    } else if (cs.zero) {
        out += head;
        out.append(fill, '0');
        out += digits;
    } else {
        out.append(fill, ' ');
        out += head + digits;
    }
}

// The directive is rebuilt from the parsed fields, so snprintf sees exactly one conversion. conv
// must be one that takes a double, as snprintf cannot check the type of its argument.
void format_real(std::string& out, double v, const ConvSpecifier& cs, char conv) {
    std::string directive = "%";
    if (cs.left) directive += '-';
    if (cs.plus) directive += '+';
    if (cs.space) directive += ' ';
    if (cs.zero) directive += '0';
    if (cs.alt) directive += '#';
    if (cs.width) directive += std::to_string(cs.width);
    if (cs.precision) directive += "." + std::to_string(*cs.precision);
    directive += conv;
    // The first call only measures; the second writes, with one byte extra for the closing zero
    // that the resize then drops.
    int n = std::snprintf(nullptr, 0, directive.c_str(), v);
    if (n <= 0) return;
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), directive.c_str(), v);
    buf.resize(static_cast<std::size_t>(n));
    out += buf;
}

}  // namespace

// Arguments are used up in order and surplus ones are ignored. A directive that finds no argument
// stays in the text: "%s %s" with only "a" gives "a %s".
std::string format(std::string_view f, const std::vector<Arg>& args) {
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        // A "%" as the very last character has nothing to introduce and is copied.
        if (c != '%' || i + 1 >= f.size()) {
            out += c;
            continue;
        }
        if (f[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[flags][width][.precision]conv
        ConvSpecifier cs;
        std::size_t j = i + 1;
        for (; j < f.size(); ++j) {
            char flag = f[j];
            if (flag == '-') cs.left = true;
            else if (flag == '+') cs.plus = true;
            else if (flag == ' ') cs.space = true;
            else if (flag == '0') cs.zero = true;
            else if (flag == '#') cs.alt = true;
            else break;
        }
        bool bounded = read_field(f, j, cs.width);
        if (bounded && j < f.size() && f[j] == '.') {
            ++j;
            std::size_t p = 0;
            bounded = read_field(f, j, p);
            cs.precision = p;
        }
        if (!bounded || j >= f.size() || FORMAT_CONVERSIONS.find(f[j]) == std::string_view::npos ||
            next >= args.size()) {
            // Only the "%" is copied and i stays put, so the rest of the unusable directive
            // follows as ordinary text and no argument is used up.
            out += c;
            continue;
        }
        char conv = f[j];
        const Arg& a = args[next++];
        // The loop then goes on behind the conversion character.
        i = j;
        if (conv == 's' || conv == 'r') {
            // For "r" the quotes are part of the text before it is cut, so "%.3r" of abc gives 'ab
            // without the closing quote. Quotes inside the text are not escaped.
            pad_text(out, conv == 'r' ? "'" + a.text + "'" : a.text, cs);
            continue;
        }
        // In a number the precision speaks of digits and would cut text short, so the text
        // fallbacks below keep only width and alignment: "%.2d" given the text abc prints all of
        // it.
        ConvSpecifier as_text = cs;
        as_text.precision.reset();
        if (!a.is_number) {
            pad_text(out, a.text, as_text);
            continue;
        }
        if (std::string_view("fFeEgG").find(conv) != std::string_view::npos) {
            format_real(out, a.number, cs, conv);
            continue;
        }
        // A real is cut to its whole part, so 3.7 prints as 3. NaN and infinity have no digits and
        // go out as text.
        if (auto whole = whole_digits(a, conv)) pad_whole(out, whole->first, std::move(whole->second), cs, conv);
        else pad_text(out, real_text(a.number), as_text);
    }
    return out;
}

// Replaces each %(name)s by the text of that member and turns %% into %. An unknown name, or
// values that are not an object, leaves the placeholder as written; inserted text is not searched
// again.
std::string fill_named(std::string_view f, const nlohmann::json& values) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '(') {
            auto close = f.find(')', i + 2);
            if (close != std::string_view::npos && close + 1 < f.size() && f[close + 1] == 's') {
                std::string name(f.substr(i + 2, close - i - 2));
                if (values.is_object() && values.contains(name)) {
                    out += text_of(values.at(name));
                    // This is the position of the "s"; in "%(a)s" the ")" is at 3 and i becomes 4,
                    // so the loop goes on at 5.
                    i = close + 1;
                    continue;
                }
            }
        }
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        out += f[i];
    }
    return out;
}

// Skips characters outside both alphabets, stops at the first "=" and never fails. Bits that do
// not fill a byte are dropped: "QQ" carries 12 bits and gives the one byte 0x41.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        t['-'] = 62;  // URL-safe alphabet too
        t['_'] = 63;
        return t;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '=') break;
        int v = table[c];
        if (v < 0) continue;
        // Old bits run off the top of the unsigned value, which does no harm because only the
        // lowest bits + 8 are read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for sizes below 2.
    for (; i + 2 < size; i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes remain and are filled up with zero bits: the byte 0x41 gives "QQ==", and
    // 0x41 0x42 gives "QUI=". An empty input never gets here and gives "".
    if (i < size) {
        std::uint32_t n = data[i] << 16;
        if (i + 1 < size) n |= data[i + 1] << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// Each character's six bits already in place for its position in a group of
// four; characters outside the alphabet carry a bit no sum of data reaches.
constexpr std::uint32_t BASE64_BAD = 1u << 24;
// The first table set serves whole groups at once, the value table single characters, with -1 for
// those outside the alphabet. Only "+" and "/" are known here; "-" and "_" are not, unlike in
// base64_decode_lenient.
struct Base64Tables {
    std::array<std::uint32_t, 256> at[4];
    std::array<std::int8_t, 256> value;
};
const Base64Tables& base64_tables() {
    static const Base64Tables t = [] {
        Base64Tables m{};
        // Everything is marked bad first, and the 64 valid characters then overwrite their
        // entries.
        m.value.fill(-1);
        for (auto& a : m.at) a.fill(BASE64_BAD);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(alphabet[i]);
            m.value[c] = static_cast<std::int8_t>(i);
            m.at[0][c] = i << 18;
            m.at[1][c] = i << 12;
            m.at[2][c] = i << 6;
            m.at[3][c] = i;
        }
        return m;
    }();
    return t;
}

}  // namespace

// Reads whole groups on a fast path and falls back to single characters around line breaks,
// padding and other foreign characters, which are skipped. Unlike base64_decode_lenient it reports
// missing padding as a fault.
Base64Read base64_read(std::string_view text) {
    const Base64Tables& t = base64_tables();
    Base64Read r;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Room for three bytes per full group plus a spare group, so neither path needs a bounds
    // check: 7 characters give at most 5 bytes and the buffer has 6.
    r.bytes.resize(n / 4 * 3 + 3);
    std::uint8_t* const first = r.bytes.data();
    std::uint8_t* out = first;
    std::uint32_t acc = 0;
    int quad = 0, pads = 0;
    for (std::size_t i = 0; i < n;) {
        // Whole groups of data characters: three bytes each, no branch per character.
        if (quad == 0 && i + 4 <= n) {
            const std::size_t from = i;
            while (i + 4 <= n) {
                const std::uint32_t v = t.at[0][p[i]] | t.at[1][p[i + 1]] | t.at[2][p[i + 2]] | t.at[3][p[i + 3]];
                // Data fills bits 0 to 23, so bit 24 shows a foreign character somewhere in the
                // group. i still points at the group, which is then read character by character.
                if (v & BASE64_BAD) break;
                out[0] = static_cast<std::uint8_t>(v >> 16);
                out[1] = static_cast<std::uint8_t>(v >> 8);
                out[2] = static_cast<std::uint8_t>(v);
                out += 3;
                i += 4;
            }
            // If no group was taken, control must fall through to the single-character code, which
            // uses up at least one character; otherwise the outer loop would never move on.
            if (i != from) {
                r.data_chars += i - from;
                pads = 0;
                continue;
            }
        }
        const unsigned char c = p[i++];
        if (c == '=') {
            // Padding counts only after two or three data characters: "QQ" needs two "=", "QUI"
            // needs one. An earlier "=" is skipped like a foreign character.
            if (quad >= 2 && quad + ++pads >= 4) break;  // complete: nothing after it is read
            continue;
        }
        const int v = t.value[c];
        if (v < 0) continue;
        // Data after an "=" cancels the padding seen so far.
        pads = 0;
        ++r.data_chars;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        // The second, third and fourth characters each complete a byte, with shifts of 4, 2 and 0.
        // For "QUI" acc is 0x414 after U, giving 0x41, and 0x10508 after I, giving 0x42.
        if (quad > 0) *out++ = static_cast<std::uint8_t>((acc >> (6 - 2 * quad)) & 0xFF);
        quad = (quad + 1) % 4;
    }
    const bool complete = quad == 0 || (quad >= 2 && pads > 0 && quad + pads >= 4);
    // A single character left over holds six bits and can never make a byte, which sets it apart
    // from text that merely lacks its "=".
    if (!complete) r.fault = quad == 1 ? Base64Fault::one_char_over : Base64Fault::padding;
    // On a fault the bytes decoded so far are thrown away, while data_chars keeps its count.
    r.bytes.resize(r.fault == Base64Fault::none ? static_cast<std::size_t>(out - first) : 0);
    return r;
}

}  // namespace tessal::core::text
