#pragma once
// The developer-mode device emulator: a strip above every screen that shows
// the station at the size of a phone or tablet, rotates it, or switches back
// to a maximised desktop window.
//
// One EmulatorToolbar lives for the process (the controller owns it). On
// Linux the device is drawn as a framed inner viewport inside the window,
// because the window manager may refuse the device width; elsewhere the
// window itself takes the device size. All members are for the UI loop.
//
// The controller, the shell page and the strip's controls reach it through
// its operations; its state and the steps of the sizing passes are its own.
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::models::settings {
class SettingsStore;
}

namespace tessal::views::controls::mimicstrip {

struct DevicePreset {
    std::string name;
    int width = 0;   // portrait content width, logical pixels
    int height = 0;  // portrait content height
    bool operator==(const DevicePreset&) const = default;
};

struct DeviceRow {
    const char* name;
    int width;
    int height;
};
// The row number is the preset's identity (stored as device_screen_size).
inline constexpr DeviceRow DEVICES[] = {
    {"iPhone SE", 375, 667},
    {"iPhone XR", 414, 896},
    {"iPhone 12 Pro", 390, 844},
    {"iPhone 14 Pro Max", 430, 932},
    {"iPhone 15 Pro Max", 430, 932},
    {"iPhone 16 Pro Max", 440, 956},
    {"Pixel 7", 412, 915},
    {"Pixel 8", 412, 915},
    {"Pixel 9", 412, 915},
    {"Pixel 10", 412, 915},
    {"Samsung Galaxy S8+", 360, 740},
    {"Samsung Galaxy S20 Ultra", 412, 915},
    {"iPad Mini", 768, 1024},
    {"iPad Air", 820, 1180},
    {"iPad Pro", 1024, 1366},
    {"Surface Pro 7", 912, 1368},
    {"Surface Duo", 540, 720},
    {"Galaxy Z Fold 5", 344, 882},
};

inline constexpr int TOOLBAR_HEIGHT = 44;
inline constexpr double DESKTOP_SEED_W = 1280.0;
inline constexpr double DESKTOP_SEED_H = 800.0;
inline constexpr double DESKTOP_MIN_PAGE_W = 900.0;
inline constexpr double DESKTOP_UNMAX_GRACE_S = 0.8;

inline constexpr const char* KEY_DEVICE = "device_screen_size";
inline constexpr const char* KEY_ORIENTATION = "device_screen_orientation";
inline constexpr const char* KEY_DESKTOP = "device_viewport_desktop";

// Icon names of the strip.
inline constexpr const char* ICON_ARROW_DROP_DOWN = "arrow_drop_down";
inline constexpr const char* ICON_SCREEN_ROTATION = "screen_rotation";
inline constexpr const char* ICON_COMPUTER = "computer";
inline constexpr const char* ICON_SMARTPHONE = "smartphone";

// A fresh list on every call.
std::vector<DevicePreset> device_presets();
DevicePreset first_device();

// At least 1280 by 800, never smaller than the window already is.
std::pair<double, double> desktop_seed_size(std::optional<double> width, std::optional<double> height);

struct DesktopMaximizeNeedsRetryOptions {
    std::optional<double> page_w;
    std::optional<double> win_w;
    bool maximized = false;
};
bool desktop_maximize_needs_retry(DesktopMaximizeNeedsRetryOptions options);

struct WindowsResizeMatchedOptions {
    std::optional<double> win_w, win_h, page_w, page_h;
    double target_w = 0, target_h = 0, content_w = 0, content_h = 0;
};
bool windows_resize_matched(WindowsResizeMatchedOptions options);

// Switches a web view's native overlay; true when it changed the control.
// The caller pushes the change.
bool set_linux_webview_overlay(const ui::ControlPtr& control, bool shown);

struct DesktopEmulatorEnabledOptions {
    bool developer_mode = false;
};
bool desktop_emulator_enabled(ui::Page& page, DesktopEmulatorEnabledOptions options);

struct ApplyOptions {
    bool center = false;
    std::optional<bool> resize_window = std::nullopt;  // none: resize unless a rebuild runs
};
struct RegisterSizeTargetOptions {
    bool hide_for_dialog = false;
    bool keep_pixels = false;
};
struct SyncViewportOptions {
    bool fill = false;
    std::optional<int> width = std::nullopt;
    std::optional<int> height = std::nullopt;
};
struct ResizeToContentOptions {
    bool lock = true;
};

class EmulatorToolbar {
public:
    using Callback = std::function<void()>;
    EmulatorToolbar(ui::Page& page, models::settings::SettingsStore& settings, Callback on_viewport_change = {},
                    Callback on_linux_resize_begin = {}, Callback on_linux_resize_end = {});
    EmulatorToolbar(const EmulatorToolbar&) = delete;
    EmulatorToolbar& operator=(const EmulatorToolbar&) = delete;
    ~EmulatorToolbar();

