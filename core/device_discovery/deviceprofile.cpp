#include "core/device_discovery/deviceprofile.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tessal::core::device_discovery::deviceprofile {

namespace text = tessal::core::text;
using json = nlohmann::json;

namespace {

constexpr int DOTS_MIN = 256;
constexpr int DOTS_MAX = 576;
constexpr int DEFAULT_DPI = 203;

bool is_empty(const json* v) { return !v || !text::is_set(*v); }

const json* get(const json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

std::optional<double> parse_real(const std::string& s) {
    std::string t = text::lower(text::trim(s));
    if (t.empty() || t.find_first_of("xp") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0') return std::nullopt;
    return v;
}

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : text::text_of(v); }

}  // namespace

namespace detail {

std::optional<double> as_float(const json& raw) {
    if (raw.is_null() || raw.is_boolean()) return std::nullopt;
    std::optional<double> v;
    if (raw.is_number()) v = raw.get<double>();
    else if (raw.is_string()) v = parse_real(raw.get<std::string>());
    if (!v || std::isnan(*v) || *v <= 0) return std::nullopt;
    return v;
}

std::optional<long long> as_int(const json& raw) {
    auto v = as_float(raw);
    if (!v) return std::nullopt;
    if (std::isinf(*v)) throw Error("cannot convert float infinity to integer", ErrorKind::invalid);
    return static_cast<long long>(std::trunc(*v));
}

}  // namespace detail

int clamp_paper_dots(double n) {
    long long v = static_cast<long long>(std::trunc(n));
    v = std::max<long long>(DOTS_MIN, std::min<long long>(DOTS_MAX, v));
    return static_cast<int>(v / 8 * 8);
}

std::optional<int> thermal_printable_dots(std::optional<double> width_mm, std::optional<double> dpi) {
    if (!width_mm) return std::nullopt;
    const double w = *width_mm;
    if (std::isnan(w)) throw Error("cannot convert float NaN to integer", ErrorKind::invalid);
    if (w <= 0 || w > 84) return std::nullopt;
    long long d = dpi ? static_cast<long long>(std::trunc(*dpi)) : 0;
    if (d <= 0) d = DEFAULT_DPI;
    if (w >= 70 && w <= 84) return d >= 180 ? 576 : 384;
    if (w >= 52 && w <= 62) return 384;
    double dots = w * 0.9 / 25.4 * static_cast<double>(d);
    return clamp_paper_dots(std::nearbyint(dots));
}

std::optional<double> parse_media_width_mm(const std::optional<std::string>& media) {
    std::string t = text::trim(media.value_or(""));
    if (t.empty()) return std::nullopt;
    static const std::regex patterns[] = {
        std::regex(R"(w(\d+(?:\.\d+)?)mm)", std::regex::icase),
        std::regex(R"(\brp(\d+)x)", std::regex::icase),
        std::regex(R"((\d+(?:\.\d+)?)\s*\(\s*\d+(?:\.\d+)?\s*\)\s*mm\s*x)", std::regex::icase),
        std::regex(R"((\d+(?:\.\d+)?)\s*x\s*(\d+(?:\.\d+)?)\s*mm)", std::regex::icase),
        std::regex(R"((?:paper)?(\d+(?:\.\d+)?)\s*mm)", std::regex::icase),
    };
    std::smatch m;
    for (const auto& re : patterns)
        if (std::regex_search(t, m, re)) return std::strtod(m[1].str().c_str(), nullptr);
    return std::nullopt;
}

std::optional<int> parse_dpi(const json& raw) {
    if (raw.is_null() || raw.is_boolean()) return std::nullopt;
    if (raw.is_number()) {
        double d = raw.get<double>();
        if (std::isinf(d)) throw Error("cannot convert float infinity to integer", ErrorKind::invalid);
        if (std::isnan(d)) throw Error("cannot convert float NaN to integer", ErrorKind::invalid);
        long long v = static_cast<long long>(std::trunc(d));
        if (v > 0) return static_cast<int>(v);
        return std::nullopt;
    }
    std::string t = text::lower(text::trim(as_text(raw)));
    if (t.empty()) return std::nullopt;
    std::smatch m;
    static const std::regex pair(R"((\d+)\s*x\s*\d+)"), dpi(R"((\d+)\s*dpi)"), whole(R"((\d+))");
    if (std::regex_search(t, m, pair)) return std::stoi(m[1].str());
    if (std::regex_search(t, m, dpi)) return std::stoi(m[1].str());
    if (std::regex_match(t, m, whole)) {
        int v = std::stoi(m[1].str());
        if (v > 0) return v;
    }
    return std::nullopt;
}

int resolve_paper_dots(const json& parameter, const json& attributes, const ResolvePaperDotsOptions& options) {
    const json P = parameter.is_object() ? parameter : json::object();
    const json A = attributes.is_object() ? attributes : json::object();
    for (const json* map : {&P, &A}) {
        const json* v = get(*map, "printable_width_dots");
        if (!v || v->is_null()) v = get(*map, "paper_width_dots");
        if (!v) continue;
        if (auto n = detail::as_int(*v)) return clamp_paper_dots(static_cast<double>(*n));
    }
    std::optional<double> width;
    if (const json* v = get(A, "media_width_mm")) width = detail::as_float(*v);
    if (!width)
        if (const json* v = get(P, "media_width_mm")) width = detail::as_float(*v);
    if (!width) {
        std::string media;
        if (const json* a = get(A, "media"); !is_empty(a)) media = as_text(*a);
        else if (const json* p = get(P, "media"); !is_empty(p)) media = as_text(*p);
        width = parse_media_width_mm(media);
    }
    std::optional<int> dpi;
    if (const json* a = get(A, "dpi"); a && !a->is_null()) dpi = parse_dpi(*a);
    else if (const json* p = get(P, "dpi")) dpi = parse_dpi(*p);
    if (auto dots = thermal_printable_dots(width, dpi ? std::optional<double>(*dpi) : std::nullopt)) return *dots;
    return clamp_paper_dots(options.default_dots);
}

}  // namespace tessal::core::device_discovery::deviceprofile
