#pragma once
// The application object every screen, dialog and page-side service receives.
//
// Screens hold an `AppController&` and need only this header: the state they
// read is public data and every operation they call is virtual. The station's
// real controller (controllers/station.hpp) and the one test fake
// (tests/fixtures/fake_app.hpp) both derive from it.
//
// Threads: the navigation operations (`show_*`), `snack`, `show_shell`,
// `notify_vevivi_port_busy` and `clear_shell_url` may be called from a worker
// thread; they only schedule work on the UI loop. Everything else is for the
// UI loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_discovery/types.hpp"
#include "models/users.hpp"
#include "ui/control.hpp"

namespace tessal::ui {
class Page;
}
namespace tessal::models::storefile {
class LocalDb;
}
namespace tessal::models::store {
class AccountStore;
}
namespace tessal::models::settings {
class SettingsStore;
}
namespace tessal::core::noticedock {
class NoticeDock;
}
namespace tessal::views::controls::mimicstrip {
class EmulatorToolbar;
}

namespace tessal::controllers::app {

using models::users::DazoUser;

struct ShowLoginOptions {
    bool force_new = false;
};

struct ShowNavSplashOptions {
    std::optional<std::string> status_text = std::nullopt;
};

class AppController {
public:
    virtual ~AppController() = default;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // ---- State other modules read (set at construction, never replaced).
    ui::Page& page;
    models::storefile::LocalDb& db;
    models::store::AccountStore& store;        // db.accounts
    models::settings::SettingsStore& settings;  // db.settings
    // The developer-mode device emulator; null in production.
    views::controls::mimicstrip::EmulatorToolbar* emulator = nullptr;
    // The tray icon on desktop platforms; null elsewhere and in the web build.
    std::shared_ptr<core::noticedock::NoticeDock> tray;
    // Major version of the Android System WebView, written by the Android
    // web-view gate; none until it ran and on other platforms.
    std::optional<int> android_webview_major;
    // The language menu's rebuild hook; each build_tonguepicker replaces it.
    std::function<void()> tonguepicker_rebuild;

    // ---- Screens. Each schedules a navigation behind the splash overlay and
    // returns at once.
    virtual void show_login(ShowLoginOptions options = {}) = 0;
    virtual void show_accounts() = 0;       // the same screen as show_accountroll
    virtual void show_accountroll() = 0;    // "/user-list"
    virtual void show_accountnew() = 0;     // "/user-add"
    virtual void show_home() = 0;           // "/home"
    virtual void show_services() = 0;       // "/services"
    virtual void show_devices() = 0;        // "/devices", after device reconciliation
    virtual void show_settings() = 0;       // "/settings"
    // Opens the account's shell once its session and the bridge add-on have
    // passed their checks (a dead session opens "Session expired", a missing
    // add-on its alert). None opens the shell of no account.
    virtual void show_shell(std::optional<DazoUser> user) = 0;
    virtual void check_for_updates_manual() = 0;
    // Rebuilds the screen of the current route, then re-localises the shell's
    // address bar (after a language or layout change).
    virtual void refresh_current_view() = 0;
    // Runs tonguepicker_rebuild when one is bound.
    virtual void refresh_tonguepicker() = 0;

    // ---- Messages. A snack bar, or a toast inside the shell's web page while
    // the Linux web view covers the controls; false when neither could show.
    virtual bool snack(const std::string& msg) = 0;

    // ---- Splash overlay (the shell page's loading indicator drives it).
    virtual void show_nav_splash(ShowNavSplashOptions options = {}) = 0;
    virtual void hide_nav_splash() = 0;

    // ---- The shell page registers its parts while it builds a shell view.
    virtual void bind_shell_nav_body(ui::ControlPtr body) = 0;
    virtual void note_shell_chrome_desktop(bool desktop) = 0;
    virtual void bind_shell_webview(ui::ControlPtr wv) = 0;
    virtual void discard_shell_cache() = 0;
    virtual void bind_address_bar_lingokit(std::function<void()> hook) = 0;
    virtual void refresh_address_bar_lingokit() = 0;

    // ---- Shell address memory (in memory only, one for the application).
    virtual void remember_shell_url(const std::string& user_key, const std::string& url) = 0;
    // The remembered address when it belongs to this account and its server,
    // else user.web_url().
    virtual std::string shell_start_url(const DazoUser& user) = 0;
    virtual void clear_shell_url() = 0;
    // True when url is the server's own login page; the first sighting in a
    // shell drops the session (also user.session_id, in memory), goes home
    // and asks for the password again.
    virtual bool handle_shell_web_login(DazoUser& user, const std::string& url) = 0;

    // ---- Devices the platform can see now (fresh, not cached). Blocking:
    // call it on a worker thread.
    virtual std::vector<core::device_discovery::types::DiscoveredDevice> discover_devices() = 0;

    // ---- Bridge port: the "JS bridge port in use" dialog, once per run.
    virtual void notify_vevivi_port_busy(int port) = 0;
    // False in the web build; true on the platforms with an embedded web view.
    virtual bool webview_supported() const = 0;

    // ---- The Linux web view is drawn above the UI: dialogs and menus over
    // the shell hide it while they are open.
    virtual bool linux_webview_covers_zendra() const = 0;
    // True when it hid the overlay (only then resume afterwards).
    virtual bool suspend_linux_webview_overlay() = 0;
    virtual void resume_linux_webview_overlay() = 0;
    virtual void set_shell_webview_visible(bool visible) = 0;
    // Chains the menu's open/cancel/select handlers with suspend and resume.
    virtual ui::ControlPtr bind_linux_popup_overlay(ui::ControlPtr menu) = 0;

protected:
    AppController(ui::Page& page_, models::storefile::LocalDb& db_, models::store::AccountStore& store_,
                  models::settings::SettingsStore& settings_)
        : page(page_), db(db_), store(store_), settings(settings_) {}
};

}  // namespace tessal::controllers::app
