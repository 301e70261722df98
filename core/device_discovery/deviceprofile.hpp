#pragma once
// Printer capabilities and the printable width in dots of a receipt printer.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tessal::core::device_discovery::deviceprofile {

struct ResolvePaperDotsOptions {
    int default_dots = 512;  // the width when nothing is known
};

// The printable width for a job: explicit dots in the device parameters, then
// in the attributes; else the width of thermal paper of the known width and
// resolution; else the default. Always a multiple of 8 from 256 to 576.
int resolve_paper_dots(const nlohmann::json& parameter = nullptr, const nlohmann::json& attributes = nullptr,
                       const ResolvePaperDotsOptions& options = {});
int clamp_paper_dots(double n);
std::optional<int> thermal_printable_dots(std::optional<double> width_mm, std::optional<double> dpi = std::nullopt);
std::optional<double> parse_media_width_mm(const std::optional<std::string>& media);
std::optional<int> parse_dpi(const nlohmann::json& raw);

namespace detail {
std::optional<double> as_float(const nlohmann::json& raw);
std::optional<long long> as_int(const nlohmann::json& raw);
}  // namespace detail

}  // namespace tessal::core::device_discovery::deviceprofile
