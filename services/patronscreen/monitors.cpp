// The customer display's monitors: choice by device name and xrandr enumeration.
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "core/xrandr.hpp"
#include "platform/display_host.hpp"
#include "services/patronscreen.hpp"
#include "services/patronscreen/internal.hpp"

namespace tessal::services::patronscreen {

namespace fs = std::filesystem;
using namespace internal;

namespace {

// Guards discovery, which set_monitor_discovery may replace while another thread lists monitors.
std::mutex discovery_mu;
MonitorDiscovery discovery;

// Hands out a copy, so the callbacks in it run without the lock held; one that calls
// set_monitor_discovery does not deadlock.
MonitorDiscovery current_discovery() {
    std::lock_guard lock(discovery_mu);
    return discovery;
}

std::string resolution_of(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Missing extras and a missing key both give an empty string, which callers treat as not known.
std::string extra(const DiscoveredMonitor& d, const char* key) {
    if (!d.extras) return "";
    auto it = d.extras->find(key);
    return it == d.extras->end() ? "" : it->second;
}

// Drops the connector's type letter so that two spellings of one output compare equal: "HDMI-A-1"
// and "HDMI-1" both give "HDMI-1".
std::string compact(std::string s) {
    s = text::replace_all(std::move(s), "-A-", "-");
    return text::replace_all(std::move(s), "-B-", "-");
}

}  // namespace

void set_monitor_discovery(MonitorDiscovery d) {
    std::lock_guard lock(discovery_mu);
    discovery = std::move(d);
}

// ---- monitor choice ----

std::pair<std::string, std::string> parse_device_label(const std::string& device_name) {
    std::string raw = text::trim(device_name);
    auto bar = raw.find('|');
    if (bar != std::string::npos) return {text::trim(raw.substr(0, bar)), text::trim(raw.substr(bar + 1))};
    // Digits, optional blanks, x / X / ×, optional blanks, digits.
    static const std::regex res(R"((\d{3,5}\s*(?:[xX]|\xC3\x97)\s*\d{3,5}))", std::regex::ECMAScript);
    static const std::regex sep(R"(\s*(?:[xX]|\xC3\x97)\s*)", std::regex::ECMAScript);
    std::smatch m;
    if (!std::regex_search(raw, m, res)) return {raw, ""};
    std::string resolution = std::regex_replace(m.str(1), sep, "x");
    std::string label = raw.substr(0, static_cast<std::size_t>(m.position(1))) +
                        raw.substr(static_cast<std::size_t>(m.position(1) + m.length(1)));
    auto strip = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-' || c == '|';
    };
    std::size_t b = 0, e = label.size();
    while (b < e && strip(label[b])) ++b;
    while (e > b && strip(label[e - 1])) --e;
    return {label.substr(b, e - b), resolution};
}

// Narrows by resolution first, then by label, then takes the first monitor that is not primary,
// and the first of the list as a last resort. With "HDMI-1" and "DP-1" both at 1920x1080, "DP-1
// 1920x1080" finds two by size and the label settles on the second. The result is empty only when
// no monitor is listed.
std::optional<Monitor> pick_monitor(const std::string& device_name) {
    auto monitors = list_monitors();
    if (monitors.empty()) return std::nullopt;
    auto [label, resolution] = parse_device_label(device_name);
    std::string llabel = text::lower(label);
    // An empty label is contained in every name, so callers check that the label is not empty
    // before they use this.
    auto name_has_label = [&](const Monitor& m) { return text::lower(m.name).find(llabel) != std::string::npos; };
    if (!resolution.empty()) {
        std::vector<Monitor> by_res;
        for (const auto& m : monitors)
            if (text::lower(m.resolution) == text::lower(resolution)) by_res.push_back(m);
        if (by_res.size() == 1) return by_res.front();
        // Several monitors of one size without a label decide nothing; the choice then falls to
        // the first that is not primary.
        if (by_res.size() > 1 && !label.empty()) {
            for (const auto& m : by_res)
                if (name_has_label(m)) return m;
            return by_res.front();
        }
    }
    if (!label.empty()) {
        std::vector<Monitor> named;
        for (const auto& m : monitors)
            if (name_has_label(m)) named.push_back(m);
        if (!named.empty()) {
            // Among monitors with a matching name, one that is not primary goes first.
            for (const auto& m : named)
                if (!m.primary) return m;
            return named.front();
        }
    }
    for (const auto& m : monitors)
        if (!m.primary) return m;
    return monitors.front();
}

namespace {

// Pairs connectors with device names for match_linux_label. Devices without a connector are left
// out, and for a repeated connector the later name replaces the earlier one in its place.
std::vector<std::pair<std::string, std::string>> linux_monitor_labels() {
    std::vector<std::pair<std::string, std::string>> labels;
    auto d = current_discovery();
    if (!d.list_monitor_devices) return labels;
    for (const auto& dev : d.list_monitor_devices()) {
        std::string conn = text::trim(extra(dev, "connector"));
        if (conn.empty()) continue;
        auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& p) { return p.first == conn; });
        if (it != labels.end()) it->second = dev.name;
        else labels.emplace_back(conn, dev.name);
    }
    return labels;
}

