// Emulator toolbar: pushing the window and the strip, persistence, mode controls.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Sends window and control changes to the client and keeps mode, device and orientation in the
// settings. A lost client must not end a resize pass, so runtime errors from a window push and
// failures of the page-wide fallback in push_ui are dropped. apply_initial reads stored values
// into the state and labels without pushing them, and the persist methods write the state back.
// sync_mode_controls sets the controls from the mode and leaves the push to its caller.
void EmulatorToolbar::push_window(const char* file, int line) {
    auto& win = page.window();
    log().info("push_window by %s:%s %s opacity=%s visible=%s", base_name(file), static_cast<long long>(line),
               viewport_summary(), win.opacity(), win.visible());
    try {
        win.update();
    } catch (const std::runtime_error&) {
        // The client is gone or not ready: the next push carries the change.
    }
}

bool EmulatorToolbar::is_on_page(const ui::ControlPtr& control) {
    // A runtime error from the lookup counts as not being on a page, so push_ui leaves that
    // control out.
    try {
        return control && control->page() != nullptr;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void EmulatorToolbar::push_ui() {
    std::vector<ui::ControlPtr> all = {size_label, device_text, device_menu, rotate_btn,
                                       mode_btn,   viewport,    stage,       host_view};
    all.insert(all.end(), size_targets.begin(), size_targets.end());
    std::vector<ui::ControlPtr> on;
    for (auto& c : all)
        if (c && is_on_page(c)) on.push_back(c);
    if (on.empty()) return;
    try {
        // One failing control ends the single updates; the whole page is then updated so that the
        // controls after it are not left out.
        for (auto& c : on) page.update_control(c);
    } catch (...) {
        try {
            page.update();
        } catch (...) {}
    }
}

asio::awaitable<void> EmulatorToolbar::safe_center() {
    std::exception_ptr failed;
    try {
        co_await page.window().center();
    } catch (const asio::system_error& e) {
        // Cancellation has to reach the awaiting task, while other failures to center are dropped.
        // The catch below does not see an exception thrown from this handler.
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {}
}

void EmulatorToolbar::apply_initial() {
    const auto n = static_cast<std::int64_t>(std::size(DEVICES));
    auto idx = settings.get_int(KEY_DEVICE, 0);
    // A stored index outside the table falls back to the first device: with 5 devices, 5 and -1
    // both give 0.
    index = (idx >= 0 && idx < n) ? static_cast<int>(idx) : 0;
    landscape = settings.get_int(KEY_ORIENTATION, 0) == 1;
    desktop_mode_ = settings.get_bool(KEY_DESKTOP, false);
    if (desktop_mode_) {
        size_label->set_value(_("Desktop"));
        device_text->set_value(_("Desktop"));
    } else {
        auto [w, h] = content_size();
        size_label->set_value(size_text(w, h));
        device_text->set_value(current().name);
    }
}

void EmulatorToolbar::persist_device() {
    settings.set_param(KEY_DEVICE, static_cast<std::int64_t>(index));
    // In desktop mode the stored orientation is left as it was.
    if (desktop_mode_) return;
    std::int64_t orient = landscape ? 1 : 0;
    auto old = settings.get_int(KEY_ORIENTATION, 0);
    if (old != orient) log().info("写入 device_screen_orientation %s→%s（仅旋转/选机型）", old, orient);
    settings.set_param(KEY_ORIENTATION, orient);
}

void EmulatorToolbar::persist_viewport() { settings.set_param(KEY_DESKTOP, desktop_mode_); }

void EmulatorToolbar::persist() {
    persist_device();
    persist_viewport();
}

void EmulatorToolbar::sync_mode_controls() {
    const bool d = desktop_mode_;
    if (device_menu) {
        device_menu->set_disabled(d);
        refresh_device_menu_items();
    }
    if (rotate_btn) rotate_btn->set_disabled(d);
    if (mode_btn) {
        mode_btn->set_icon(std::string(d ? ICON_SMARTPHONE : ICON_COMPUTER));
        mode_btn->set_tooltip(d ? _("Switch to mobile mode") : _("Switch to desktop mode"));
    }
}

void EmulatorToolbar::set_overlay_targets_visible(bool visible) {
    if (visible) {
        auto top = page.top_view();
        std::string route = top ? top->get_or<std::string>("route", "") : "";
        // A request to show turns into a request to hide unless /shell is the top view, so closing
        // a menu does not uncover the overlay on another route.
        if (route != "/shell") visible = false;
    }
    bool changed = false;
    // The call stands left of || so that it runs for every target, even after one has changed.
    for (auto& c : dialog_hide_targets) changed = set_linux_webview_overlay(c, visible) || changed;
    if (changed) push_ui();
}

}  // namespace tessal::views::controls::mimicstrip
