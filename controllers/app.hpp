#pragma once
// The application object every screen, dialog and page-side service receives,
// in parts: each screen takes the narrowest part that holds what it calls.
//
//   AppState       page, stores and the other shared state (no operations)
//   Messages       + snack                         panels and forms
//   Navigation     + the places and rebuilds       the chrome, services, devices, settings
//   AccountsHost   + login, accounts, a shell      home, the account screens, login
//   ShellHost      + the shell page's own calls    the shell page and its bridge
//   WebViewOverlay   hiding the web view under dialogs and menus (no state)
//   AppController  the whole: what the station implements
//
// Each part extends the one before it, so the state is held once and any part
// reads it; WebViewOverlay alone stands apart. The station's controller
// (controllers/station.hpp) and the one test fake (tests/fixtures/fake_app.hpp)
// both derive from AppController.
//
// Threads: the navigation operations (`show_*`), `snack`,
// `notify_vevivi_port_busy` and `clear_shell_url` may be called from a worker
// thread; they only schedule work on the UI loop. Everything else is for the
// UI loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// ---- The state other modules read (set at construction, never replaced).
class AppState {
public:
    virtual ~AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    ui::Page& page;
    models::storefile::LocalDb& db;
    models::store::AccountStore& store;         // db.accounts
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

protected:
    AppState(ui::Page& page_, models::storefile::LocalDb& db_, models::store::AccountStore& store_,
             models::settings::SettingsStore& settings_)
        : page(page_), db(db_), store(store_), settings(settings_) {}
};

// ---- A message to the user.
class Messages : public AppState {
public:
    // A snack bar, or a toast inside the shell's web page while the web view
    // covers the controls; false when neither could show.
    virtual bool snack(const std::string& msg) = 0;

protected:
    using AppState::AppState;
};

// ---- The four places of the primary navigation and what their screens ask
// of the application. Each show_* schedules a navigation behind the splash
// overlay and returns at once.
class Navigation : public Messages {
public:
    virtual void show_home() = 0;      // "/home"
    virtual void show_services() = 0;  // "/services"
    virtual void show_devices() = 0;   // "/devices", after device reconciliation
    virtual void show_settings() = 0;  // "/settings"
    // Rebuilds the screen of the current route, then re-localises the shell's
    // address bar (after a language or layout change).
    virtual void refresh_current_view() = 0;
    // Runs tonguepicker_rebuild when one is bound.
    virtual void refresh_tonguepicker() = 0;
    virtual void check_for_updates_manual() = 0;
    // Devices the platform can see now (fresh, not cached). Blocking: call it
    // on a worker thread.
    virtual std::vector<core::device_discovery::types::DiscoveredDevice> discover_devices() = 0;

protected:
    using Messages::Messages;
};

// ---- The stored accounts: the screens that list, add and sign in to them,
// and an account's shell.
class AccountsHost : public Navigation {
public:
    virtual void show_login(ShowLoginOptions options = {}) = 0;
    virtual void show_accounts() = 0;    // the account list, "/user-list"
    virtual void show_accountnew() = 0;  // "/user-add"
    // Opens the account's shell once its session and the bridge add-on have
    // passed their checks (a dead session opens "Session expired", a missing
    // add-on its alert). None opens the shell of no account.
    virtual void show_shell(std::optional<DazoUser> user) = 0;

protected:
    using Navigation::Navigation;
};

// ---- Where the web view is drawn above the page's controls, dialogs and
// menus over the shell hide it while they are open.
class WebViewOverlay {
public:
    virtual ~WebViewOverlay() = default;
    // True while the shell's web view is shown above the controls.
    virtual bool webview_covers_controls() const = 0;
    // True when it hid the web view (only then resume afterwards).
    virtual bool suspend_webview_overlay() = 0;
    virtual void resume_webview_overlay() = 0;
    // Chains the menu's open/cancel/select handlers with suspend and resume.
    virtual ui::ControlPtr suspend_webview_overlay_while_open(ui::ControlPtr menu) = 0;
};

// ---- What the shell page reports and asks while it builds and runs a shell
// view.
class ShellHost : public AccountsHost, public WebViewOverlay {
public:
    // The splash overlay (the shell page's loading indicator drives it).
    virtual void show_nav_splash(ShowNavSplashOptions options = {}) = 0;
    virtual void hide_nav_splash() = 0;

    // The parts of a shell view, registered as it builds.
    virtual void bind_shell_nav_body(ui::ControlPtr body) = 0;
    virtual void note_shell_chrome_desktop(bool desktop) = 0;
    virtual void bind_shell_webview(ui::ControlPtr wv) = 0;
    virtual void bind_address_bar_lingokit(std::function<void()> hook) = 0;

    // Shell address memory (in memory only, one for the application).
    virtual void remember_shell_url(const std::string& user_key, const std::string& url) = 0;
    // The remembered address when it belongs to this account and its server,
    // else user.web_url().
    virtual std::string shell_start_url(const DazoUser& user) = 0;
    virtual void clear_shell_url() = 0;
    // True when url is the server's own login page; the first sighting in a
    // shell drops the session (also user.session_id, in memory), goes home
    // and asks for the password again.
    virtual bool handle_shell_web_login(DazoUser& user, const std::string& url) = 0;

    // Bridge port: the "JS bridge port in use" dialog, once per run.
    virtual void notify_vevivi_port_busy(int port) = 0;
    // False in the web build; true on the platforms with an embedded web view.
    virtual bool webview_supported() const = 0;

protected:
    using AccountsHost::AccountsHost;
};

// ---- The whole application object.
class AppController : public ShellHost {
protected:
    using ShellHost::ShellHost;
};

}  // namespace tessal::controllers::app
