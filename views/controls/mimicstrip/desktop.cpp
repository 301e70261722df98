// Emulator toolbar: desktop mode: a maximised window.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Maximizes the window for desktop mode, and holds the steps for sizing it to content and for
// refreshing the page afterwards. The pass seeds an ordinary size, maximizes, waits for the page
// to grow and retries once if needed. Between waits it compares its generation and the mode, so a
// newer pass or a mode switch ends it early. Early exits and failures inside the guarded part
// still reach the cleanup that lowers the overlay level and restores opacity.
asio::awaitable<void> EmulatorToolbar::wait_desktop_page_grown(int gen) {
    // At most 15 waits of 0.08, about 1.2 seconds before time scaling. Running out is not
    // reported, so the caller has to read the page width itself.
    for (int i = 0; i < 15; ++i) {
        if (gen != linux_resize_gen || !desktop_mode_) co_return;
        if (page_num(page, "width").value_or(0.0) >= DESKTOP_MIN_PAGE_W) co_return;
        co_await pause(0.08);
    }
}

asio::awaitable<void> EmulatorToolbar::desktop_apply_window(int gen) {
    auto& win = page.window();
    auto stale = [&] { return gen != linux_resize_gen || !desktop_mode_; };
    // An already maximized window needs no dimming or seeding; only the page may still have to
    // catch up before the refresh.
    if (win.maximized().value_or(false) && desktop_mode_) {
        desktop_window_ready = true;
        co_await wait_desktop_page_grown(gen);
        fire_viewport_change_if_pending();
        co_return;
    }
    bool dimmed = false;
    // While this is set, note_desktop_user_restored ignores restore events, because the steps
    // below can cause them.
    desktop_applying = true;
    std::exception_ptr failure;
    bool pushed = false;
    try {
        linux_overlay_push();
        pushed = true;
        // The loop runs once: break is an early exit that still passes the cleanup below, which
        // co_return would skip.
        do {
            co_await win.settle_until_ready_to_show();
            if (stale()) break;
            if (win.maximized().value_or(false)) {
                desktop_window_ready = true;
                co_await wait_desktop_page_grown(gen);
                fire_viewport_change_if_pending();
                break;
            }
            // Marked before the wait: a cancel during it must still restore.
            dimmed = true;
            co_await set_window_opacity(0.0);
            if (stale()) break;
            unlock_window_size();
            win.set_resizable(true).set_maximizable(true);
            auto [sw, sh] = desktop_seed_size(win.width(), win.height());
            win.set_width(sw).set_height(sh);
            push_window();
            co_await pause(0.06);
            if (stale()) break;
            win.set_maximized(true);
            push_window();
            co_await wait_desktop_page_grown(gen);
            if (stale()) break;
            if (desktop_maximize_needs_retry({.page_w = page_num(page, "width"),
                                              .win_w = win.width(),
                                              .maximized = win.maximized().value_or(false)})) {
                log().info("桌面 maximize 未落地，解锁后重试 %s", viewport_summary());
                unlock_window_size();
                win.set_maximized(false);
                // Passing no readings keeps the second seed independent of the size the window
                // reports after the first try.
                auto [rw, rh] = desktop_seed_size(std::nullopt, std::nullopt);
                win.set_width(rw).set_height(rh);
                push_window();
                co_await pause(0.06);
                if (stale()) break;
                win.set_maximizable(true).set_maximized(true);
                push_window();
                co_await wait_desktop_page_grown(gen);
                if (stale()) break;
            }
            desktop_window_ready = true;
            log().info("桌面模式已最大化 page=%sx%s win=%sx%s maximized=%s", page_num(page, "width"),
                       page_num(page, "height"), win.width(), win.height(), win.maximized().value_or(false));
            fire_viewport_change_if_pending();
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    desktop_applying = false;
    // Restore events may arrive after the pass ends, so they stay ignored for
    // DESKTOP_UNMAX_GRACE_S longer.
    desktop_ignore_unmax_until = detail::monotonic_now() + DESKTOP_UNMAX_GRACE_S;
    if (pushed) linux_overlay_pop();
    if (dimmed) {
        restore_opacity();
        try {
            // An exception from this wait is dropped so that the failure kept above is the one
            // rethrown.
            co_await pause(0.02);
        } catch (...) {}
    }
    if (failure) std::rethrow_exception(failure);
}

void EmulatorToolbar::fire_viewport_change_if_pending() {
    if (!pending_viewport_refresh) return;
    // Cleared before the callback, so a nested call returns at once instead of refreshing again.
    pending_viewport_refresh = false;
    if (!on_viewport_change_cb) return;
    suppress_window_resize = true;
    try {
        on_viewport_change_cb();
    } catch (const std::exception&) {
        log().exception("视口切换后刷新页面失败");
    }
    suppress_window_resize = false;
}

void EmulatorToolbar::resize_to_content(double content_w, double content_h, ResizeToContentOptions o) {
    auto& win = page.window();
    unlock_window_size();
    win.set_resizable(true);
    auto ww = win.width(), wh = win.height();
    auto pw = page_num(page, "width"), ph = page_num(page, "height");
    double chrome_w = 0.0, chrome_h = 0.0;
    // Chrome is window minus page, judged per axis. A 416×900 window around a 400×860 page gives
    // 16 and 40; if the width difference were 100, that axis would count as 0 while the height
    // kept its 40.
    if (ww && wh && pw && ph) {
        chrome_w = *ww - *pw;
        chrome_h = *wh - *ph;
        if (chrome_w < 0 || chrome_w > 80) chrome_w = 0.0;
        if (chrome_h < 0 || chrome_h > 120) chrome_h = 0.0;
    }
    const double tw = content_w + chrome_w, th = content_h + chrome_h;
    win.set_width(tw).set_height(th);
    if (o.lock) {
        win.set_min_width(tw).set_max_width(tw).set_min_height(th).set_max_height(th);
        // Linux stays resizable and relies on the equal minimum and maximum alone.
        if (!linux_) win.set_resizable(false);
    }
    log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s chrome=%sx%s page=%sx%s lock=%s", current().name,
               static_cast<long long>(content_w), static_cast<long long>(content_h - TOOLBAR_HEIGHT),
               static_cast<long long>(tw), static_cast<long long>(th), static_cast<long long>(chrome_w),
               static_cast<long long>(chrome_h), pw, ph, o.lock);
    push_window();
}

}  // namespace tessal::views::controls::mimicstrip
