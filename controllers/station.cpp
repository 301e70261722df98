// Construction, the emulator toolbar's wiring, messages and the refresh hooks
// of the station controller; the rest lives in controllers/station/.
#include "controllers/station.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "controllers/station/internal.hpp"
#include "core/desktop/flashnote.hpp"
#include "core/desktop/noticedock.hpp"
#include "models/storefile.hpp"
#include "platform/android/services.hpp"
#include "services/codecast.hpp"
#include "services/upgradeclock.hpp"
#include "views/settings.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/shell.hpp"

namespace tessal::controllers::app {

using namespace internal;

namespace {

namespace mimicstrip = views::controls::mimicstrip;

// The page as the scan-broadcast receiver sees it. Native services exist only
// in the Android build of the UI client; here they are kept alive unmounted.
class PageHostOf final : public platform::android::PageHost {
public:
    explicit PageHostOf(ui::Page& page) : page_(page) {}
    platform::android::PagePlatform platform() const override {
        // Phones and television boxes keep their own values. Each remaining platform, desktop ones
        // included, becomes `other`.
        switch (page_.platform()) {
            case PagePlatform::ANDROID:
                return platform::android::PagePlatform::android;
            case PagePlatform::ANDROID_TV:
                return platform::android::PagePlatform::android_tv;
            default:
                return platform::android::PagePlatform::other;
        }
    }
    bool has_services() const override { return false; }
    // Compares addresses, not contents: an equal service held in another object counts as absent.
    bool has_service(const platform::android::NativeService& service) const override {
        std::lock_guard l(mu_);
        return std::any_of(services_.begin(), services_.end(), [&](const auto& s) { return s.get() == &service; });
    }
    // Does not look for duplicates, so a pointer appended twice is held twice. Nothing here
    // removes entries, so a service lives at least as long as this host.
    void append_service(std::shared_ptr<platform::android::NativeService> service) override {
        std::lock_guard l(mu_);
        services_.push_back(std::move(service));
    }
    void update() override { page_.update(); }
    void run_task(std::function<void()> task) override {
        // The page takes a coroutine factory, so the plain callable is wrapped in one. It is moved
        // into the lambda because it runs after this call has returned.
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
// Construction

StationController::StationController(ui::Page& page_, models::storefile::LocalDb& db_, StationControllerOptions options)
    : AppController(page_, db_, *db_.accounts, *db_.settings), options_(std::move(options)) {
    // Filled in before the other steps, so later code can call build_shell without testing for an
    // empty function.
    if (!options_.build_shell)
        options_.build_shell = [](AppController& app, std::shared_ptr<DazoUser> user) -> ui::ControlPtr {
            return views::shell::build(app, std::move(user));
        };
    // A failure in this block is logged and construction goes on: the window and the toolbar are
    // still set up.
    try {
        page_host_ = std::make_shared<PageHostOf>(page);
        services::codecast::bind_page(page_host_);
        // Android TV does not enter this branch. Registration comes first, and if it throws, the
        // scan listeners are not resumed.
        if (page.platform() == PagePlatform::ANDROID) {
            register_android_devices(db);
            db.stationkit->resume_scan_listeners();
        }
    } catch (...) {
        log().exception("绑定扫描广播 / 登记逻辑设备失败");
    }
    apply_desktop_window();
    // Without developer mode's toolbar the constructor ends here and `emulator` stays null, which
    // its readers must test. Steps added below run only with the toolbar enabled.
    if (!mimicstrip::desktop_emulator_enabled(page, {.developer_mode = settings.get_bool("developer_mode")})) return;
    emulator_own_ = std::make_unique<mimicstrip::EmulatorToolbar>(
        page, settings, [this] { refresh_view_after_viewport_change(); }, [this] { on_linux_resize_begin(); },
        [this] { on_linux_resize_end(); });
    // The shared pointer to the toolbar is set before apply_initial, so code reached from that
    // call already finds it.
    emulator = emulator_own_.get();
    emulator->apply_initial();
    // Scheduled on the page because a constructor cannot wait for a coroutine.
    if (page.platform() == PagePlatform::LINUX)
        page.run_task([this]() -> asio::awaitable<void> { return linux_await_host_ready(); });
    auto [w, h] = emulator->content_size();
    log().info("开发者模式设备工具栏已启用 device=%s size=%sx%s", emulator->current().name, w, h);
}

StationController::~StationController() {
    // The tray is shared and another holder could keep it alive, so it is stopped explicitly. This
    // body runs before the members are destroyed.
    if (tray) tray->stop();
}

void StationController::on_ui(std::function<void()> fn) {
    // On the loop, fn has finished when on_ui returns. From another thread it is only queued, so
    // whatever fn refers to must outlive the caller's frame.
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
// Messages, hooks, refresh

bool StationController::snack(const std::string& msg) {
    // A snack bar would be drawn beneath the web view, so the message goes into the web page
    // instead. If that cannot be scheduled, the log keeps the text and the caller gets false.
    if (webview_covers_controls()) {
        if (toast_in_shell_webview(msg)) return true;
        log().info("snack: %s", msg);
        return false;
    }
    page.show_snack_bar(ui::SnackBar::make({.content = {ui::Text::make({.value = msg})}}));
    return true;
}

bool StationController::toast_in_shell_webview(const std::string& msg) {
    auto wv = std::dynamic_pointer_cast<ui::WebView>(shell_webview_);
    // Covers a null or differently typed control as well as a web view that is not on a page.
    if (!wv || !wv->page()) return false;
    std::string script = core::flashnote::toast_js(msg);
    try {
        // True from this method means the script was scheduled, not that the toast appeared. The
        // web view and the script are captured by value so both survive until then.
        page.run_task([wv, script]() -> asio::awaitable<void> {
            // The outer try has usually been left by the time the script answers, so its failure
            // has to be caught inside the coroutine.
            try {
                co_await wv->run_javascript(script);
            } catch (const ui::MethodError& e) {
                log().warning("页内 toast 失败: %s", e.what());
            }
        });
    } catch (const std::exception& e) {
        log().debug("无法调度页内 toast: %s", e.what());
        return false;
    }
    return true;
}

void StationController::refresh_tonguepicker() {
    if (tonguepicker_rebuild) tonguepicker_rebuild();
}

void StationController::bind_address_bar_lingokit(std::function<void()> hook) {
    // Replaces the former hook; passing an empty function unbinds it.
    address_bar_lingokit_rebuild_ = std::move(hook);
}

void StationController::refresh_address_bar_lingokit() {
    if (address_bar_lingokit_rebuild_) address_bar_lingokit_rebuild_();
}

void StationController::refresh_current_view() {
    // The show_* calls behind this only schedule a navigation, so on those routes the address bar
    // hook runs before the new screen is in place.
    refresh_view_after_viewport_change();
    refresh_address_bar_lingokit();
    // The tray menu was labelled at its start: it follows a language switch too.
    if (tray) tray->relabel();
}

void StationController::refresh_view_after_viewport_change() {
    // The route of the top view picks the rebuild; a route that matches no branch leaves the
    // screen as it is.
    std::string route = route_of(page.top_view());
    // Stays empty when there is no toolbar; it serves only the log line.
    std::optional<bool> desktop;
    if (emulator) desktop = emulator->desktop_mode();
    log().info("视口切换，重建页面 route=%s desktop=%s", route, desktop);
    // Both account list routes lead to the same screen. The shell gets a new layout rather than
    // show_shell, which would repeat the session and add-on checks.
    if (route == "/accounts" || route == "/user-list") show_accounts();
    else if (route == "/user-add") show_accountnew();
    else if (route == "/login") show_login();
    else if (route == "/home") show_home();
    else if (route == "/shell") relayout_shell_chrome();
    else if (route == "/services") show_services();
    else if (route == "/devices") show_devices();
    else if (route == "/settings") {
        // The section the user is on stays open (a language picked there).
        const std::string section = views::settings::section_of(page.top_view());
        // Calls navigate directly because show_settings takes no section. The section is read
        // beforehand and copied, since the builder runs later, when another view may be on top.
        navigate([this, section] { return views::settings::build_at(*this, section); });
    }
}

// ---------------------------------------------------------------------------

void StationController::check_for_updates_manual() { services::upgradeclock::check_updates_manual(*this); }

bool StationController::webview_supported() const {
    // Tested first, so the web build answers false even when the page reports a platform listed
    // below.
    if (page.web()) return false;
    switch (page.platform()) {
        case PagePlatform::ANDROID:
        case PagePlatform::ANDROID_TV:
        case PagePlatform::IOS:
        case PagePlatform::MACOS:
        case PagePlatform::WINDOWS:
        case PagePlatform::LINUX:
            return true;
    }
    // Reached by a platform without a case above: a new one counts as unsupported until it is
    // listed.
    return false;
}

}  // namespace tessal::controllers::app
