// Emulator toolbar: Linux: request, poll, nudge, lock, or keep the letterbox.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Sizes the window for a device on Linux, where a request may be ignored or take effect late. The
// outer method keeps the overlay level raised while the body runs and lowers it before rethrowing
// a failure. The body requests a size, polls the page width for the effect, nudges the window and
// tries again, up to six times. Success pins the window with equal limits; otherwise the viewport
// alone keeps the device size. A newer generation stops the body at its next check, without a
// refresh.
asio::awaitable<void> EmulatorToolbar::linux_apply_window_size(double content_w, double content_h, int gen) {
    linux_overlay_push();
    std::exception_ptr failure;
    try {
        co_await linux_apply_window_size_body(content_w, content_h, gen);
    } catch (...) {
        failure = std::current_exception();
    }
    linux_overlay_pop();
    if (failure) std::rethrow_exception(failure);
}

std::pair<double, double> EmulatorToolbar::linux_set_window_size(double content_w, double content_h) {
    auto& win = page.window();
    win.set_maximized(false).set_resizable(true).set_maximizable(false);
    auto pw = page_num(page, "width"), ph = page_num(page, "height");
    const double cur_w = pw.value_or(content_w), cur_h = ph.value_or(content_h);
    auto [chrome_w, chrome_h] = measure_chrome(win.width(), win.height(), pw, ph);
    const double tw = content_w + chrome_w, th = content_h + chrome_h;
    // The limits have to admit both the current and the wanted size, or they could block the
    // change. Going from a width of 1200 to 400 gives a minimum of 400 and a maximum of 1200.
    win.set_min_width(std::min(tw, cur_w))
        .set_max_width(std::max(tw, cur_w))
        .set_min_height(std::min(th, cur_h))
        .set_max_height(std::max(th, cur_h));
    win.set_width(tw).set_height(th);
    log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s chrome=%sx%s page=%sx%s", current().name,
               static_cast<long long>(content_w), static_cast<long long>(content_h - TOOLBAR_HEIGHT),
               static_cast<long long>(tw), static_cast<long long>(th), static_cast<long long>(chrome_w),
               static_cast<long long>(chrome_h), pw, ph);
    push_window();
    return {tw, th};
}

asio::awaitable<void> EmulatorToolbar::linux_apply_window_size_body(double content_w, double content_h, int gen) {
    auto& win = page.window();
    auto full_stale = [&] { return gen != linux_resize_gen || desktop_mode_; };
    auto gen_stale = [&] { return gen != linux_resize_gen; };
    co_await win.settle_until_ready_to_show();
    co_await pause(0.35);
    if (full_stale()) co_return;
    bool ok = false;
    std::pair<double, double> target{content_w, content_h};
    // A page counts as resized up to 1.35 times the content width: for 400 the bound is 540, so
    // 520 passes and 600 does not.
    const double slack = 1.35 * content_w;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (full_stale()) co_return;
        auto pw = page_num(page, "width"), ph = page_num(page, "height");
        auto ww = win.width(), wh = win.height();
        // Align the window with the client area first when they disagree;
        // only with a complete reading, or the height would be set to nothing.
        if (pw && ph && ww && *ww <= slack && *pw > slack) {
            log().info("Linux win/page 不同步 win=%sx%s page=%sx%s，先对齐", ww, wh, pw, ph);
            const double h = *ph != 0 ? *ph : content_h;
            win.set_resizable(true).set_maximizable(false);
            win.set_min_width(std::min(content_w, *pw))
                .set_max_width(std::max(content_w, *pw))
                .set_min_height(std::min(content_h, h))
                .set_max_height(std::max(content_h, h));
            win.set_width(*pw).set_height(*ph);
            push_window();
            co_await pause(0.12);
            if (gen_stale()) co_return;
        }
        target = linux_set_window_size(content_w, content_h);
        // Ten polls of 0.12 allow about 1.2 seconds per attempt before time scaling, and the first
        // good reading ends them early.
        for (int poll = 0; poll < 10; ++poll) {
            co_await pause(0.12);
            if (gen_stale()) co_return;
            pw = page_num(page, "width");
            ph = page_num(page, "height");
            ww = win.width();
            wh = win.height();
            // The page width alone decides, because the window may report the requested size while
            // the page has not followed. A missing width counts as not resized.
            ok = pw && *pw <= slack;
            if (ok) break;
        }
        log().info("Linux 改窗校验 attempt=%s page=%sx%s win=%sx%s target=%sx%s ok=%s", attempt + 1, pw, ph, ww, wh,
                   static_cast<long long>(target.first), static_cast<long long>(target.second), ok);
        if (ok) break;
        // Moving 2 off the target makes the next attempt's request a change again: a target width
        // of 400 becomes 402, then goes back to 400.
        win.set_resizable(true).set_width(target.first + 2).set_height(target.second + 2);
        push_window();
        co_await pause(0.1);
    }
    if (gen_stale()) co_return;
    // The content_h passed in by apply includes the toolbar, so the viewport size is taken from
    // content_size instead.
    auto [cw, ch] = content_size();
    if (ok) {
        win.set_width(target.first).set_height(target.second);
        win.set_min_width(target.first).set_max_width(target.first);
        win.set_min_height(target.second).set_max_height(target.second);
        win.set_maximized(false).set_maximizable(false).set_resizable(true);
        push_window();
        co_await pause(0.25);
        if (gen_stale()) co_return;
        auto pw = page_num(page, "width");
        if (pw && *pw > slack) {
            log().warning("Linux 锁定后 page 回弹 page=%s，再压一次 target=%s", pw,
                          static_cast<long long>(target.first));
            // This call widens the limits again to admit the oversized page, so they have to be
            // pinned to the target once more afterwards.
            linux_set_window_size(content_w, content_h);
            win.set_min_width(target.first).set_max_width(target.first);
            win.set_min_height(target.second).set_max_height(target.second);
            push_window();
        }
    } else {
        log().warning("Linux 窗管未接受 window.width（Vexl #1375/#5988）；内容区保持 %sx%s letterbox。", cw, ch);
        win.set_maximizable(false).set_resizable(true);
        push_window();
    }
    sync_viewport({.fill = false, .width = cw, .height = ch});
    sync_size_targets(false);
    push_ui();
    // Both outcomes end here, so a pending page refresh runs even when the window kept its old
    // size.
    fire_viewport_change_if_pending();
}

}  // namespace tessal::views::controls::mimicstrip
