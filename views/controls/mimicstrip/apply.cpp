// Emulator toolbar: one apply pass and the window services it uses.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Brings labels, viewport, window and controls in line with the current mode and device. A pass
// first settles whether the window may change, then sets labels and viewport at once and leaves
// the window to a task, since that work has to wait between steps. Each task gets a generation
// from next_resize_gen, which also cancels the task before it. Mode controls and push_ui come
// last, so one push carries what the pass set.
void EmulatorToolbar::apply(ApplyOptions o, const char* file, int line) {
    // An explicit option wins; otherwise the one-shot flag decides, and it is cleared either way.
    // A refresh callback that calls apply without the option therefore leaves the window alone.
    bool resize_window = o.resize_window ? *o.resize_window : !suppress_window_resize;
    suppress_window_resize = false;
    log().info("apply center=%s resize_window=%s by %s:%s %s", o.center, resize_window, base_name(file),
               static_cast<long long>(line), viewport_summary());
    // Until the Linux host is ready only the window change is put off: labels and viewport are
    // still set, and mark_linux_host_ready runs apply again.
    if (linux_ && !linux_host_ready_) {
        linux_host_apply_pending = true;
        resize_window = false;
    }
    if (desktop_mode_) {
        size_label->set_value(_("Desktop"));
        device_text->set_value(_("Desktop"));
        sync_viewport({.fill = true});
        sync_size_targets(true);
        if (resize_window) {
            // Once the window is marked ready, repeated passes start no task and so do not dim and
            // maximize it again.
            if (desktop_window_ready) {
            } else if (page.window().maximized().value_or(false)) {
                desktop_window_ready = true;
            } else {
                log().info("桌面模式将 maximize（换路由不应再触发） %s", viewport_summary());
                int gen = next_resize_gen();
                track_resize(page.run_task([this, gen]() { return desktop_apply_window(gen); }));
            }
        } else {
            log().debug("桌面 apply 跳过改窗 %s", viewport_summary());
        }
    } else {
        desktop_window_ready = false;
        desktop_user_restored = false;
        auto [cw, ch] = content_size();
        size_label->set_value(size_text(cw, ch));
        device_text->set_value(current().name);
        const double total_h = ch + TOOLBAR_HEIGHT;
        if (linux_) {
            sync_viewport({.fill = false, .width = cw, .height = ch});
            sync_size_targets(false);
            if (resize_window) {
                int gen = next_resize_gen();
                double w = cw;
                track_resize(
                    page.run_task([this, w, total_h, gen]() { return linux_apply_window_size(w, total_h, gen); }));
            }
        } else {
            sync_viewport({.fill = true});
            if (resize_window) {
                int gen = next_resize_gen();
                double w = cw;
                bool center = o.center;
                track_resize(page.run_task(
                    [this, w, total_h, gen, center]() { return windows_apply_window_size(w, total_h, gen, center); }));
            }
        }
        if (!resize_window) log().debug("移动 apply 跳过改窗 %s", viewport_summary());
    }
    sync_mode_controls();
    push_ui();
}

// ---------------------------------------------------------------------------
// Window services

void EmulatorToolbar::window_shown_again() {
    // With the flag left set, apply would take the desktop window as done without looking at its
    // maximized state.
    desktop_window_ready = false;
    apply({.center = false});
}

void EmulatorToolbar::restore_opacity() {
    page.window().set_opacity(1.0);
    push_window();
}

void EmulatorToolbar::unlock_window_size() {
    // Limits left from a pinned device size would otherwise hold back the next size.
    page.window().set_min_width(0).set_min_height(0).set_max_width(10000).set_max_height(10000);
}

asio::awaitable<void> EmulatorToolbar::set_window_opacity(double value) {
    page.window().set_opacity(value);
    push_window();
    co_await pause(0.02);
}

}  // namespace tessal::views::controls::mimicstrip
