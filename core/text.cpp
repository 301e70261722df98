#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessal::core::text {

namespace {

template <class J>
bool is_set_impl(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return false;
        case J::value_t::boolean: return v.template get<bool>();
        case J::value_t::number_integer: return v.template get<std::int64_t>() != 0;
        case J::value_t::number_unsigned: return v.template get<std::uint64_t>() != 0;
        case J::value_t::number_float: return v.template get<double>() != 0.0;
        case J::value_t::string: return !v.template get_ref<const std::string&>().empty();
        case J::value_t::array:
        case J::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), end);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

template <class J>
std::string text_of_impl(const J& v) {
    switch (v.type()) {
        case J::value_t::null: return "";
        case J::value_t::boolean: return v.template get<bool>() ? "True" : "False";
        case J::value_t::number_integer: return std::to_string(v.template get<std::int64_t>());
        case J::value_t::number_unsigned: return std::to_string(v.template get<std::uint64_t>());
        case J::value_t::number_float: return real_text(v.template get<double>());
        case J::value_t::string: return v.template get<std::string>();
        default: return v.dump();
    }
}

}  // namespace

bool is_set(const nlohmann::json& value) { return is_set_impl(value); }
bool is_set(const nlohmann::ordered_json& value) { return is_set_impl(value); }
std::string text_of(const nlohmann::json& value) { return text_of_impl(value); }
std::string text_of(const nlohmann::ordered_json& value) { return text_of_impl(value); }

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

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

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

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
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
    return s;
}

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

std::optional<std::int64_t> to_int(std::string_view text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view v = t;
    if (v.front() == '+') v.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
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
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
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
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

std::optional<double> real_of(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) {
        double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (value.is_string()) return to_real(value.get_ref<const std::string&>());
    return std::nullopt;
}

bool as_bool(std::string_view text, bool default_value) {
    std::string t = lower(trim(text));
    if (t.empty()) return default_value;
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

bool as_bool_opt(const std::optional<std::string>& text, bool default_value) {
    return text ? as_bool(*text, default_value) : default_value;
}

Arg::Arg(long long v) : text(std::to_string(v)), is_number(true), number(static_cast<double>(v)) {}
Arg::Arg(unsigned long long v) : text(std::to_string(v)), is_number(true), number(static_cast<double>(v)) {}
Arg::Arg(double v) : text(real_text(v)), is_number(true), number(v) {}

std::string format(std::string_view f, const std::vector<Arg>& args) {
    std::string out;
    out.reserve(f.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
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
        std::size_t j = i + 1;
        while (j < f.size() && std::string_view("-+ 0#").find(f[j]) != std::string_view::npos) ++j;
        while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        if (j < f.size() && f[j] == '.') {
            ++j;
            while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        }
        if (j >= f.size() || std::string_view("srdifxXgeo").find(f[j]) == std::string_view::npos ||
            next >= args.size()) {
            out += c;
            continue;
        }
        std::string directive(f.substr(i, j - i));  // "%" + flags/width/precision
        char conv = f[j];
        const Arg& a = args[next++];
        char buf[512];
        switch (conv) {
            case 's':
            case 'r': {
                std::string s = conv == 'r' ? "'" + a.text + "'" : a.text;
                if (directive.size() > 1) {
                    std::snprintf(buf, sizeof buf, (directive + "s").c_str(), s.c_str());
                    out += buf;
                } else {
                    out += s;
                }
                break;
            }
            case 'd':
            case 'i':
                if (a.is_number) {
                    std::snprintf(buf, sizeof buf, (directive + "lld").c_str(),
                                  static_cast<long long>(std::isfinite(a.number) ? std::trunc(a.number) : 0));
                    out += buf;
                } else {
                    out += a.text;
                }
                break;
            case 'x':
            case 'X':
            case 'o':
                if (a.is_number) {
                    std::snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(),
                                  static_cast<long long>(a.number));
                    out += buf;
                } else {
                    out += a.text;
                }
                break;
            default:  // f g e
                if (a.is_number) {
                    std::snprintf(buf, sizeof buf, (directive + conv).c_str(), a.number);
                    out += buf;
                } else {
                    out += a.text;
                }
                break;
        }
        i = j;
    }
    return out;
}

std::string fill_named(std::string_view f, const nlohmann::json& values) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '(') {
            auto close = f.find(')', i + 2);
            if (close != std::string_view::npos && close + 1 < f.size() && f[close + 1] == 's') {
                std::string name(f.substr(i + 2, close - i - 2));
                if (values.is_object() && values.contains(name)) {
                    out += text_of(values.at(name));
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
    for (; i + 2 < size; i += 3) {
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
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

Base64Read base64_read(std::string_view text) {
    Base64Read r;
    std::uint32_t acc = 0;
    int quad = 0, pads = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return r;  // complete: nothing after it is read
            continue;
        }
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        pads = 0;
        ++r.data_chars;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (quad > 0) r.bytes.push_back(static_cast<std::uint8_t>((acc >> (6 - 2 * quad)) & 0xFF));
        quad = (quad + 1) % 4;
    }
    if (quad == 1) r.fault = Base64Fault::one_char_over;
    else if (quad != 0) r.fault = Base64Fault::padding;
    if (r.fault != Base64Fault::none) r.bytes.clear();
    return r;
}

std::string first_chars(std::string_view s, std::size_t count) {
    std::size_t seen = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
    }
    return std::string(s.substr(0, i));
}

}  // namespace tessal::core::text
