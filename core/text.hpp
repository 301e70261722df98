#pragma once
// Text forms shared by many modules: loose JSON values read the way the page
// and the seed files write them, and printf-style filling of translated texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/jsonstring.hpp"

namespace tessal::core::text {

// "Set": a value counts as given when it is not null, not false, not 0, not an
// empty string, array or object (the truthiness of loose page values).
bool is_set(const nlohmann::json& value);
bool is_set(const nlohmann::ordered_json& value);

// The text form of a value: strings as they are, null as "", true/false as
// "True"/"False", numbers in their shortest form (1.0 stays "1.0"), others as JSON.
std::string text_of(const nlohmann::json& value);
std::string text_of(const nlohmann::ordered_json& value);

// Whole and real numbers from loose values or text. Blanks around are ignored;
// NaN, infinity, overflow and trailing junk give none instead of a crash.
std::optional<std::int64_t> to_int(std::string_view text);
std::optional<std::int64_t> int_of(const nlohmann::json& value);
std::optional<double> to_real(std::string_view text);
std::optional<double> real_of(const nlohmann::json& value);

// The one yes/no rule: "1", "true", "yes", "on" after trimming and lower-casing.
bool as_bool(std::string_view text, bool default_value = false);
bool as_bool_opt(const std::optional<std::string>& text, bool default_value = false);

std::string trim(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// Appends one code point in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// The one UTF-8 decoder. Decodes the code point at s[i] and moves i past it;
// none (i unchanged) for an invalid, overlong, surrogate or cut sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);
// Offset of the first byte that does not decode, none when all of s does.
std::optional<std::size_t> first_invalid_utf8(std::string_view s);
inline bool valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }
// Each maximal invalid subpart becomes one U+FFFD.
std::string repair_utf8(std::string_view s);
// Characters of UTF-8 text (bytes that start a sequence), and its first `n`
// characters, cut only at a character boundary.
std::size_t utf8_length(std::string_view s);
std::string utf8_prefix(std::string_view s, std::size_t n);
// White space by the Unicode database, and text without it at both ends
// (bytes that do not decode are kept).
bool is_unicode_space(char32_t c);
std::string strip_unicode_space(std::string_view s);
std::string_view strip_unicode_space_view(std::string_view s);

// The one percent-decoder of URL components: "%hh" becomes the byte, a "%"
// without two hex digits stays; "+" becomes a blank when `plus_as_space`.
std::string percent_decode(std::string_view s, bool plus_as_space = true);

// One argument of format(): anything with a text form.
struct Arg {
    std::string text;
    bool is_number = false;
    bool whole = false;  // an integer type: text holds its exact digits
    double number = 0;
    Arg(const char* s) : text(s ? s : "") {}
    Arg(std::string s) : text(std::move(s)) {}
    Arg(std::string_view s) : text(s) {}
    Arg(bool b) : text(b ? "True" : "False"), is_number(true), number(b ? 1 : 0) {}
    Arg(int v) : Arg(static_cast<long long>(v)) {}
    Arg(long v) : Arg(static_cast<long long>(v)) {}
    Arg(long long v);
    Arg(unsigned v) : Arg(static_cast<unsigned long long>(v)) {}
    Arg(unsigned long v) : Arg(static_cast<unsigned long long>(v)) {}
    Arg(unsigned long long v);
    Arg(double v);
    Arg(float v) : Arg(static_cast<double>(v)) {}
    Arg(const nlohmann::json& j) : text(text_of(j)) {}
    Arg(const nlohmann::ordered_json& j) : text(text_of(j)) {}
    template <class T>
    Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg("None")) {}
};

// printf-style filling as the texts write it: the conversions of
// FORMAT_CONVERSIONS (%s, %r, %d, %i, %u, %o, %x, %X, %f, %F, %e, %E, %g, %G)
// and %%, with the flags "-+ 0#", a width and a precision. An unknown
// conversion, a missing argument, or a width or precision over
// MAX_FORMAT_FIELD leaves the directive as it stands. Every conversion takes
// every argument: an integer conversion of a real truncates it (all its
// digits, however large; "nan" and "inf" as they are), a numeric conversion
// of a text gives the text. Widths and precisions of %s and %r count
// characters, so a character is never cut.
inline constexpr std::size_t MAX_FORMAT_FIELD = 4096;
inline constexpr std::string_view FORMAT_CONVERSIONS = "srdiuoxXfFeEgG";
std::string format(std::string_view fmt, const std::vector<Arg>& args);

namespace detail {
// Not constexpr: reaching it in a constant evaluation is the compile error
// that names the fault.
void format_string_has_an_unknown_directive_or_another_argument_count();

// The directives of a format, counted as format() reads them; none when one
// of them is not something format() fills.
constexpr std::optional<std::size_t> count_directives(std::string_view f) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        if (++i < f.size() && f[i] == '%') continue;
        while (i < f.size() && std::string_view("-+ 0#").find(f[i]) != std::string_view::npos) ++i;
        for (int part = 0; part < 2; ++part) {
            std::size_t value = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                if ((value = value * 10 + static_cast<std::size_t>(f[i++] - '0')) > MAX_FORMAT_FIELD)
                    return std::nullopt;
            if (part == 0 && i < f.size() && f[i] == '.') ++i;
            else break;
        }
        if (i >= f.size() || FORMAT_CONVERSIONS.find(f[i]) == std::string_view::npos) return std::nullopt;
        ++count;
    }
    return count;
}
}  // namespace detail

// The format of a call with `N` arguments. A literal is checked where it is
// written: every directive one that format() fills, and as many as there are
// arguments (with none, the text stands as it is and is not checked). Texts
// made at run time (translated ones) pass unchecked.
template <std::size_t N>
struct FormatString {
    std::string_view text;
    template <class S>
    requires std::is_convertible_v<const S&, const char*>
    consteval FormatString(const S& literal) : text(literal) {
        if (N > 0 && detail::count_directives(text) != N)
            detail::format_string_has_an_unknown_directive_or_another_argument_count();
    }
    FormatString(const std::string& s) : text(s) {}
    FormatString(std::string_view s) : text(s) {}
};

template <class... A>
std::string fmt(FormatString<sizeof...(A)> f, const A&... a) {
    return format(f.text, std::vector<Arg>{Arg(a)...});
}

// "%(name)s" filling from a map of names to values; unknown names stay.
std::string fill_named(std::string_view fmt, const nlohmann::json& values);

// Base64 that skips characters outside the alphabet (line breaks, blanks,
// data-URL junk) and accepts missing padding.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// Base64 as the forgiving standard decoder reads it: characters outside the
// standard alphabet are skipped, a padding that completes a group ends the
// data, and what came before must form whole groups.
enum class Base64Fault { none, one_char_over, padding };
struct Base64Read {
    std::vector<std::uint8_t> bytes;
    Base64Fault fault = Base64Fault::none;
    std::size_t data_chars = 0;  // alphabet characters read
};
Base64Read base64_read(std::string_view text);

}  // namespace tessal::core::text
