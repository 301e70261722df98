/*
 * Serialises nlohmann JSON values to text by walking the value recursively and appending to one
 * output string. Both public writers run the same template, so sorted-key and order-keeping
 * objects come out under identical rules, and the options travel unchanged to every nested level.
 * Member names and string values share one escaping routine, while doubles have their own.
 * Recursion goes as deep as the value is nested, so the caller's stack bounds the depth. Reading
 * text back is a direct call to the library's parser and shares no code with the writer.
 */
#include "core/jsonwrite.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/text.hpp"

namespace tessal::core::jsonwrite {

namespace {

// With ensure_ascii off, bytes from 0x80 up are copied without a UTF-8 check, so the output is
// only as valid as the input. DEL (0x7F) is copied as it is in both modes.
void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        char buf[16];
        if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        if (c < 0x80 || !ensure_ascii) {
            out += static_cast<char>(c);
            continue;
        }
        // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
        std::size_t end = i;
        const auto decoded = text::next_code_point(s, end);
        std::uint32_t cp = decoded ? *decoded : 0xFFFD;
        const std::size_t len = decoded ? end - i : 1;
        // The loop's own ++i steps over the last byte of the sequence.
        i += len - 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
    }
    out += '"';
}

// NaN and the infinities become bare words that the JSON grammar lacks, so the reader has to
// accept them.
void write_real(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    std::array<char, 64> buf{};
    // Without a precision, to_chars gives the shortest digits that read back as the same double,
    // whatever the locale.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), end);
    // Keeps a whole double a float when read back: 3.0 arrives as "3" and leaves as "3.0", while
    // "1e+30" is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    out += s;
}

template <class J>
void write(std::string& out, const J& v, const DumpsOptions& o) {
    const char* item_sep = o.spaced ? ", " : ",";
    const char* key_sep = o.spaced ? ": " : ":";
    switch (v.type()) {
        case J::value_t::null:
            out += "null";
            break;
        case J::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case J::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        case J::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        case J::value_t::number_float:
            write_real(out, v.template get<double>());
            break;
        case J::value_t::string:
            write_string(out, v.template get_ref<const std::string&>(), o.ensure_ascii);
            break;
        case J::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += item_sep;
                first = false;
                write(out, e, o);
            }
            out += ']';
            break;
        }
        case J::value_t::object: {
            out += '{';
            // Sorting iterators leaves the const value untouched and copies no members. Keys
            // compare by byte, so "Z" comes before "a".
            std::vector<typename J::const_iterator> items;
            for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
            if (o.sort_keys) std::sort(items.begin(), items.end(), [](auto a, auto b) { return a.key() < b.key(); });
            bool first = true;
            for (auto it : items) {
                if (!first) out += item_sep;
                first = false;
                write_string(out, it.key(), o.ensure_ascii);
                out += key_sep;
                write(out, it.value(), o);
            }
            out += '}';
            break;
        }
        case J::value_t::binary:
            out += "null";
            break;
        case J::value_t::discarded:
            break;
    }
}

}  // namespace

std::string dumps(const nlohmann::ordered_json& value, DumpsOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

std::string dumps(const nlohmann::json& value, DumpsOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

nlohmann::ordered_json loads(const std::string& text) { return nlohmann::ordered_json::parse(text); }

}  // namespace tessal::core::jsonwrite