    // ---- Queries.
    DevicePreset current() const;
    bool desktop_mode() const { return desktop_mode_; }
    bool linux_host_ready() const { return linux_host_ready_; }
    // The device is drawn as a framed viewport inside the window (Linux), not
    // by sizing the window itself.
    bool inner_viewport() const { return use_inner_viewport; }
    // Turned in landscape. Inline: the layout helpers read it without linking the toolbar.
    std::pair<int, int> content_size() const {
        const auto i = static_cast<std::size_t>(index);
        if (i >= std::size(DEVICES)) throw std::out_of_range("no device preset at this index");
        const DeviceRow& r = DEVICES[i];
        return landscape ? std::pair{r.height, r.width} : std::pair{r.width, r.height};
    }
    std::string viewport_summary() const;
    // Desktop mode holds the window maximised: its pass has landed and the
    // user has not restored the window since.
    bool holds_desktop_maximized() const { return desktop_mode_ && desktop_window_ready && !desktop_user_restored; }
    // The window-sizing pass started last, if any (it may have ended).
    std::optional<ui::Task> sizing_pass() const { return resize_future; }

    // ---- What the controller calls.
    void apply_initial();
    // The caller's file and line, for the log (clang 14 has no std::source_location).
    void apply(ApplyOptions options = {}, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    ui::ControlPtr wrap_view(ui::ControlPtr view);
    void mark_linux_host_ready();
    void note_desktop_user_restored();
    void note_desktop_user_maximized();
    void keep_desktop_maximized(const std::string& reason);
    // The window came back (from the tray): sized again, a desktop window
    // maximised anew.
    void window_shown_again();
    asio::awaitable<void> safe_center();

    // ---- What the shell page calls while it lays out its web view.
    void register_size_target(const ui::ControlPtr& control, RegisterSizeTargetOptions options = {});
    void clear_size_targets();

    // ---- The strip and its actions.
    ui::ControlPtr build();
    void select_index(int index);
    void on_rotate();
    void on_toggle_viewport();
    void on_device_menu_open();
    void on_device_menu_close();

private:
    // The tests' reach into the sizing passes' state and steps.
    friend struct EmulatorToolbarProbe;

    void refresh_device_menu_items();
    std::function<void(ui::Event&)> pick_device(int index);

    // ---- The sizing passes, the viewport, persistence.
    int next_resize_gen();
    void track_resize(ui::Task task) { resize_future = std::move(task); }
    void linux_overlay_push();
    void linux_overlay_pop();
    void sync_size_targets(bool fill);
    void sync_viewport(SyncViewportOptions options);
    bool keep_pixels(const ui::ControlPtr& control) const;
    void apply_size_target(const ui::ControlPtr& control);
    void push_window(const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Makes a dimmed window opaque again on every way out of a pass. The
    // opacity is set and pushed before anything is awaited: a cancelled task
    // refuses every later wait, and the window must not stay invisible.
    void restore_opacity();
    void push_ui();
    static bool is_on_page(const ui::ControlPtr& control);
    void persist_device();
    void persist_viewport();
    void persist();
    void sync_mode_controls();
    void set_overlay_targets_visible(bool visible);
    void fire_viewport_change_if_pending();
    void unlock_window_size();
    asio::awaitable<void> set_window_opacity(double value);
    asio::awaitable<void> windows_apply_window_size(double content_w, double content_h, int gen, bool center);
    asio::awaitable<void> linux_apply_window_size(double content_w, double content_h, int gen);
    asio::awaitable<void> linux_apply_window_size_body(double content_w, double content_h, int gen);
    std::pair<double, double> linux_set_window_size(double content_w, double content_h);
    asio::awaitable<void> wait_desktop_page_grown(int gen);
    asio::awaitable<void> desktop_apply_window(int gen);
    void resize_to_content(double content_w, double content_h, ResizeToContentOptions options = {});

    // ---- State.
    ui::Page& page;
    models::settings::SettingsStore& settings;
    Callback on_viewport_change_cb;
    Callback on_linux_resize_begin_cb;
    Callback on_linux_resize_end_cb;
    bool pending_viewport_refresh = false;
    int index = 0;
    bool landscape = false;
    bool desktop_mode_ = false;
    ui::TextPtr size_label;
    ui::TextPtr device_text;
    ui::PopupMenuButtonPtr device_menu;
    ui::IconButtonPtr rotate_btn;
    ui::IconButtonPtr mode_btn;
    ui::ContainerPtr viewport;
    ui::ContainerPtr stage;
    ui::ViewPtr host_view;
    std::optional<std::string> page_bg;
    std::vector<ui::ControlPtr> size_targets;
    std::vector<ui::ControlPtr> dialog_hide_targets;
    std::vector<ui::ControlPtr> keep_pixel_size;
    const bool linux_;
    const bool use_inner_viewport;
    int linux_resize_gen = 0;
    std::optional<ui::Task> resize_future;
    bool suppress_window_resize = false;
    bool desktop_window_ready = false;
    bool linux_host_ready_;
    bool linux_host_apply_pending = false;
    int linux_overlay_depth = 0;
    bool desktop_user_restored = false;
    bool desktop_applying = false;
    double desktop_ignore_unmax_until = 0.0;  // monotonic seconds
};

namespace detail {
// Seconds on the monotonic clock.
double monotonic_now();
// Scales every wait of the sizing passes (tests run them faster).
void set_time_scale(double factor);
}  // namespace detail

}  // namespace tessal::views::controls::mimicstrip