std::vector<Monitor> list_linux_monitors() {
    auto labels = linux_monitor_labels();
    auto r = core::process::run({"xrandr", "--query"}, {.timeout = std::chrono::seconds(5)});
    // A run that failed, timed out or ended with an error is parsed as empty text, which yields no
    // monitors and leads to the scan below.
    auto monitors =
        detail::parse_xrandr((r.started && !r.timed_out && r.exit_code == 0) ? r.out : std::string(), labels);
    if (!monitors.empty()) return monitors;

    auto d = current_discovery();
    if (!d.scan_monitors) return {};
    std::vector<Monitor> fallback;
    int i = 0;
    // The scan gives no positions, so its monitors sit at 0,0 and the first counts as primary.
    // "1920x1080 60Hz" splits at the x into "1920" and the first word "1080"; "1920x1080@60" fails
    // the digit check and keeps size 0x0, though its text stays as the resolution.
    for (const auto& dev : d.scan_monitors()) {
        std::string res = extra(dev, "resolution");
        int w = 0, h = 0;
        auto x = res.find('x');
        if (x != std::string::npos) {
            std::string head = res.substr(0, x);
            std::istringstream tail(res.substr(x + 1));
            std::string word;
            if (all_digits(head) && (tail >> word) && all_digits(word)) {
                w = static_cast<int>(text::to_int(head).value_or(0));
                h = static_cast<int>(text::to_int(word).value_or(0));
            }
        }
        fallback.push_back(Monitor{0, 0, w, h, i == 0, dev.name, res});
        ++i;
    }
    return fallback;
}

}  // namespace

// ---- monitor enumeration ----

std::vector<Monitor> list_monitors() {
    // A source that is set answers for any platform, before the system is asked.
    if (auto source = monitor_source()) return source();
    std::string id = host::platform_id();
    if (id.rfind("linux", 0) == 0) return list_linux_monitors();
    if (id != "win32") return {};
    auto* windows = host::system_windows();
    if (!windows) return {};
    std::vector<Monitor> out;
    for (const auto& s : windows->screens())
        out.push_back(Monitor{s.left, s.top, s.width, s.height, s.primary, s.name, resolution_of(s.width, s.height)});
    return out;
}

namespace detail {

std::vector<Monitor> parse_xrandr(const std::string& out,
                                  const std::vector<std::pair<std::string, std::string>>& labels) {
    std::vector<Monitor> monitors;
    for (const auto& o : core::xrandr::parse_query(out))
        monitors.push_back(Monitor{o.left, o.top, o.width, o.height, o.primary, match_linux_label(o.connector, labels),
                                   resolution_of(o.width, o.height)});
    return monitors;
}

// The exact pass runs over the whole list before the compacted one. With labels for "HDMI-A-1" and
// "HDMI-1" in that order, "HDMI-1" must get its own name, not that of the first entry, which is
// equal once compacted. With no match the connector serves as the name.
std::string match_linux_label(const std::string& connector,
                              const std::vector<std::pair<std::string, std::string>>& labels) {
    for (const auto& [k, v] : labels)
        if (k == connector) return v;
    std::string c = compact(connector);
    for (const auto& [k, v] : labels)
        if (compact(k) == c) return v;
    return connector;
}

}  // namespace detail

}  // namespace tessal::services::patronscreen
