// The ticket's text in the printer's code page: GB18030, else GBK, else UTF-8.
#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "services/printing/fiscalslip/internal.hpp"

namespace tessal::services::printing::fiscalslip {

using namespace internal;

namespace {

#ifdef _WIN32
// The system's code pages stand in for iconv: 54936 is GB18030, 936 GBK.
// Strict as iconv is: text that does not map gives none, never '?'.
std::optional<Bytes> iconv_strict(const std::string& in, const char* to) {
    const std::string_view name(to);
    if (in.empty()) return Bytes{};
    const int wn =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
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
            const int n = WideCharToMultiByte(54936, 0, wide.data() + run, static_cast<int>(end - run), nullptr, 0,
                                              nullptr, nullptr);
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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace internal {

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

}  // namespace internal

}  // namespace tessal::services::printing::fiscalslip
