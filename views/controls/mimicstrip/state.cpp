// Emulator toolbar: the toolbar's state and the queries on it.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Holds the toolbar's state and the small transitions on which the resize passes rely. The
// generation counter tells a running pass that a newer one has replaced it, and the overlay depth
// lets overlapping passes share one begin and one end callback. Off Linux the host counts as ready
// from the start; on Linux the window change waits for mark_linux_host_ready. The desktop flags
// separate a restore by the user from one caused by a pass, and keep_desktop_maximized obeys the
// result.
EmulatorToolbar::EmulatorToolbar(ui::Page& page_, models::settings::SettingsStore& settings_,
                                 Callback on_viewport_change, Callback on_linux_resize_begin,
                                 Callback on_linux_resize_end)
    : page(page_),
      settings(settings_),
      on_viewport_change_cb(std::move(on_viewport_change)),
      on_linux_resize_begin_cb(std::move(on_linux_resize_begin)),
      on_linux_resize_end_cb(std::move(on_linux_resize_end)),
      size_label(ui::Text::make({.value = "", .size = 13})),
      device_text(ui::Text::make({.value = "", .size = 13})),
      linux_(page_.platform() == ui::PagePlatform::LINUX),
      use_inner_viewport(linux_),
      linux_host_ready_(!linux_) {}

EmulatorToolbar::~EmulatorToolbar() {
    // Tasks started by apply capture this, so an unfinished one is cancelled before the members
    // go.
    if (resize_future && !resize_future->done()) resize_future->cancel();
}

// An index outside the presets throws std::out_of_range here.
DevicePreset EmulatorToolbar::current() const { return device_presets().at(static_cast<std::size_t>(index)); }

std::string EmulatorToolbar::viewport_summary() const {
    auto& win = page.window();
    std::string s =
        core::text::fmt("desktop_mode=%s page=%sx%s win=%sx%s maximized=%s", desktop_mode_, page_num(page, "width"),
                        page_num(page, "height"), win.width(), win.height(), win.maximized().value_or(false));
    if (desktop_mode_) return s + " content=Desktop";
    auto [w, h] = content_size();
    return s + core::text::fmt(" content=%sx%s preset=%s landscape=%s", w, h, current().name, landscape);
}

int EmulatorToolbar::next_resize_gen() {
    // The number goes up before the cancel, so a pass that still reaches its next check finds
    // itself stale: holding 3 when the counter says 4, it stops.
    ++linux_resize_gen;
    if (resize_future && !resize_future->done()) resize_future->cancel();
    return linux_resize_gen;
}

void EmulatorToolbar::linux_overlay_push() {
    ++linux_overlay_depth;
    // Only the step from 0 to 1 reports a begin. A second pass raises the depth to 2 in silence,
    // and the end callback waits until both have popped.
    if (linux_overlay_depth == 1 && on_linux_resize_begin_cb) {
        try {
            on_linux_resize_begin_cb();
        } catch (...) {
            // The pass that pushed never pops after a failed push: give the
            // level back, or the overlay would never be hidden again.
            --linux_overlay_depth;
            throw;
        }
    }
}

void EmulatorToolbar::linux_overlay_pop() {
    if (linux_overlay_depth <= 0) return;
    --linux_overlay_depth;
    if (linux_overlay_depth == 0 && on_linux_resize_end_cb) on_linux_resize_end_cb();
}

void EmulatorToolbar::mark_linux_host_ready() {
    // Set before apply, which would otherwise put the window change off again.
    linux_host_ready_ = true;
    if (linux_host_apply_pending) {
        linux_host_apply_pending = false;
        apply({.center = false});
    }
}

void EmulatorToolbar::note_desktop_user_maximized() {
    if (!desktop_mode_) return;
    desktop_user_restored = false;
    desktop_window_ready = true;
}

void EmulatorToolbar::note_desktop_user_restored() {
    if (!desktop_mode_) return;
    // Such an event is not taken as the user's: a pass is running, the window is not yet marked
    // ready, or the grace period after the last pass has not run out.
    if (desktop_applying || !desktop_window_ready || detail::monotonic_now() < desktop_ignore_unmax_until) {
        log().info("忽略程序改窗期间的还原事件 %s", viewport_summary());
        return;
    }
    desktop_user_restored = true;
    log().info("用户还原桌面窗 %s", viewport_summary());
}

void EmulatorToolbar::keep_desktop_maximized(const std::string& reason) {
    if (!desktop_mode_ || !desktop_window_ready) return;
    // A restore by the user wins until the flag is cleared, as note_desktop_user_maximized and a
    // mobile apply do.
    if (desktop_user_restored) {
        log().info("跳过恢复最大化（用户已还原） reason=%s %s", reason, viewport_summary());
        return;
    }
    auto& win = page.window();
    if (win.maximized().value_or(false)) return;
    log().info("恢复桌面最大化 reason=%s 前 %s", reason, viewport_summary());
    win.set_maximizable(true).set_resizable(true).set_maximized(true);
    push_window();
    log().info("恢复桌面最大化 reason=%s 后 %s", reason, viewport_summary());
}

}  // namespace tessal::views::controls::mimicstrip
