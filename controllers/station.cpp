#include "controllers/station.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <regex>

#include "core/address.hpp"
#include "core/error.hpp"
#include "core/android_devices.hpp"
#include "core/device_discovery.hpp"
#include "core/flashnote.hpp"
#include "core/logging.hpp"
#include "core/noticedock.hpp"
#include "core/text.hpp"
#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"
#include "models/storefile.hpp"
#include "platform/android/services.hpp"
#include "services/codecast.hpp"
#include "services/droidportal.hpp"
#include "services/rpc/session.hpp"
#include "services/upgradeclock.hpp"
#include "services/webportal.hpp"
#include "ui/page.hpp"
#include "views/controls/about.hpp"
#include "views/controls/account/accountnew.hpp"
#include "views/controls/account/accountroll.hpp"
#include "views/controls/account/repassgate.hpp"
#include "views/controls/exitprompt.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation.hpp"
#include "views/controls/veilguard.hpp"
#include "views/devices.hpp"
#include "views/home.hpp"
#include "views/login/form.hpp"
#include "views/settings.hpp"
#include "views/settings/dialogs.hpp"
#include "views/shell.hpp"
// After every header that names tessal::services from inside tessal::views.
#include "views/services.hpp"

namespace tessal::controllers::app {

namespace {

using ui::PagePlatform;
namespace rpc = services::rpc::session;
namespace hik = core::android_devices::handheld_scanner::hikvision;
namespace mimicstrip = views::controls::mimicstrip;

core::logging::Logger& logger() { return core::logging::get_logger("controllers.app"); }

bool is_desktop(PagePlatform p) {
    return p == PagePlatform::WINDOWS || p == PagePlatform::LINUX || p == PagePlatform::MACOS;
}

std::string route_of(const ui::ControlPtr& view) {
    return view ? view->get_or<std::string>("route", "") : std::string();
}

std::string sign_in_status(const DazoUser& user) { return core::text::fmt(_("Signing in as %s"), user.display_name()); }

rpc::SessionCallOptions session_options(const DazoUser& user) {
    // The server's certificate choice travels with every check of its account.
    return {.session_id = user.session_id,
            .http_user = user.http_user,
            .http_password = user.http_password,
            .insecure_ssl = user.trust_self_signed};
}

std::string stack_text(const std::vector<std::string>& stack) {
    std::string out = "[";
    for (std::size_t i = 0; i < stack.size(); ++i) out += (i ? ", '" : "'") + stack[i] + "'";
    return out + "]";
}

std::vector<std::string> stack_routes(ui::Page& page) {
    std::vector<std::string> out;
    for (const auto& v : page.views()) out.push_back(route_of(v));
    return out;
}

std::string error_text(const std::exception_ptr& e) { return what_of(e, "unknown failure"); }

// The device store as the Android handheld registration reads it.
class DeviceDirectoryOf final : public hik::DeviceDirectory {
public:
    explicit DeviceDirectoryOf(models::devices::DeviceStore& store) : store_(store) {}
    std::vector<hik::DeviceEntry> list_devices() override {
        std::vector<hik::DeviceEntry> out;
        for (const auto& d : store_.list_devices()) out.push_back(entry(d));
        return out;
    }
    hik::DeviceEntry upsert(const hik::DeviceRegistration& r) override {
        return entry(store_.upsert({.name = r.name,
                                    .type_identifier = r.type_identifier,
                                    .connection_identifier = r.connection_identifier,
                                    .identifier = r.identifier,
                                    .manufacturer = r.manufacturer,
                                    .parameter = models::devices::Json(r.parameter),
                                    .attributes = r.attributes,
                                    .active = r.active}));
    }

private:
    static hik::DeviceEntry entry(const models::devices::Device& d) {
        return {.id = d.id,
                .name = d.name,
                .identifier = d.identifier,
                .type_identifier = d.type_identifier,
                .attributes = d.attributes ? nlohmann::json::parse(d.attributes->dump()) : nlohmann::json(),
                .active = d.active};
    }
    models::devices::DeviceStore& store_;
};

void register_android_devices(models::storefile::LocalDb& db) {
    DeviceDirectoryOf dir(*db.devices);
    core::android_devices::register_matched_android_devices(dir);
}

// The page as the scan-broadcast receiver sees it. Native services exist only
// in the Android build of the UI client; here they are kept alive unmounted.
class PageHostOf final : public platform::android::PageHost {
public:
    explicit PageHostOf(ui::Page& page) : page_(page) {}
    platform::android::PagePlatform platform() const override {
        switch (page_.platform()) {
            case PagePlatform::ANDROID: return platform::android::PagePlatform::android;
            case PagePlatform::ANDROID_TV: return platform::android::PagePlatform::android_tv;
            default: return platform::android::PagePlatform::other;
        }
    }
    bool has_services() const override { return false; }
    bool has_service(const platform::android::NativeService& service) const override {
        std::lock_guard l(mu_);
        return std::any_of(services_.begin(), services_.end(), [&](const auto& s) { return s.get() == &service; });
    }
    void append_service(std::shared_ptr<platform::android::NativeService> service) override {
        std::lock_guard l(mu_);
        services_.push_back(std::move(service));
    }
    void update() override { page_.update(); }
    void run_task(std::function<void()> task) override {
        page_.run_task([task = std::move(task)]() -> asio::awaitable<void> {
            task();
            co_return;
        });
    }

private:
    ui::Page& page_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<platform::android::NativeService>> services_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Helpers the tests reach.

namespace detail {

bool discovery_sees(const models::devices::Device& device) {
    std::string conn = core::text::trim(device.connection_identifier);
    if (conn == "software" || conn == "bluetooth") return false;
    if (conn == "network") {
        // A queue discovery lists is named by its queue; a printer typed by
        // its address (host, host:port, scheme://…) is never enumerated.
        static const std::regex address(R"(^([a-z][a-z0-9+.-]*://.*|[^\s/]*[.:][^\s/]*)$)", std::regex::icase);
        return !std::regex_match(core::text::trim(device.identifier), address);
    }
    return true;
}

std::optional<std::string> url_origin(std::string_view url) {
    // The web view's own reading of the address, so that the check names the host it loads.
    const auto u = core::address::parse(url);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
    return u->scheme + "://" + u->host + ":" + std::to_string(u->effective_port());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Construction

StationController::StationController(ui::Page& page_, models::storefile::LocalDb& db_,
                                     StationControllerOptions options)
    : AppController(page_, db_, *db_.accounts, *db_.settings), options_(std::move(options)) {
    if (!options_.build_shell)
        options_.build_shell = [](AppController& app, std::shared_ptr<DazoUser> user) -> ui::ControlPtr {
            return views::shell::build(app, std::move(user));
        };
    try {
        page_host_ = std::make_shared<PageHostOf>(page);
        services::codecast::bind_page(page_host_);
        if (page.platform() == PagePlatform::ANDROID) {
            register_android_devices(db);
            db.stationkit->resume_scan_listeners();
        }
    } catch (...) {
        logger().exception("绑定扫描广播 / 登记逻辑设备失败");
    }
    apply_desktop_window();
    if (!mimicstrip::desktop_emulator_enabled(page, {.developer_mode = settings.get_bool("developer_mode")})) return;
    emulator_own_ = std::make_unique<mimicstrip::EmulatorToolbar>(
        page, settings, [this] { refresh_view_after_viewport_change(); }, [this] { on_linux_resize_begin(); },
        [this] { on_linux_resize_end(); });
    emulator = emulator_own_.get();
    emulator->apply_initial();
    if (page.platform() == PagePlatform::LINUX)
        page.run_task([this]() -> asio::awaitable<void> { return linux_await_host_ready(); });
    auto [w, h] = emulator->content_size();
    logger().info("开发者模式设备工具栏已启用 device=%s size=%sx%s", emulator->current().name, w, h);
}

StationController::~StationController() {
    if (tray) tray->stop();
}

void StationController::on_ui(std::function<void()> fn) {
    if (page.on_loop()) {
        fn();
        return;
    }
    page.run_task([fn = std::move(fn)]() -> asio::awaitable<void> {
        fn();
        co_return;
    });
}

// ---------------------------------------------------------------------------
// Desktop window, tray and window events

void StationController::apply_desktop_window() {
    if (page.web() || !is_desktop(page.platform()) || !options_.desktop_window) return;
    auto& win = page.window();
    if (settings.get_bool("developer_mode")) {
        win.set_maximized(false).set_maximizable(false).set_resizable(page.platform() == PagePlatform::LINUX);
    } else {
        win.set_resizable(true).set_maximizable(true).set_maximized(true);
    }
    if (page.platform() == PagePlatform::WINDOWS) win.set_icon("icon.ico");
    tray = std::make_shared<core::noticedock::NoticeDock>(
        page, core::noticedock::NoticeDockOptions{.on_show = [this] { on_tray_show(); },
                                                  .on_about = [this] { on_tray_about(); },
                                                  .on_quit = [this] { on_tray_quit(); }});
    if (page.platform() == PagePlatform::LINUX) {
        std::weak_ptr<core::noticedock::NoticeDock> weak = tray;
        page.run_thread([weak] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (auto t = weak.lock()) t->ensure_started();
        });
    } else {
        tray->ensure_started();
    }
    win.set_prevent_close(true);
    win.on_event = [this](ui::WindowEvent& e) { on_window_event(e.type); };
}

void StationController::on_tray_show() {
    if (!emulator) return;
    // The tray calls from its worker; the toolbar belongs to the UI loop.
    on_ui([this] {
        emulator->desktop_window_ready = false;
        emulator->apply({.center = false});
    });
}

void StationController::show_window_on_request() {
    on_ui([this] {
        logger().info("再次启动，显示已运行的窗口");
        if (tray) {
            tray->show_window();
        } else {
            auto& win = page.window();
            win.set_visible(true).set_minimized(false);
            win.update();
            win.to_front();
        }
        snack(_("Tessal is already running"));
    });
}

void StationController::on_tray_about() { views::controls::about::open_about_dialog(page, this); }

void StationController::on_tray_quit() {
    if (!tray) return;
    auto t = tray;
    views::controls::exitprompt::open_quit_confirm_dialog(
        page, this,
        {.tray = views::controls::exitprompt::QuitTray{.prepare_quit = [t] { t->prepare_quit(); },
                                                       .stop = [t] { t->stop(); }}});
}

void StationController::on_window_event(const std::string& type) {
    logger().info("窗体事件 type=%s %s", type, viewport_summary());
    if (type == "maximize" || type == "enter_full_screen") {
        if (block_maximize()) return;
        if (emulator) emulator->note_desktop_user_maximized();
    } else if (type == "unmaximize" || type == "restore") {
        // A restore during our own page update of a route switch is not the user's.
        if (emulator && !route_switching_) emulator->note_desktop_user_restored();
    }
    if (type != "close") return;
    if (tray) tray->hide_window();
    logger().info("关窗已隐藏到系统托盘 (或退化为最小化 )");
}

bool StationController::block_maximize() {
    if (!settings.get_bool("developer_mode")) return false;
    // The emulator's desktop mode is a maximised window: the user may maximise.
    if (emulator && emulator->desktop_mode()) return false;
    auto& win = page.window();
    win.set_maximized(false).set_maximizable(false);
    try {
        win.update();
    } catch (...) {
        page.update();
    }
    if (emulator) emulator->apply({.center = false});
    logger().info("已拦截最大化/全屏 (开发者模式对齐 Windows )");
    return true;
}

void StationController::on_linux_resize_begin() {
    linux_resize_hid_wv_ = linux_webview_covers_zendra();
    if (linux_resize_hid_wv_) patch_linux_webview_overlay(false);
}

void StationController::on_linux_resize_end() {
    if (!linux_resize_hid_wv_) return;
    linux_resize_hid_wv_ = false;
    // A web view unbound or hidden meanwhile stays as that left it.
    if (shell_webview_ && shell_webview_want_visible_) patch_linux_webview_overlay(true);
}

asio::awaitable<void> StationController::linux_await_host_ready() {
    co_await page.window().settle_until_ready_to_show();
    co_await ui::sleep(0.2);
    if (emulator) emulator->mark_linux_host_ready();
}

bool StationController::linux_webview_covers_zendra() const {
    if (page.platform() != PagePlatform::LINUX) return false;
    if (!shell_webview_ || !shell_webview_want_visible_) return false;
    auto v = shell_webview_->get("overlay_visible");
    return !v.is_boolean() || v.get<bool>();
}

// ---------------------------------------------------------------------------
// Linux web-view overlay

void StationController::patch_linux_webview_overlay(bool shown) {
    if (page.platform() != PagePlatform::LINUX || !shell_webview_) return;
    auto v = shell_webview_->get("overlay_visible");
    bool now = !v.is_boolean() || v.get<bool>();
    if (now == shown) return;
    shell_webview_->set("overlay_visible", shown);
    try {
        if (shell_webview_->page()) shell_webview_->update();
    } catch (...) {
    }
}

void StationController::set_shell_webview_visible(bool visible) {
    shell_webview_want_visible_ = visible;
    patch_linux_webview_overlay(visible);
}

bool StationController::suspend_linux_webview_overlay() {
    if (!linux_webview_covers_zendra()) return false;
    patch_linux_webview_overlay(false);
    return true;
}

void StationController::resume_linux_webview_overlay() {
    if (page.platform() != PagePlatform::LINUX || !shell_webview_want_visible_) return;
    auto top = page.top_view();
    if (top && route_of(top) != "/shell") return;
    patch_linux_webview_overlay(true);
}

ui::ControlPtr StationController::bind_linux_popup_overlay(ui::ControlPtr menu) {
    if (!menu) return menu;
    auto chain = [this](ui::Handler prev, bool suspend) -> ui::Handler {
        return [this, prev = std::move(prev), suspend](ui::Event& e) {
            if (suspend)
                suspend_linux_webview_overlay();
            else
                resume_linux_webview_overlay();
            if (prev) prev(e);
        };
    };
    menu->on("open", chain(menu->handler("open"), true));
    menu->on("cancel", chain(menu->handler("cancel"), false));
    menu->on("select", chain(menu->handler("select"), false));
    return menu;
}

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
    nav_splash_->set("visible", false);
    unmute_primary_chrome();
    try {
        update_page_switching();
    } catch (...) {
        update_page_switching();
    }
    if (emulator) emulator->keep_desktop_maximized("hide_splash");
}

asio::awaitable<void> StationController::hide_nav_splash_soon(long long gen) {
    co_await ui::sleep(options_.splash_hide_delay);
    if (nav_gen_.load() == gen) hide_nav_splash();
}

void StationController::navigate(Builder builder, NavigateOptions options) {
    navigate_async(
        [builder = std::move(builder)]() -> asio::awaitable<ui::ControlPtr> { co_return builder(); },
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
        logger().error("页面构建失败 %s", error_text(failure));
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
        logger().error("页面更新失败 %s", error_text(std::current_exception()));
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
    logger().info("go page.update 前 %s", viewport_summary());
    route_switching_ = true;
    try {
        page.update();
        logger().info("go page.update 后 %s", viewport_summary());
        if (nav_splash_ && nav_splash_->get("visible") == true) {
            mute_primary_chrome();
            raise_nav_splash();
            page.update();
            logger().info("go splash.update 后 %s", viewport_summary());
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
        logger().info("路由后尺寸 first_landing=%s %s", first_landing, viewport_summary());
    }
    // Only a shell page lowers a held splash (once its web page has loaded);
    // the shell gate can also end on the account list or the login screen.
    if (!options.hold_splash || route != "/shell")
        page.run_task([this, gen = nav_gen_.load()]() -> asio::awaitable<void> { return hide_nav_splash_soon(gen); });
}

asio::awaitable<void> StationController::center_after_webview_ready() {
    co_await page.window().settle_until_ready_to_show();
    co_await ui::sleep(0.2);
    // Linux frames the device inside the window, desktop mode maximises it: nothing to centre.
    if (!emulator || emulator->linux_ || emulator->desktop_mode()) co_return;
    co_await emulator->safe_center();
}

asio::awaitable<void> StationController::ensure_window_visible() {
    auto& win = page.window();
    co_await win.settle_until_ready_to_show();
    co_await ui::sleep(0.4);
    try {
        auto opacity_read = win.opacity();
        auto visible_read = win.visible();
        const double opacity = opacity_read.value_or(1.0);
        const bool visible = visible_read.value_or(true);
        if (opacity >= 0.99 && visible) {
            logger().info("首启窗体已可见，跳过 win.update %s", viewport_summary());
            if (emulator) emulator->keep_desktop_maximized("ensure_visible.skip");
            co_return;
        }
        logger().warning("窗体可见性异常 opacity=%s visible=%s，强制恢复 %s", opacity_read, visible_read,
                         viewport_summary());
        win.set_opacity(1.0).set_visible(true);
        win.update();
        if (emulator) emulator->keep_desktop_maximized("ensure_visible.update");
    } catch (...) {
        logger().exception("强制恢复窗体可见失败");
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
    logger().info("%s %s → %s stack=%s %s %s", action, from_route.empty() ? "(none)" : from_route,
                  to_route.empty() ? "(none)" : to_route, stack_text(stack), extras, viewport_summary());
}

// ---------------------------------------------------------------------------
// Messages, hooks, refresh

bool StationController::snack(const std::string& msg) {
    if (linux_webview_covers_zendra()) {
        if (toast_in_shell_webview(msg)) return true;
        logger().info("snack: %s", msg);
        return false;
    }
    page.show_snack_bar(ui::SnackBar::make({.content = {ui::Text::make({.value = msg})}}));
    return true;
}

bool StationController::toast_in_shell_webview(const std::string& msg) {
    auto wv = std::dynamic_pointer_cast<ui::WebView>(shell_webview_);
    if (!wv || !wv->page()) return false;
    std::string script = core::flashnote::toast_js(msg);
    try {
        page.run_task([wv, script]() -> asio::awaitable<void> {
            try {
                co_await wv->run_javascript(script);
            } catch (const ui::MethodError& e) {
                logger().warning("页内 toast 失败: %s", e.what());
            }
        });
    } catch (const std::exception& e) {
        logger().debug("无法调度页内 toast: %s", e.what());
        return false;
    }
    return true;
}

void StationController::refresh_tonguepicker() {
    if (tonguepicker_rebuild) tonguepicker_rebuild();
}

void StationController::bind_address_bar_lingokit(std::function<void()> hook) {
    address_bar_lingokit_rebuild_ = std::move(hook);
}

void StationController::refresh_address_bar_lingokit() {
    if (address_bar_lingokit_rebuild_) address_bar_lingokit_rebuild_();
}

void StationController::refresh_current_view() {
    refresh_view_after_viewport_change();
    refresh_address_bar_lingokit();
}

void StationController::refresh_view_after_viewport_change() {
    std::string route = route_of(page.top_view());
    std::optional<bool> desktop;
    if (emulator) desktop = emulator->desktop_mode();
    logger().info("视口切换，重建页面 route=%s desktop=%s", route, desktop);
    if (route == "/accounts" || route == "/user-list")
        show_accountroll();
    else if (route == "/user-add")
        show_accountnew();
    else if (route == "/login")
        show_login();
    else if (route == "/home")
        show_home();
    else if (route == "/shell")
        relayout_shell_chrome();
    else if (route == "/services")
        show_services();
    else if (route == "/devices")
        show_devices();
    else if (route == "/settings")
        show_settings();
}

// ---------------------------------------------------------------------------
// Screens and the shell address memory

void StationController::show_login(ShowLoginOptions options) {
    navigate([this, options] { return views::login::form::build(*this, {.force_new = options.force_new}); });
}
void StationController::show_accounts() { show_accountroll(); }
void StationController::show_accountroll() {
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
            logger().exception("登记 Android 逻辑设备失败");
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
void StationController::check_for_updates_manual() { services::upgradeclock::check_updates_manual(*this); }

void StationController::remember_shell_url(const std::string& user_key, const std::string& url) {
    std::string u = core::text::trim(url);
    if (u.empty() || rpc::is_dazo_web_login_url(u)) return;
    std::lock_guard l(shell_mu_);
    shell_url_user_key_ = user_key;
    shell_last_url_ = u;
}

std::string StationController::shell_start_url(const DazoUser& user) {
    std::optional<std::string> last;
    {
        std::lock_guard l(shell_mu_);
        if (shell_url_user_key_ == user.key() && shell_last_url_ && !shell_last_url_->empty()) last = shell_last_url_;
    }
    // The remembered page must be on the account's own server: a prefix of
    // the host text would let "https://erp.example.com.evil.net" through.
    if (last) {
        auto origin = detail::url_origin(*last);
        if (origin && origin == detail::url_origin(user.host) && !rpc::is_dazo_web_login_url(*last)) return *last;
    }
    return user.web_url();
}

void StationController::clear_shell_url() {
    std::lock_guard l(shell_mu_);
    shell_last_url_.reset();
    shell_url_user_key_.reset();
}

std::optional<std::string> StationController::shell_last_url() const {
    std::lock_guard l(shell_mu_);
    return shell_last_url_;
}

std::optional<std::string> StationController::shell_kept_user_key() const { return shell_kept_user_key_; }

// ---------------------------------------------------------------------------
// Kept shell view

void StationController::discard_shell_cache() {
    if (!page.on_loop()) {
        on_ui([this] { discard_shell_cache(); });
        return;
    }
    set_shell_webview_visible(false);
    shell_kept_view_ = nullptr;
    shell_kept_user_key_.reset();
    shell_nav_body_ = nullptr;
    shell_chrome_desktop_.reset();
    bind_shell_webview(nullptr);
    bind_address_bar_lingokit(nullptr);
}

void StationController::bind_shell_nav_body(ui::ControlPtr body) { shell_nav_body_ = std::move(body); }
void StationController::note_shell_chrome_desktop(bool desktop) { shell_chrome_desktop_ = desktop; }
void StationController::bind_shell_webview(ui::ControlPtr wv) { shell_webview_ = std::move(wv); }

std::optional<DazoUser> StationController::account_of(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    for (auto& u : store.all())
        if (u.key() == *key) return u;
    return std::nullopt;
}

void StationController::relayout_shell_chrome() {
    auto body = shell_nav_body_;
    // The shell shows the account it was opened for, which the home card does
    // not make the active one: it stays filed under that account.
    auto key = shell_kept_user_key_;
    if (!body || !key) {
        auto user = key ? account_of(key) : store.active();
        discard_shell_cache();
        show_shell(user);
        return;
    }
    bool want_desktop = views::controls::navigation::is_desktop_nav(*this);
    shell_kept_view_ = nullptr;
    logger().info("重挂壳导航 chrome desktop=%s user=%s", want_desktop, *key);
    navigate([this, body, want_desktop]() -> ui::ControlPtr {
        auto view = ui::View::make({.route = "/shell", .padding = 0});
        auto shown = views::controls::navigation::attach_primary_nav(*this, view,
                                                                     {.selected_index = std::nullopt, .body = body});
        note_shell_chrome_desktop(want_desktop);
        return shown;
    });
}

void StationController::restore_shell_view(bool keep_splash) {
    auto shell = shell_kept_view_;
    if (!shell) return;
    std::string from_route = route_of(page.top_view());
    if (!keep_splash) show_nav_splash();
    page.set_views({shell});
    set_shell_webview_visible(true);
    log_route_change("复用壳", from_route, "/shell", stack_routes(page),
                     core::text::fmt("keep_splash=%s", keep_splash));
    page.update();
    if (emulator) {
        emulator->apply({.center = false, .resize_window = false});
        logger().info("复用壳后尺寸 %s", viewport_summary());
    }
    page.run_task([this, gen = nav_gen_.load()]() -> asio::awaitable<void> { return hide_nav_splash_soon(gen); });
}

void StationController::navigate_restore_shell() {
    page.run_task([this]() -> asio::awaitable<void> {
        long long gen = ++nav_gen_;
        auto user = account_of(shell_kept_user_key_);
        show_nav_splash({.status_text = user ? std::optional<std::string>(sign_in_status(*user)) : std::nullopt});
        co_await ui::sleep(std::chrono::milliseconds(0));
        co_await ui::sleep(std::chrono::milliseconds(50));
        if (nav_gen_.load() != gen) co_return;
        if (!shell_kept_view_) {
            hide_nav_splash();  // the kept view went meanwhile: no splash left hanging
            co_return;
        }
        restore_shell_view(true);
    });
}

// ---------------------------------------------------------------------------
// Shell gate

void StationController::show_shell(std::optional<DazoUser> user) {
    if (!user) {
        on_ui([this] { open_shell_body(std::nullopt); });
        return;
    }
    show_nav_splash({.status_text = sign_in_status(*user)});
    page.run_thread([this, u = *user] {
        std::exception_ptr failure;
        try {
            if (!ensure_live_session(u) || !ensure_vevivi_modules(u)) {
                page.run_task([this, gen = nav_gen_.load()]() -> asio::awaitable<void> {
                    return hide_nav_splash_soon(gen);
                });
                return;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A check that fails outright must not leave the splash up for good.
            std::string msg = error_text(failure);
            logger().error("进壳检查异常 user=%s %s", u.key(), msg);
            on_ui([this, msg] {
                hide_nav_splash();
                snack(msg);
            });
            return;
        }
        page.run_task([this, u]() -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                auto p = page.platform();
                if (p == PagePlatform::ANDROID || p == PagePlatform::ANDROID_TV) {
                    // The System WebView's version picks the shell's web view; its answer is not looked at here.
                    co_await services::droidportal::ensure_droidportal(*page_host_, android_webview_major);
                }
                open_shell_body(u);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                logger().error("进壳失败 user=%s %s", u.key(), error_text(failure));
                hide_nav_splash();
                snack(error_text(failure));
            }
        });
    });
}

void StationController::open_shell_body(std::optional<DazoUser> user) {
    shell_web_login_handled_ = false;
    if (user) store.touch_last_webview(user->key());
    std::optional<std::string> key = user ? std::optional<std::string>(user->key()) : std::nullopt;
    if (key != shell_kept_user_key_) {
        if (shell_kept_user_key_)
            logger().info("换用户丢弃壳 kept=%s now=%s", *shell_kept_user_key_, key.value_or("None"));
        discard_shell_cache();
    }
    if (shell_kept_view_ && shell_kept_user_key_ == key) {
        if (shell_chrome_desktop_ != views::controls::navigation::is_desktop_nav(*this)) {
            relayout_shell_chrome();
        } else {
            logger().info("复用壳 WebView user=%s", key.value_or("None"));
            navigate_restore_shell();
        }
        services::upgradeclock::schedule_update_check(*this);
        return;
    }
    logger().info("新建壳 WebView user=%s had_view=%s kept_key=%s", key.value_or("None"), bool(shell_kept_view_),
                  shell_kept_user_key_.value_or("None"));
    shell_kept_user_key_ = key;
    auto shared = user ? std::make_shared<DazoUser>(*user) : nullptr;
    navigate([this, shared] { return options_.build_shell(*this, shared); },
             {.status_text = user ? std::optional<std::string>(sign_in_status(*user)) : std::nullopt,
              .hold_splash = true});
    if (user && !user->session_id.empty()) page.run_thread([&st = store, u = *user] { ensure_database_uuid(st, u); });
    services::upgradeclock::schedule_update_check(*this);
}

bool StationController::ensure_live_session(const DazoUser& user) {
    if (user.session_id.empty()) {
        logger().info("无 session，弹出重登 user=%s", user.key());
        on_ui([this, user] {
            discard_shell_cache();
            views::controls::account::repassgate::open_repassgate_dialog(*this, user);
        });
        return false;
    }
    if (rpc::session_alive(user.host, session_options(user))) {
        logger().info("session 仍有效 user=%s", user.key());
        return true;
    }
    logger().info("session 已过期，清除并弹出重登 user=%s", user.key());
    store.clear_session(user.key());
    clear_shell_url();
    on_ui([this, user] {
        discard_shell_cache();
        views::controls::account::repassgate::open_repassgate_dialog(*this, user);
    });
    return false;
}

bool StationController::ensure_vevivi_modules(const DazoUser& user) {
    if (rpc::vevivi_modules_installed(user.host, session_options(user))) return true;
    logger().warning("未安装桥接模块，阻止进壳 user=%s host=%s", user.key(), user.host);
    on_ui([this] { views::settings::dialogs::show_vevivi_module_missing_dialog(*this); });
    return false;
}

bool StationController::handle_shell_web_login(DazoUser& user, const std::string& url) {
    if (!rpc::is_dazo_web_login_url(url)) return false;
    if (shell_web_login_handled_) return true;
    shell_web_login_handled_ = true;
    logger().info("壳内检测到 Dazo 登录页，改走 Vexl 重登 url=%s user=%s", url, user.key());
    store.clear_session(user.key());
    clear_shell_url();
    discard_shell_cache();
    show_home();
    user.session_id = "";
    views::controls::account::repassgate::open_repassgate_dialog(*this, user);
    return true;
}

// Needs only the store, which outlives the controller: the fill may still run when it goes.
void StationController::ensure_database_uuid(models::store::AccountStore& store, const DazoUser& user) {
    try {
        if (!store.get_database_uuid(user.host, user.database).empty()) return;
        std::string uuid = rpc::fetch_database_uuid(user.host, session_options(user));
        if (!uuid.empty())
            store.set_database_uuid(user.host, user.database, uuid);
        else
            logger().warning("未能拉取 database.uuid host=%s db=%s", user.host, user.database);
    } catch (...) {
        logger().exception("补全 database.uuid 异常 host=%s db=%s", user.host, user.database);
    }
}

// ---------------------------------------------------------------------------
// Devices screen and reconciliation

asio::awaitable<ui::ControlPtr> StationController::build_devices_view() {
    show_nav_splash({.status_text = _("Scanning system devices…")});
    // Enumeration and pruning are slow device and database work: off the UI loop.
    struct Outcome {
        std::set<std::string> present;
        bool failed = false;
    };
    // Named before the wait: g++ 12 destroys a lambda temporary of a co_await twice.
    auto enumerate = [this]() {
        Outcome out;
        try {
            for (const auto& d : discover_devices()) {
                std::string id = core::text::trim(d.id.value_or(""));
                if (!id.empty()) out.present.insert(id);
            }
        } catch (...) {
            logger().exception("打开设备页时平台枚举失败，跳过对账清理");
            out.present.clear();
        }
        return out;
    };
    Outcome found = co_await ui::to_thread(std::move(enumerate));
    if (!found.present.empty()) {
        show_nav_splash({.status_text = _("Removing unavailable devices…")});
        auto prune = [this, present = found.present]() mutable {
            for (const auto& d : db.devices->list_devices()) {
                std::string ident = core::text::trim(d.identifier);
                if (ident.empty() || present.count(ident)) continue;
                if (core::text::trim(d.connection_identifier) == "software") continue;
                if (!detail::discovery_sees(d)) {
                    present.insert(ident);  // kept: discovery cannot tell whether it is there
                    continue;
                }
                db.stationkit->unbind_device(d.id);
            }
            return db.devices->prune_missing(present);
        };
        auto removed = co_await ui::to_thread(std::move(prune));
        if (!removed.empty()) {
            std::string list;
            for (const auto& d : removed) list += (list.empty() ? "" : ", ") + d.name + "(" + std::to_string(d.id) + ")";
            logger().info("设备对账已移除 %s 台: %s", removed.size(), list);
        }
    } else {
        logger().warning("平台发现结果为空，跳过登记设备清理（避免误删）");
    }
    if (page.platform() == PagePlatform::ANDROID) {
        try {
            register_android_devices(db);
        } catch (...) {
            logger().exception("打开设备页时登记 Android 逻辑设备失败");
        }
    }
    show_nav_splash({.status_text = _("Loading devices…")});
    co_return views::devices::build(*this);
}

// ---------------------------------------------------------------------------
// Boot and the bridge port

void StationController::boot() {
    logger().info("启动进入首页 accounts=%s", store.all().size());
    show_home();
    check_vevivi_port_on_boot();
}

void StationController::check_vevivi_port_on_boot() {
    auto port = settings.get_int("js_vevivi_port", services::webportal::DEFAULT_JS_VEVIVI_PORT);
    if (port <= 0 || port > 65535) return;
    if (!services::webportal::local_port_in_use(int(port))) return;
    if (services::webportal::reclaim_our_vevivi_port(int(port))) {
        logger().info("已回收本应用残留的 JS 桥端口 port=%s", port);
        return;
    }
    logger().warning("启动时 JS 桥固定端口已被占用 port=%s", port);
    notify_vevivi_port_busy(int(port));
}

void StationController::notify_vevivi_port_busy(int port) {
    if (port <= 0) return;
    if (vevivi_port_busy_shown_.exchange(true)) return;
    on_ui([this, port] { views::settings::dialogs::show_js_vevivi_port_busy_dialog(*this, port); });
}

std::vector<core::device_discovery::types::DiscoveredDevice> StationController::discover_devices() {
    if (options_.discover_devices) return options_.discover_devices();
    std::string platform(ui::platform_value(page.platform()));
    core::device_discovery::clear_cache({.vexl_platform = platform});
    return core::device_discovery::list_devices(std::nullopt, {.vexl_platform = platform});
}

bool StationController::webview_supported() const {
    if (page.web()) return false;
    switch (page.platform()) {
        case PagePlatform::ANDROID:
        case PagePlatform::ANDROID_TV:
        case PagePlatform::IOS:
        case PagePlatform::MACOS:
        case PagePlatform::WINDOWS:
        case PagePlatform::LINUX: return true;
    }
    return false;
}

}  // namespace tessal::controllers::app
