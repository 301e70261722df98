#pragma once
// The station's application object: the desktop window and tray, navigation
// behind the splash overlay with a generation counter, the kept shell view of
// one account, the shell gate, device reconciliation and the boot-time bridge
// port check. Screens see it only through the parts of
// controllers::app::AppController.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "controllers/app.hpp"
#include "core/device_discovery/types.hpp"
#include "models/devices.hpp"
#include "ui/controls.hpp"

namespace tessal::platform::android {
class PageHost;
}
namespace tessal::views::controls::mimicstrip {
class EmulatorToolbar;
}

namespace tessal::controllers::app {

// Seams for tests; production takes every default.
struct StationControllerOptions {
    // The platform's device enumeration for the devices screen (runs on a worker).
    std::function<std::vector<core::device_discovery::types::DiscoveredDevice>()> discover_devices{};
    // The shell view of an account (views::shell::build by default).
    std::function<ui::ControlPtr(AppController&, std::shared_ptr<DazoUser>)> build_shell{};
    // Builds no tray and installs no window handler (tests without a session bus).
    bool desktop_window = true;
    // Delay before the splash goes after a shown view.
    std::chrono::milliseconds splash_hide_delay{250};
    // The first screen could not be built or shown: start-up cannot go on
    // (the boot screen says why). None: a snack bar says why, as later on.
    std::function<void(const std::string& reason)> on_boot_failure{};
};

struct GoOptions {
    bool keep_splash = false;
    bool hold_splash = false;
};

struct NavigateOptions {
    std::optional<std::string> status_text = std::nullopt;
    bool hold_splash = false;
};

class StationController final : public AppController {
public:
    using Builder = std::function<ui::ControlPtr()>;
    using AsyncBuilder = std::function<asio::awaitable<ui::ControlPtr>()>;

    StationController(ui::Page& page, models::storefile::LocalDb& db, StationControllerOptions options = {});
    ~StationController() override;

    // Logs the accounts, opens home behind the splash, checks the bridge port.
    void boot();

    // ---- Messages
    bool snack(const std::string& msg) override;
    // ---- Navigation
    void show_home() override;
    void show_services() override;
    void show_devices() override;
    void show_settings() override;
    void refresh_current_view() override;
    void refresh_tonguepicker() override;
    void check_for_updates_manual() override;
    std::vector<core::device_discovery::types::DiscoveredDevice> discover_devices() override;
    // ---- AccountsHost
    void show_login(ShowLoginOptions options = {}) override;
    void show_accounts() override;
    void show_accountnew() override;
    void show_shell(std::optional<DazoUser> user) override;
    // ---- WebViewOverlay
    bool webview_covers_controls() const override;
    bool suspend_webview_overlay() override;
    void resume_webview_overlay() override;
    ui::ControlPtr suspend_webview_overlay_while_open(ui::ControlPtr menu) override;
    // ---- ShellHost
    void show_nav_splash(ShowNavSplashOptions options = {}) override;
    void hide_nav_splash() override;
    void bind_shell_nav_body(ui::ControlPtr body) override;
    void note_shell_chrome_desktop(bool desktop) override;
    void bind_shell_webview(ui::ControlPtr wv) override;
    void bind_address_bar_lingokit(std::function<void()> hook) override;
    void remember_shell_url(const std::string& user_key, const std::string& url) override;
    std::string shell_start_url(const DazoUser& user) override;
    void clear_shell_url() override;
    bool handle_shell_web_login(DazoUser& user, const std::string& url) override;
    void notify_vevivi_port_busy(int port) override;
    bool webview_supported() const override;

    // Shows or hides the kept shell's web view as the screen on top asks.
    void set_shell_webview_visible(bool visible);

    // ---- Going to a screen (UI loop unless said otherwise).
    // Schedules the builder behind the splash; callable from any thread.
    void navigate(Builder builder, NavigateOptions options = {});
    void navigate_async(AsyncBuilder builder, NavigateOptions options = {});
    // Puts a built screen on the page (the kept shell view at the bottom).
    void go(ui::ControlPtr view, GoOptions options = {});
    asio::awaitable<void> hide_nav_splash_soon(long long gen);

