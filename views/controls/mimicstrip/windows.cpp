// Emulator toolbar: Windows and macOS: the window itself takes the device size.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Hides the window, opens its size limits, asks for the new size, polls until it has arrived and
// then locks it. gen is the number of this request: a newer request or a change to desktop mode
// ends the run at its next check.
asio::awaitable<void> EmulatorToolbar::windows_apply_window_size(double content_w, double content_h, int gen,
                                                                 bool center) {
    auto& win = page.window();
    bool dimmed = false;
    std::exception_ptr failure;
    // Checked again after each wait that comes before a window change, because other handlers can
    // run while this coroutine is suspended.
    auto stale = [&] { return gen != linux_resize_gen || desktop_mode_; };
    try {
        // The loop runs once; it gives every break the same way out, past the code that restores
        // the opacity.
        do {
            co_await win.settle_until_ready_to_show();
            if (stale()) break;
            // Marked before the wait: a cancel during it must still restore.
            dimmed = true;
            co_await set_window_opacity(0.0);
            if (stale()) break;
            std::optional<double> ww = win.width(), wh = win.height();
            std::optional<double> pw = page_num(page, "width"), ph = page_num(page, "height");
            auto [chrome_w, chrome_h] = measure_chrome(ww, wh, pw, ph);
            // The window must be larger than the content by its frame: content 390 wide with
            // chrome_w 16 gives a target of 406.
            const double target_w = content_w + chrome_w, target_h = content_h + chrome_h;
            const double body_h = content_h - TOOLBAR_HEIGHT;
            const double cur_w = pw.value_or(target_w), cur_h = ph.value_or(target_h);
            unlock_window_size();
            win.set_resizable(true).set_maximizable(false).set_maximized(false);
            // The limits must admit both the present and the coming size. With cur_w 1200 and
            // target_w 406, the minimum is 406 and the maximum 10000. They are pushed on their
            // own, ahead of the size.
            win.set_min_width(std::min(cur_w, target_w))
                .set_max_width(std::max({cur_w, target_w, 10000.0}))
                .set_min_height(std::min(cur_h, target_h))
                .set_max_height(std::max({cur_h, target_h, 10000.0}));
            push_window();
            co_await pause(0.08);
            if (stale()) break;
            win.set_width(target_w).set_height(target_h);
            push_window();
            bool ok = false;
            // Polls up to 8 times at 0.06 s, about half a second in all, and sends the size again
            // after the third and the sixth miss.
            for (int attempt = 0; attempt < 8; ++attempt) {
                co_await pause(0.06);
                // Leaves only the polling loop; the same check below it then ends the run.
                if (stale()) break;
                pw = page_num(page, "width");
                ph = page_num(page, "height");
                ww = win.width();
                wh = win.height();
                ok = windows_resize_matched({.win_w = ww,
                                             .win_h = wh,
                                             .page_w = pw,
                                             .page_h = ph,
                                             .target_w = target_w,
                                             .target_h = target_h,
                                             .content_w = content_w,
                                             .content_h = content_h});
                if (ok) break;
                if (attempt == 2 || attempt == 5) {
                    unlock_window_size();
                    win.set_resizable(true).set_width(target_w).set_height(target_h);
                    push_window();
                }
            }
            if (stale()) break;
            log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s page=%sx%s win_now=%sx%s ok=%s", current().name,
                       static_cast<long long>(content_w), static_cast<long long>(body_h),
                       static_cast<long long>(target_w), static_cast<long long>(target_h), pw, ph, ww, wh, ok);
            // Equal minimum and maximum pin the window to the device size. If the size never
            // arrived, the window stays unlocked and resizable instead of being fixed at a wrong
            // one.
            if (ok) {
                win.set_width(target_w).set_height(target_h);
                win.set_min_width(target_w).set_max_width(target_w).set_min_height(target_h).set_max_height(target_h);
                win.set_resizable(false).set_maximizable(false);
                push_window();
            } else {
                unlock_window_size();
                win.set_resizable(true).set_maximizable(false);
                push_window();
                log().warning("Windows 改窗未落地 content=%sx%s page=%sx%s win=%sx%s",
                              static_cast<long long>(content_w), static_cast<long long>(content_h),
                              page_num(page, "width"), page_num(page, "height"), win.width(), win.height());
            }
            // The window now stands for the device, so the viewport fills it without a frame of
            // its own.
            sync_viewport({.fill = true});
            push_ui();
            if (center) co_await safe_center();
            fire_viewport_change_if_pending();
        } while (false);
    } catch (...) {
        // Kept for later, since co_await is not allowed inside a handler and the window must
        // become visible before the error goes on.
        failure = std::current_exception();
    }
    if (dimmed) {
        restore_opacity();
        // An exception from this short wait is dropped, so it cannot replace the stored failure.
        try {
            co_await pause(0.02);
        } catch (...) {}
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tessal::views::controls::mimicstrip
