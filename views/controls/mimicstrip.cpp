// Emulator toolbar: the device presets and sizing rules, and the helpers its
// passes share. The toolbar's other concerns live in views/controls/mimicstrip/.
#include "views/controls/mimicstrip.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;

namespace internal {

// A property that is missing or not a number comes back as nullopt, which the sizing rules take as
// unknown.
std::optional<double> page_num(ui::Page& page, const char* name) {
    json v = page.get(name);
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::string base_name(const char* file) { return std::filesystem::path(file ? file : "").filename().string(); }

std::string size_text(int w, int h) { return std::to_string(w) + " \u00d7 " + std::to_string(h); }

// The window's size beyond the page, trusted only when both differences are under 40. A 1296 by
// 839 window around a 1280 by 800 page gives 16 and 39; at 840 high the result is 0 and 0. A
// negative difference counts as 0 on its own axis.
std::pair<double, double> measure_chrome(std::optional<double> ww, std::optional<double> wh, std::optional<double> pw,
                                         std::optional<double> ph) {
    double cw = 0.0, ch = 0.0;
    if (ww && wh && pw && ph && std::abs(*ww - *pw) < 40 && std::abs(*wh - *ph) < 40) {
        if (*ww - *pw >= 0) cw = *ww - *pw;
        if (*wh - *ph >= 0) ch = *wh - *ph;
    }
    return {cw, ch};
}

}  // namespace internal

namespace {
std::atomic<double> g_time_scale{1.0};
}  // namespace

namespace detail {
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void set_time_scale(double factor) { g_time_scale = factor; }
}  // namespace detail

namespace internal {
// The scale is read once, when the wait starts, so a later change leaves a running wait as it is.
asio::awaitable<void> pause(double seconds) { co_await ui::sleep(seconds * g_time_scale.load()); }
}  // namespace internal

using namespace internal;

// ---------------------------------------------------------------------------
// Presets and sizing rules

std::vector<DevicePreset> device_presets() {
    std::vector<DevicePreset> out;
    for (const auto& r : DEVICES) out.push_back({r.name, r.width, r.height});
    return out;
}

DevicePreset first_device() { return device_presets().front(); }

// Each side is raised on its own: 1920 by 700 becomes 1920 by 800, and unknown sizes give 1280 by
// 800.
std::pair<double, double> desktop_seed_size(std::optional<double> width, std::optional<double> height) {
    return {std::max(DESKTOP_SEED_W, width.value_or(0.0)), std::max(DESKTOP_SEED_H, height.value_or(0.0))};
}

// An unknown width counts as 0, so with nothing known the answer is to retry. A window 1000 wide
// with a page of 950 is left alone, as the page has reached 900.
bool desktop_maximize_needs_retry(DesktopMaximizeNeedsRetryOptions o) {
    if (o.maximized) return false;
    if (o.win_w.value_or(0.0) >= DESKTOP_SEED_W) return false;
    return o.page_w.value_or(0.0) < DESKTOP_MIN_PAGE_W;
}

// The tolerance is a share of the wanted size with a fixed floor: for a target width of 390, 12 %
// is 46.8, so 48 applies; for 1024 it is 122.88. A missing measurement is no match.
bool windows_resize_matched(WindowsResizeMatchedOptions o) {
    if (!o.win_w || !o.win_h || !o.page_w || !o.page_h) return false;
    if (std::abs(*o.win_w - o.target_w) > std::max(o.target_w * 0.12, 48.0)) return false;
    if (std::abs(*o.win_h - o.target_h) > std::max(o.target_h * 0.12, 64.0)) return false;
    if (std::abs(*o.page_w - o.content_w) > std::max(o.content_w * 0.2, 48.0)) return false;
    if (std::abs(*o.page_h - o.content_h) > std::max(o.content_h * 0.2, 64.0)) return false;
    return true;
}

// A control without a boolean overlay_visible counts as shown, so showing it again writes nothing
// and returns false.
bool set_linux_webview_overlay(const ui::ControlPtr& control, bool shown) {
    if (!control) return false;
    json v = control->get("overlay_visible");
    bool current = v.is_boolean() ? v.get<bool>() : true;
    if (current == shown) return false;
    control->set("overlay_visible", shown);
    return true;
}

bool desktop_emulator_enabled(ui::Page& page, DesktopEmulatorEnabledOptions o) {
    if (!o.developer_mode) return false;
    if (page.web()) return false;
    auto p = page.platform();
    return p == ui::PagePlatform::WINDOWS || p == ui::PagePlatform::LINUX || p == ui::PagePlatform::MACOS;
}

}  // namespace tessal::views::controls::mimicstrip
