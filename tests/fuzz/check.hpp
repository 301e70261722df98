#pragma once
// What every fuzz target shares: a property check that stops the run with a
// finding, and small helpers to read the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "property failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// An exception of a type the entry point does not document.
#define FUZZ_UNEXPECTED(what)                                                                      \
    do {                                                                                           \
        std::fprintf(stderr, "undocumented exception: %s at %s:%d\n", (what), __FILE__, __LINE__); \
        std::abort();                                                                              \
    } while (0)

namespace tessal::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Splits the input at the first NUL byte: a small head that chooses options, and the rest.
inline std::pair<std::string_view, std::string_view> head_and_rest(std::string_view s) {
    auto nul = s.find('\0');
    if (nul == std::string_view::npos) return {{}, s};
    return {s.substr(0, nul), s.substr(nul + 1)};
}

}  // namespace tessal::fuzz