    // ---- Window events and the tray's menu actions.
    void on_window_event(const std::string& type);
    void on_tray_show();
    void on_tray_about();
    void on_tray_quit();
    // Another start of the station on this data folder: show this window and say why.
    void show_window_on_request();

    // ---- The emulator toolbar's callbacks (developer mode).
    // Rebuilds the screen of the top view's route for the current layout.
    void refresh_view_after_viewport_change();
    // Hide the Linux web view's overlay while the toolbar resizes the window.
    void on_linux_resize_begin();
    void on_linux_resize_end();

    // ---- Read by tests.
    long long nav_gen() const { return nav_gen_.load(); }
    ui::ControlPtr nav_splash() const { return nav_splash_; }
    ui::ControlPtr shell_kept_view() const { return shell_kept_view_; }
    std::optional<std::string> shell_kept_user_key() const;
    std::optional<std::string> shell_last_url() const;
    bool shell_webview_want_visible() const { return shell_webview_want_visible_; }
    std::string viewport_summary();

private:
    struct ChromeLook {
        std::string lang;
        bool dark = false;  // the theme button offers the light mode
        bool operator==(const ChromeLook&) const = default;
    };

    asio::awaitable<void> run_navigation(AsyncBuilder builder, NavigateOptions options);
    void raise_nav_splash();
    void mute_primary_chrome();
    void unmute_primary_chrome();
    void update_page_switching();
    // Whether the platform's web view is drawn above the page's controls.
    bool webview_is_overlay() const;
    void patch_webview_overlay(bool shown);
    bool toast_in_shell_webview(const std::string& msg);
    void log_route_change(const std::string& action, const std::string& from_route, const std::string& to_route,
                          const std::vector<std::string>& stack, const std::string& extras);
    void relayout_shell_chrome();
    ChromeLook chrome_look() const;
    void refresh_address_bar_lingokit();
    void discard_shell_cache();
    // The stored account of that key, none when there is none.
    std::optional<DazoUser> account_of(const std::optional<std::string>& key);
    void restore_shell_view(bool keep_splash);
    void navigate_restore_shell();
    void open_shell_body(std::optional<DazoUser> user);
    bool ensure_live_session(const DazoUser& user);
    bool ensure_vevivi_modules(const DazoUser& user);
    static void ensure_database_uuid(models::store::AccountStore& store, const DazoUser& user);
    asio::awaitable<ui::ControlPtr> build_devices_view();
    void check_vevivi_port_on_boot();
    void apply_desktop_window();
    bool block_maximize();
    asio::awaitable<void> linux_await_host_ready();
    asio::awaitable<void> center_after_webview_ready();
    asio::awaitable<void> ensure_window_visible();
    // Runs fn on the UI loop: at once when already there.
    void on_ui(std::function<void()> fn);

    StationControllerOptions options_;
    // The page as the Android services see it (scan broadcasts, the web-view gate).
    std::shared_ptr<platform::android::PageHost> page_host_;
    std::atomic<long long> nav_gen_{0};
    ui::ControlPtr nav_splash_;
    bool route_switching_ = false;
    std::vector<std::pair<ui::ControlPtr, bool>> muted_bars_;

    mutable std::mutex shell_mu_;  // the address memory, written from the gate's worker too
    std::optional<std::string> shell_last_url_;
    std::optional<std::string> shell_url_user_key_;

    ui::ControlPtr shell_kept_view_;
    std::optional<std::string> shell_kept_user_key_;
    ui::ControlPtr shell_nav_body_;
    std::optional<bool> shell_chrome_desktop_;
    // The language and the light or dark mode the kept shell's chrome was
    // built in: its labels and the theme button's icon are fixed at build.
    std::optional<ChromeLook> shell_chrome_look_;
    ui::ControlPtr shell_webview_;
    bool shell_webview_want_visible_ = true;
    bool shell_web_login_handled_ = false;
    std::function<void()> address_bar_lingokit_rebuild_;
    std::atomic<bool> vevivi_port_busy_shown_{false};
    bool linux_resize_hid_wv_ = false;
    bool emulator_centered_ = false;
    bool landed_ = false;  // a screen has been shown since start-up
    // Owns what `emulator` points at; declared last so it goes first.
    std::unique_ptr<views::controls::mimicstrip::EmulatorToolbar> emulator_own_;
};

}  // namespace tessal::controllers::app
