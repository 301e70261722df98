#include "core/device_discovery/hwtags.hpp"

#include <regex>

#include "core/text.hpp"

namespace tessal::core::device_discovery::hwtags {

namespace {

// The fields may stand apart, but not across a line break.
const std::regex& vid_pid() {
    static const std::regex re(R"(VID[_&]([0-9A-Fa-f]+)[^\n]*?PID[_&]([0-9A-Fa-f]+))", std::regex::icase);
    return re;
}

std::string four(const std::string& field) {
    std::string t = field.size() > 4 ? field.substr(field.size() - 4) : field;
    t = core::text::upper(t);
    return std::string(4 - t.size(), '0') + t;
}

bool hex4(const std::string& s) {
    return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

std::string parse_vid_pid(std::string_view text) {
    if (text.empty()) return "";
    std::string t(text);
    std::smatch m;
    if (std::regex_search(t, m, vid_pid())) return four(m[1].str()) + ":" + four(m[2].str());
    auto parts = core::text::split(t, ':');
    if (parts.size() >= 4 && core::text::lower(parts.front()) == "usb") {
        const auto& vendor = parts[parts.size() - 2];
        const auto& product = parts.back();
        if (hex4(vendor) && hex4(product)) return core::text::upper(vendor) + ":" + core::text::upper(product);
    }
    return "";
}

}  // namespace tessal::core::device_discovery::hwtags
