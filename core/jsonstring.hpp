#pragma once
// JSON strings written from UTF-8 text: header-only, so the web extension
// (which links GLib and the engine alone) writes them as the station does.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessal::core::text {

// The end of the run from `from` of bytes that JSON text holds as they are
// inside a string and that need no UTF-8 check: printable ASCII other than
// '"' and '\\'. Eight bytes at a time.
inline std::size_t plain_json_run(std::string_view s, std::size_t from) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::size_t i = from;
    while (i + 8 <= s.size()) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        // Set when a byte is below 0x20, a quote or a backslash (the classic
        // zero-byte tests, exact about whether there is one), or at or above
        // 0x80; the loop below then finds which.
        const std::uint64_t stop =
            (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | w) & highs;
        if (stop) break;
        i += 8;
    }
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++i;
    }
    return i;
}

// The end of the run from `from` that a JSON string of valid UTF-8 holds as it
// is: plain_json_run's bytes and every byte at or above 0x80.
inline std::size_t utf8_json_run(std::string_view s, std::size_t from) {
    std::size_t end = plain_json_run(s, from);
    while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) end = plain_json_run(s, end + 1);
    return end;
}

// Appends JSON's two-character escape of `c` ('"', '\\', \b, \f, \n, \r,
// \t); false, with nothing appended, for any other character.
inline bool append_json_short_escape(std::string& out, char32_t c) {
    char e = 0;
    switch (c) {
        case '"':
            e = '"';
            break;
        case '\\':
            e = '\\';
            break;
        case '\b':
            e = 'b';
            break;
        case '\f':
            e = 'f';
            break;
        case '\n':
            e = 'n';
            break;
        case '\r':
            e = 'r';
            break;
        case '\t':
            e = 't';
            break;
        default:
            return false;
    }
    out += '\\';
    out += e;
    return true;
}

// Appends valid UTF-8 text as a JSON string, quotes included, as
// JSON.stringify and nlohmann's compact dump write it: the two-character
// escapes, \u00XX for the other control bytes, the rest as it is, in runs.
inline void append_json_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (true) {
        const std::size_t end = utf8_json_run(s, i);
        out.append(s.data() + i, end - i);
        if (end >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[end]);
        if (!append_json_short_escape(out, c)) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
        i = end + 1;
    }
    out += '"';
}

}  // namespace tessal::core::text
