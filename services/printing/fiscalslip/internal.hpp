#pragma once
// What the fiscal ticket's source files share: the module's logger, byte
// appending, UTF-8 stepping and the line helpers both tickets use.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "services/printing/fiscalslip.hpp"

namespace tessal::services::printing::fiscalslip {

namespace text = tessal::core::text;

namespace internal {

inline constexpr core::logging::ModuleLogger log{"services.printing.fiscalslip"};

// The two ticket builders; `journal` is already normalised and not empty.
Bytes build_fiscalslip_text(const BuildFiscalslipOptions& options);
Bytes build_fiscalslip_raster(const BuildFiscalslipOptions& options);

Image resize_nearest(const Image& img, int width, int height);
std::u32string utf8_to_u32(const std::string& text);

inline void append(Bytes& out, std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b); }
inline void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

[[noreturn]] inline void invalid(const std::string& msg) { throw Error(msg, ErrorKind::invalid); }

// One UTF-8 sequence at s[i]: its code point and length, or none when the bytes
// there are not valid UTF-8.
inline std::optional<std::pair<char32_t, std::size_t>> next_cp(const std::string& s, std::size_t i) {
    std::size_t end = i;
    auto cp = core::text::next_code_point(s, end);
    if (!cp) return std::nullopt;
    return std::pair{*cp, end - i};
}

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    return text::split(s, '\n');
}

inline std::string strip_lf(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && s[a] == '\n') ++a;
    while (b > a && s[b - 1] == '\n') --b;
    return s.substr(a, b - a);
}

inline std::string end_text(const std::string& end_line) {
    std::string end = end_line.empty() ? detail::DEFAULT_END : end_line;
    end = text::trim(end);
    return end.empty() ? detail::DEFAULT_END : end;
}

}  // namespace internal

}  // namespace tessal::services::printing::fiscalslip
