#include "core/device_discovery/hwtags.hpp"

#include <optional>
#include <utility>

#include "core/text.hpp"

namespace tessal::core::device_discovery::hwtags {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "VID_" or "PID&" (any case) followed by a hex digit at t[i]: the end of the hex run, or npos.
std::size_t tag_at(std::string_view t, std::size_t i, char first) {
    if (t.size() - i < 5) return std::string_view::npos;
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(t[i]) != first || up(t[i + 1]) != 'I' || up(t[i + 2]) != 'D') return std::string_view::npos;
    if ((t[i + 3] != '_' && t[i + 3] != '&') || !is_hex(t[i + 4])) return std::string_view::npos;
    std::size_t e = i + 4;
    while (e < t.size() && is_hex(t[e])) ++e;
    return e;
}

// The first VID field, and the first PID field after it on the same line.
// "VID"/"PID" cannot begin inside a hex run, so one pass per line is enough.
std::optional<std::pair<std::string, std::string>> vid_pid(std::string_view t) {
    constexpr auto npos = std::string_view::npos;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t vid_end = tag_at(t, i, 'V');
        if (vid_end == npos) {
            ++i;
            continue;
        }
        for (std::size_t k = vid_end; k < t.size() && t[k] != '\n'; ++k) {
            std::size_t pid_end = tag_at(t, k, 'P');
            if (pid_end != npos)
                return std::pair{std::string(t.substr(i + 4, vid_end - i - 4)),
                                 std::string(t.substr(k + 4, pid_end - k - 4))};
        }
        // No PID on this line: no later VID on it has one either.
        i = t.find('\n', vid_end);
        if (i == npos) break;
    }
    return std::nullopt;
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
    if (auto ids = vid_pid(t)) return four(ids->first) + ":" + four(ids->second);
    auto parts = core::text::split(t, ':');
    if (parts.size() >= 4 && core::text::lower(parts.front()) == "usb") {
        const auto& vendor = parts[parts.size() - 2];
        const auto& product = parts.back();
        if (hex4(vendor) && hex4(product)) return core::text::upper(vendor) + ":" + core::text::upper(product);
    }
    return "";
}

}  // namespace tessal::core::device_discovery::hwtags
