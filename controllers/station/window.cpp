// The station's desktop window and tray, its window events and the web view
// drawn above the controls.
#include "controllers/station.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "controllers/station/internal.hpp"
#include "core/desktop/noticedock.hpp"
#include "models/storefile.hpp"
#include "views/controls/about.hpp"
#include "views/controls/exitprompt.hpp"
#include "views/controls/mimicstrip.hpp"

namespace tessal::controllers::app {

using namespace internal;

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
    win.set_icon(page.platform() == PagePlatform::WINDOWS ? "icon.ico" : "icon.png");
    tray = std::make_shared<core::noticedock::NoticeDock>(
        page, core::noticedock::NoticeDockOptions{.on_show = [this] { on_tray_show(); },
                                                  .on_about = [this] { on_tray_about(); },
                                                  .on_quit = [this] { on_tray_quit(); }});
    if (page.platform() == PagePlatform::LINUX) {
        std::weak_ptr<core::noticedock::NoticeDock> weak = tray;
        page.run_thread([weak] {
            // The window shows first: the icon follows it, blocking this worker only.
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
    on_ui([this] { emulator->window_shown_again(); });
}

void StationController::show_window_on_request() {
    on_ui([this] {
        log().info("再次启动，显示已运行的窗口");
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
    log().info("窗体事件 type=%s %s", type, viewport_summary());
    if (type == "maximize" || type == "enter_full_screen") {
        if (block_maximize()) return;
        if (emulator) emulator->note_desktop_user_maximized();
    } else if (type == "unmaximize" || type == "restore") {
        // A restore during our own page update of a route switch is not the user's.
        if (emulator && !route_switching_) emulator->note_desktop_user_restored();
    }
    if (type != "close") return;
    if (tray) tray->hide_window();
    log().info("关窗已隐藏到系统托盘 (或退化为最小化 )");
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
        // The window's update is the page's: one more try, and a second failure goes to the caller.
        page.update();
    }
    if (emulator) emulator->apply({.center = false});
    log().info("已拦截最大化/全屏 (开发者模式对齐 Windows )");
    return true;
}

void StationController::on_linux_resize_begin() {
    linux_resize_hid_wv_ = webview_covers_controls();
    if (linux_resize_hid_wv_) patch_webview_overlay(false);
}

void StationController::on_linux_resize_end() {
    if (!linux_resize_hid_wv_) return;
    linux_resize_hid_wv_ = false;
    // A web view unbound or hidden meanwhile stays as that left it.
    if (shell_webview_ && shell_webview_want_visible_) patch_webview_overlay(true);
}

asio::awaitable<void> StationController::linux_await_host_ready() {
    co_await page.window().settle_until_ready_to_show();
    // The host window's first size and place come from the window manager just after it shows.
    co_await ui::sleep(0.2);
    if (emulator) emulator->mark_linux_host_ready();
}

// ---------------------------------------------------------------------------
// The web view drawn above the controls

// The Linux web view is a window of its own above the page; elsewhere it is
// one of the page's controls.
bool StationController::webview_is_overlay() const { return page.platform() == PagePlatform::LINUX; }

bool StationController::webview_covers_controls() const {
    if (!webview_is_overlay()) return false;
    if (!shell_webview_ || !shell_webview_want_visible_) return false;
    auto v = shell_webview_->get("overlay_visible");
    return !v.is_boolean() || v.get<bool>();
}

void StationController::patch_webview_overlay(bool shown) {
    if (!webview_is_overlay() || !shell_webview_) return;
    auto v = shell_webview_->get("overlay_visible");
    bool now = !v.is_boolean() || v.get<bool>();
    if (now == shown) return;
    shell_webview_->set("overlay_visible", shown);
    try {
        if (shell_webview_->page()) shell_webview_->update();
    } catch (...) {
        // Cosmetic: the flag set above still goes out with the page's next update.
    }
}

void StationController::set_shell_webview_visible(bool visible) {
    shell_webview_want_visible_ = visible;
    patch_webview_overlay(visible);
}

bool StationController::suspend_webview_overlay() {
    if (!webview_covers_controls()) return false;
    patch_webview_overlay(false);
    return true;
}

void StationController::resume_webview_overlay() {
    if (!webview_is_overlay() || !shell_webview_want_visible_) return;
    auto top = page.top_view();
    if (top && route_of(top) != "/shell") return;
    patch_webview_overlay(true);
}

ui::ControlPtr StationController::suspend_webview_overlay_while_open(ui::ControlPtr menu) {
    if (!menu) return menu;
    auto chain = [this](ui::Handler prev, bool suspend) -> ui::Handler {
        return [this, prev = std::move(prev), suspend](ui::Event& e) {
            if (suspend) suspend_webview_overlay();
            else resume_webview_overlay();
            if (prev) prev(e);
        };
    };
    menu->on("open", chain(menu->handler("open"), true));
    menu->on("cancel", chain(menu->handler("cancel"), false));
    menu->on("select", chain(menu->handler("select"), false));
    return menu;
}

// ---------------------------------------------------------------------------

}  // namespace tessal::controllers::app
