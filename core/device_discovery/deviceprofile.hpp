#pragma once
// Printer capabilities: the printable width in dots of a raster job, the
// PrinterAttributes map the discovery backends store with a printer, and the
// parsers of what the platforms print about a printer (lpoptions, PPD,
// Windows paper widths, device URIs and port names). Pure functions.
//
// Unusable input is never an error: a non-finite or out-of-range number
// reads as unknown, so a bad stored value falls back to the default width.
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessal::core::device_discovery::deviceprofile {

using Json = nlohmann::ordered_json;

inline constexpr int DOTS_MIN = 256;
inline constexpr int DOTS_MAX = 576;
inline constexpr int DEFAULT_DPI = 203;
inline constexpr std::array<const char*, 4> PRINTER_ATTR_KEYS = {"media", "media_width_mm", "dpi",
                                                                 "printable_width_dots"};

// `default` is a keyword: the option is `default_`.
struct ResolvePaperDotsOptions {
    std::int64_t default_ = 512;
};
// Always a multiple of 8 from 256 to 576. Explicit dots: parameter before
// attributes; paper width and resolution: attributes before parameter.
int resolve_paper_dots(const std::optional<Json>& parameter = std::nullopt,
                       const std::optional<Json>& attributes = std::nullopt, ResolvePaperDotsOptions options = {});

int clamp_paper_dots(std::int64_t n);
int clamp_paper_dots(double n);  // truncated toward zero first
template <std::integral T>
int clamp_paper_dots(T n) {
    return clamp_paper_dots(static_cast<std::int64_t>(n));
}

struct ThermalPrintableDotsOptions {
    std::optional<double> width_mm;
    std::optional<double> dpi = std::nullopt;  // truncated toward zero
};
std::optional<int> thermal_printable_dots(ThermalPrintableDotsOptions options);
inline std::optional<int> thermal_printable_dots(std::optional<double> width_mm,
                                                 std::optional<double> dpi = std::nullopt) {
    return thermal_printable_dots(ThermalPrintableDotsOptions{.width_mm = width_mm, .dpi = dpi});
}

struct BuildPrinterAttributesOptions {
    std::optional<std::string> media = std::nullopt;
    std::optional<double> width_mm = std::nullopt;
    std::optional<std::int64_t> dpi = std::nullopt;
};
Json build_printer_attributes(BuildPrinterAttributesOptions options = {});
Json pick_printer_attributes(const std::optional<Json>& extras);

std::optional<double> parse_media_width_mm(const std::optional<std::string>& media);
std::optional<std::int64_t> parse_dpi(const Json& raw);

// Tenths of a millimetre from 200 up, millimetres below.
std::optional<double> win32_paper_width_mm(const Json& raw);
// Default page size ("media") and resolution ("dpi") of `lpoptions -l`.
Json parse_lpoptions_l(std::string_view text);
// name=value words of plain `lpoptions`.
std::map<std::string, std::string> parse_lpoptions_kv(std::string_view text);
Json parse_ppd_defaults(std::string_view text);
// "direct", "serial", "bluetooth", "network", "software" or "".
std::string connection_from_device_uri(const std::optional<std::string>& uri);
std::string connection_from_win_port(const std::optional<std::string>& port);

namespace detail {
std::optional<double> as_float(const Json& raw);  // positive reals only
std::optional<std::int64_t> as_int(const Json& raw);
std::optional<std::string> starred_token(std::string_view rest);
}  // namespace detail

}  // namespace tessal::core::device_discovery::deviceprofile
