/*
 * Finds the model name of the device and brings such names into one comparable form. A model line
 * in build.prop wins, and getprop runs only when the file is missing, unreadable or has no such
 * line. A getprop that fails to start or times out gives an empty string, with the cause logged at
 * debug level.
 */
#include "core/android_devices/product.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <locale>
#include <system_error>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "platform/android/services.hpp"
#include "platform/fileops.hpp"

namespace tessal::core::android_devices::product {

namespace {

constexpr logging::ModuleLogger log{"core.android_devices.product"};

// Drops bytes that are no part of a valid UTF-8 sequence.
std::string valid_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t start = i;
        if (core::text::next_code_point(in, i)) out.append(in, start, i - start);
        else ++i;
    }
    return out;
}

// CR LF counts as one break, and a last line without a break is still returned: "a\r\nb" gives "a"
// and "b".
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            lines.push_back(cur);
            cur.clear();
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            cur += s[i];
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();)
        if (auto cp = core::text::next_code_point(s, i)) out.push_back(*cp);
        else ++i;
    return out;
}

}  // namespace

std::string read_product_model() {
    auto svc = platform::android::services();
    const std::string key = "ro.product.model=";
    std::error_code ec;
    auto prop = svc->system_root() / "system" / "build.prop";
    if (std::filesystem::is_regular_file(prop, ec)) {
        std::string content;
        const int err = platform::files::read_whole_file(prop, content);
        if (err) {
            log().debug("读 build.prop 失败: %s", text::fmt("[Errno %d] %s", err, std::strerror(err)));
        } else {
            // Invalid bytes are dropped before the split, so the returned model is valid UTF-8.
            // The key must open the line, which passes over commented-out entries, and the first
            // match ends the search.
            for (const auto& line : split_lines(valid_utf8(content)))
                if (line.rfind(key, 0) == 0) return text::trim(line.substr(key.size()));
        }
    }
    // The two-second limit keeps a hanging tool from holding up the caller.
    auto r = process::run({svc->getprop_program(), "ro.product.model"}, {.timeout = std::chrono::milliseconds(2000)});
    if (!r.started || r.timed_out) {
        log().debug("getprop ro.product.model 失败: %s",
                    r.started ? std::string("timed out after 2.0s") : r.start_error);
        return {};
    }
    return text::trim(r.out);
}

std::string normalize_model(const std::string& model) {
    std::string t = text::trim(model);
    // Full Unicode upper case through the UTF-8 locale; plain ASCII without it.
    bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII needs no locale: " ab-12 " becomes "AB_12".
    if (ascii) return text::replace_all(text::upper(t), "-", "_");
    std::string up;
    try {
        std::locale loc("C.UTF-8");
        auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
        for (char32_t cp : decode_utf8(valid_utf8(t)))
            core::text::append_utf8(up, static_cast<char32_t>(ct.toupper(static_cast<wchar_t>(cp))));
    } catch (const std::runtime_error&) {
        // Constructing the locale throws where C.UTF-8 is not installed; the plain text helper
        // then does the upper-casing.
        up = text::upper(t);
    }
    return text::replace_all(up, "-", "_");
}

}  // namespace tessal::core::android_devices::product
