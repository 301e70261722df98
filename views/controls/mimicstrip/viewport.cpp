// Emulator toolbar: the inner viewport and its size targets.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Adds the control to the lists at most once each and sizes it right away; null is ignored.
// Options only ever add: registering again without keep_pixels does not take the control off that
// list. The lists share ownership, so a control stays alive until clear_size_targets.
void EmulatorToolbar::register_size_target(const ui::ControlPtr& control, RegisterSizeTargetOptions o) {
    if (!control) return;
    auto add = [&](std::vector<ui::ControlPtr>& list) {
        if (std::find(list.begin(), list.end(), control) == list.end()) list.push_back(control);
    };
    add(size_targets);
    if (o.hide_for_dialog) add(dialog_hide_targets);
    if (o.keep_pixels) add(keep_pixel_size);
    // Comes after the lists are filled, since keep_pixels looks the control up there. Earlier, a
    // control that should keep its size would be expanded in desktop mode.
    apply_size_target(control);
}

// Empties the three lists together; the controls keep the size they were last given.
void EmulatorToolbar::clear_size_targets() {
    size_targets.clear();
    dialog_hide_targets.clear();
    keep_pixel_size.clear();
}

// True on Linux only, so elsewhere a control registered with keep_pixels fills like the others.
bool EmulatorToolbar::keep_pixels(const ui::ControlPtr& control) const {
    return linux_ && std::find(keep_pixel_size.begin(), keep_pixel_size.end(), control) != keep_pixel_size.end();
}

namespace {
void fill_target(const ui::ControlPtr& c) {
    c->set("width", nullptr);
    c->set("height", nullptr);
    c->set("expand", true);
}
void size_target(const ui::ControlPtr& c, std::pair<int, int> wh) {
    c->set("width", wh.first);
    c->set("height", wh.second);
    c->set("expand", false);
}
}  // namespace

void EmulatorToolbar::apply_size_target(const ui::ControlPtr& control) {
    if (desktop_mode_) {
        if (!keep_pixels(control)) fill_target(control);
    } else {
        size_target(control, content_size());
    }
}

// The caller picks the form here, while apply_size_target goes by desktop_mode_. When filling, a
// keep_pixels control is left untouched with its last size.
void EmulatorToolbar::sync_size_targets(bool fill) {
    for (auto& c : size_targets) {
        if (fill) {
            if (!keep_pixels(c)) fill_target(c);
        } else {
            size_target(c, content_size());
        }
    }
}

// Restyles the controls that wrap_view made, without building them again. Filling is not tied to
// desktop mode: windows_apply_window_size also asks for it in device mode, when the window itself
// has the device's size.
void EmulatorToolbar::sync_viewport(SyncViewportOptions o) {
    if (!viewport) return;
    const std::string stage_bg = ui::Colors::SURFACE_CONTAINER_HIGHEST;
    const std::string page_colour = page_bg.value_or(ui::Colors::SURFACE);
    // Resets each property the other branch sets, so no frame, fixed size or centring remains
    // after a switch.
    if (o.fill) {
        viewport->set("width", nullptr);
        viewport->set("height", nullptr);
        viewport->set("expand", true);
        viewport->set("border", nullptr);
        viewport->set("clip_behavior", ui::ClipBehavior::NONE);
        viewport->set_bgcolor(page_colour);
        if (stage) {
            stage->set_bgcolor(page_colour);
            stage->set("alignment", nullptr);
        }
        if (host_view) host_view->set_bgcolor(page_colour);
    } else {
        // A missing width or height becomes null, which clears an earlier value instead of keeping
        // it.
        viewport->set("width", o.width ? json(*o.width) : json());
        viewport->set("height", o.height ? json(*o.height) : json());
        viewport->set("expand", false);
        viewport->set("border", ui::border::all(2, ui::Colors::OUTLINE));
        viewport->set("clip_behavior", ui::ClipBehavior::HARD_EDGE);
        viewport->set_bgcolor(page_colour);
        if (stage) {
            stage->set_bgcolor(stage_bg);
            stage->set("alignment", ui::alignment::CENTER);
        }
        if (host_view) host_view->set_bgcolor(stage_bg);
    }
    log().info("内嵌视口 fill=%s size=%sx%s page=%sx%s targets=%s keep_pixels=%s view_bg=%s", o.fill,
               viewport->get("width"), viewport->get("height"), page_num(page, "width"), page_num(page, "height"),
               static_cast<long long>(size_targets.size()), static_cast<long long>(keep_pixel_size.size()), page_bg);
}

}  // namespace tessal::views::controls::mimicstrip
