// Navigation behind the splash overlay and the station's screens.
#include "controllers/station.hpp"

#include <exception>

#include "controllers/station/internal.hpp"
#include "core/theme.hpp"
#include "models/storefile.hpp"
#include "ui/protocol.hpp"
#include "views/controls/account/accountnew.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/veilguard.hpp"
#include "views/home.hpp"
#include "views/login/form.hpp"
#include "views/settings.hpp"
// After every header that names tessal::services from inside tessal::views.
#include "views/services.hpp"

namespace tessal::controllers::app {

using namespace internal;

// ---------------------------------------------------------------------------
// Splash overlay and navigation

void StationController::update_page_switching() {
    route_switching_ = true;
    try {
        page.update();
    } catch (...) {
        route_switching_ = false;
        throw;
    }
    route_switching_ = false;
}

void StationController::raise_nav_splash() {
    if (!nav_splash_) return;
    auto ov = page.overlay();
    if (!ov.empty() && ov.back() == nav_splash_) return;
    page.remove_overlay(nav_splash_);
    page.add_overlay(nav_splash_);
}

void StationController::mute_primary_chrome() {
    auto top = page.top_view();
    if (!top) return;
    for (const char* slot : {"navigation_bar", "appbar"}) {
        auto bar = top->child(slot);
        if (!bar || bar->get("visible") == false) continue;
        bar->set("visible", false);
        muted_bars_.push_back({bar, true});
    }
}

void StationController::unmute_primary_chrome() {
    for (auto& [bar, was] : muted_bars_) bar->set("visible", was);
    muted_bars_.clear();
}

void StationController::show_nav_splash(ShowNavSplashOptions options) {
    if (!page.on_loop()) {
        on_ui([this, options] { show_nav_splash(options); });
        return;
    }
    if (nav_splash_) page.remove_overlay(nav_splash_);
    auto splash = views::controls::veilguard::build_veilguard(
        {.visible = false,
         .show_manage_accounts = false,
         .status_text = options.status_text,
         .bgcolor = core::theme::resolve_theme_seed(settings.get_param("theme_seed"))});
    for (const char* edge : {"left", "top", "right", "bottom"}) splash->set(edge, 0);
    page.add_overlay(splash);
    nav_splash_ = splash;
    nav_splash_->set("visible", true);
    mute_primary_chrome();
    raise_nav_splash();
    update_page_switching();
    if (emulator) emulator->keep_desktop_maximized("show_splash");
}

void StationController::hide_nav_splash() {
    if (!page.on_loop()) {
        on_ui([this] { hide_nav_splash(); });
        return;
    }
    if (!nav_splash_) return;
    auto update = [this] {
        try {
            update_page_switching();
        } catch (...) {
            // One more try: a second failure goes to the caller.
            update_page_switching();
        }
    };
    // The bars come back under the splash, in an update of their own before
    // it goes: a client that draws between the messages of one update would
    // show the screen without them for a frame, then move it under the pointer.
    if (!muted_bars_.empty()) {
        unmute_primary_chrome();
        update();
    }
    nav_splash_->set("visible", false);
    update();
    if (emulator) emulator->keep_desktop_maximized("hide_splash");
}

asio::awaitable<void> StationController::hide_nav_splash_soon(long long gen) {
    // The new view is drawn under the splash meanwhile; a navigation started
    // in this time keeps the splash for itself.
    co_await ui::sleep(options_.splash_hide_delay);
    if (nav_gen_.load() == gen) hide_nav_splash();
}

void StationController::navigate(Builder builder, NavigateOptions options) {
    navigate_async([builder = std::move(builder)]() -> asio::awaitable<ui::ControlPtr> { co_return builder(); },
                   std::move(options));
}

void StationController::navigate_async(AsyncBuilder builder, NavigateOptions options) {
    page.run_task([this, builder = std::move(builder), options = std::move(options)]() -> asio::awaitable<void> {
        return run_navigation(builder, options);
    });
}

asio::awaitable<void> StationController::run_navigation(AsyncBuilder builder, NavigateOptions options) {
    long long gen = ++nav_gen_;
    show_nav_splash({.status_text = options.status_text});
    // Yield so the splash goes out, then give the client a moment to draw it
    // before the builder holds the loop; a newer navigation may take over here.
    co_await ui::sleep(std::chrono::milliseconds(0));
    co_await ui::sleep(std::chrono::milliseconds(50));
    if (nav_gen_.load() != gen) co_return;
    ui::ControlPtr view;
    std::exception_ptr failure;
    try {
        view = co_await builder();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A screen that cannot be built leaves the current one usable and says why.
        log().error("页面构建失败 %s", error_text(failure));
        if (!landed_ && options_.on_boot_failure) {
            options_.on_boot_failure(error_text(failure));  // there is no current one yet
            co_return;
        }
        if (nav_gen_.load() == gen) {
            hide_nav_splash();
            snack(error_text(failure));
        }
        co_return;
    }
    if (nav_gen_.load() != gen || !view) co_return;
    try {
        go(view, {.keep_splash = true, .hold_splash = options.hold_splash});
    } catch (...) {
        log().error("页面更新失败 %s", error_text(std::current_exception()));
        if (!landed_ && options_.on_boot_failure) {
            options_.on_boot_failure(error_text(std::current_exception()));
            co_return;
        }
        if (nav_gen_.load() == gen) hide_nav_splash();
    }
}

void StationController::go(ui::ControlPtr view, GoOptions options) {
    if (!options.keep_splash) show_nav_splash();
    auto top = page.top_view();
    std::string from_route = route_of(top);
    std::string route = route_of(view);
    if (emulator) view = emulator->wrap_view(view);
    if (route == "/shell") {
        shell_kept_view_ = view;
        page.set_views({view});
        set_shell_webview_visible(true);
    } else if (!shell_kept_view_) {
        page.set_views({view});
    } else {
        page.set_views({shell_kept_view_, view});
        set_shell_webview_visible(false);
    }
    log_route_change("路由切换", from_route, route, stack_routes(page),
                     core::text::fmt("keep_splash=%s hold_splash=%s shell_kept=%s", options.keep_splash,
                                     options.hold_splash, bool(shell_kept_view_)));
    log().info("go page.update 前 %s", viewport_summary());
    route_switching_ = true;
    try {
        page.update();
        log().info("go page.update 后 %s", viewport_summary());
        if (nav_splash_ && nav_splash_->get("visible") == true) {
            mute_primary_chrome();
            raise_nav_splash();
            page.update();
            log().info("go splash.update 后 %s", viewport_summary());
        }
    } catch (...) {
        route_switching_ = false;
        throw;
    }
    route_switching_ = false;
    landed_ = true;
    if (emulator) {
        const bool first_landing = !emulator_centered_;
        emulator->apply({.center = first_landing && !emulator->desktop_mode(), .resize_window = first_landing});
        if (first_landing) {
            emulator_centered_ = true;
            page.run_task([this]() -> asio::awaitable<void> { return center_after_webview_ready(); });
            page.run_task([this]() -> asio::awaitable<void> { return ensure_window_visible(); });
        } else {
            emulator->keep_desktop_maximized("go.after_apply");
        }
        log().info("路由后尺寸 first_landing=%s %s", first_landing, viewport_summary());
    }
    // Only a shell page lowers a held splash (once its web page has loaded);
    // the shell gate can also end on the account list or the login screen.
    if (!options.hold_splash || route != "/shell")
        page.run_task([this, gen = nav_gen_.load()]() -> asio::awaitable<void> { return hide_nav_splash_soon(gen); });
    // From Home the cashier mostly opens the point of sale: its web engine
    // starts while Home waits, so the card's click does not wait for it.
    if (route == "/home" && !shell_kept_view_ && page.platform() == PagePlatform::LINUX && !page.web())
        page.notify(ui::protocol::PAGE_ID, "warm_web_engine", nlohmann::json::object());
}

asio::awaitable<void> StationController::center_after_webview_ready() {
    co_await page.window().settle_until_ready_to_show();
    // The window manager places a window shown just now a moment later: centre after that.
    co_await ui::sleep(0.2);
    // Linux frames the device inside the window, desktop mode maximises it: nothing to centre.
    if (!emulator || emulator->inner_viewport() || emulator->desktop_mode()) co_return;
    co_await emulator->safe_center();
}

asio::awaitable<void> StationController::ensure_window_visible() {
    auto& win = page.window();
    co_await win.settle_until_ready_to_show();
    // The client's own first show lands meanwhile: only a window still hidden after it is forced.
    co_await ui::sleep(0.4);
    try {
        auto opacity_read = win.opacity();
        auto visible_read = win.visible();
        const double opacity = opacity_read.value_or(1.0);
        const bool visible = visible_read.value_or(true);
        if (opacity >= 0.99 && visible) {
            log().info("首启窗体已可见，跳过 win.update %s", viewport_summary());
            if (emulator) emulator->keep_desktop_maximized("ensure_visible.skip");
            co_return;
        }
        log().warning("窗体可见性异常 opacity=%s visible=%s，强制恢复 %s", opacity_read, visible_read,
                      viewport_summary());
        win.set_opacity(1.0).set_visible(true);
        win.update();
        if (emulator) emulator->keep_desktop_maximized("ensure_visible.update");
    } catch (...) {
        log().exception("强制恢复窗体可见失败");
    }
}

std::string StationController::viewport_summary() {
    if (emulator)
        return core::text::fmt("nav_desktop=%s %s", views::controls::navigation::is_desktop_nav(*this),
                               emulator->viewport_summary());
    auto& win = page.window();
    auto num = [](std::optional<double> v) { return v ? core::text::fmt("%s", *v) : std::string("None"); };
    auto max = win.maximized();
    return core::text::fmt("nav_desktop=%s page=%sx%s win=%sx%s maximized=%s",
                           views::controls::navigation::is_desktop_nav(*this), page.width(), page.height(),
                           num(win.width()), num(win.height()), max ? (*max ? "True" : "False") : "None");
}

void StationController::log_route_change(const std::string& action, const std::string& from_route,
                                         const std::string& to_route, const std::vector<std::string>& stack,
                                         const std::string& extras) {
    log().info("%s %s → %s stack=%s %s %s", action, from_route.empty() ? "(none)" : from_route,
               to_route.empty() ? "(none)" : to_route, stack_text(stack), extras, viewport_summary());
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Screens

void StationController::show_login(ShowLoginOptions options) {
    navigate([this, options] { return views::login::form::build(*this, {.force_new = options.force_new}); });
}
void StationController::show_accounts() {
    navigate([this] { return views::controls::account::accountroll::build(*this); });
}
void StationController::show_accountnew() {
    navigate([this] { return views::controls::account::accountnew::build(*this); });
}
void StationController::show_home() {
    navigate([this] { return views::home::build(*this); });
    auto user = store.active();
    if (user && !user->session_id.empty()) page.run_thread([&st = store, u = *user] { ensure_database_uuid(st, u); });
}
void StationController::show_services() {
    if (page.platform() == PagePlatform::ANDROID) {
        try {
            register_android_devices(db);
        } catch (...) {
            log().exception("登记 Android 逻辑设备失败");
        }
    }
    navigate([this] { return views::services_screen::build(*this); });
}
void StationController::show_devices() {
    navigate_async([this] { return build_devices_view(); }, {.status_text = _("Scanning system devices…")});
}
void StationController::show_settings() {
    navigate([this] { return views::settings::build(*this); });
}

}  // namespace tessal::controllers::app
