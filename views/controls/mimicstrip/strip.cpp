// Emulator toolbar: the strip, the wrapped view and the three actions.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Makes the strip from the current mode and returns its outer container. device_text and
// size_label must already exist, as they only get new values here, while device_menu, rotate_btn
// and mode_btn are replaced by new controls on each call. The click and menu handlers capture
// this, so the toolbar has to outlive the controls it hands out.
ui::ControlPtr EmulatorToolbar::build() {
    if (desktop_mode_) {
        device_text->set_value(_("Desktop"));
        size_label->set_value(_("Desktop"));
    } else {
        device_text->set_value(current().name);
        auto [w, h] = content_size();
        size_label->set_value(size_text(w, h));
    }
    device_menu = ui::PopupMenuButton::make(
        {.menu_position = ui::PopupMenuPosition::UNDER,
         .on_open = [this](ui::Event&) { on_device_menu_open(); },
         .on_cancel = [this](ui::Event&) { on_device_menu_close(); },
         .content =
             ui::Row::make({.spacing = 0,
                            .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                            .tight = true,
                            .controls = {device_text, ui::Icon::make({.name = ICON_ARROW_DROP_DOWN, .size = 18})}}),
         .disabled = desktop_mode_,
         .tooltip = _("Select device size")});
    // The button above is made without items, so they are filled in once device_menu points at it.
    refresh_device_menu_items();
    rotate_btn = ui::IconButton::make({.icon = ICON_SCREEN_ROTATION,
                                       .icon_size = 18,
                                       .on_click = [this](ui::Event&) { on_rotate(); },
                                       .disabled = desktop_mode_,
                                       .tooltip = _("Rotate")});
    // Icon and tooltip name the mode a click leads to: in desktop mode the button shows the
    // smartphone.
    mode_btn =
        ui::IconButton::make({.icon = desktop_mode_ ? ICON_SMARTPHONE : ICON_COMPUTER,
                              .icon_size = 18,
                              .on_click = [this](ui::Event&) { on_toggle_viewport(); },
                              .tooltip = desktop_mode_ ? _("Switch to mobile mode") : _("Switch to desktop mode")});
    auto row = ui::Row::make({.spacing = 8,
                              .alignment = ui::MainAxisAlignment::START,
                              .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                              .controls = {ui::Text::make({.value = _("Size:"), .size = 13}), device_menu, size_label,
                                           ui::Container::make({.expand = true}), rotate_btn, mode_btn},
                              .height = TOOLBAR_HEIGHT});
    return ui::Container::make({.bgcolor = ui::Colors::SURFACE_CONTAINER_HIGH,
                                .padding = ui::padding::symmetric(8, 0),
                                .content = row,
                                .height = TOOLBAR_HEIGHT});
}

// Rearranges the given view in place and returns the same object: its app bar and children move
// into one column, which ends up below the strip as the view's only content. A null or non-view
// control throws before anything has changed. Wrapping the same view twice would put the first
// strip inside the content of the second.
ui::ControlPtr EmulatorToolbar::wrap_view(ui::ControlPtr view_ctl) {
    auto view = std::dynamic_pointer_cast<ui::View>(view_ctl);
    if (!view) throw std::invalid_argument("wrap_view: not a view");
    // Read before it is zeroed: the strip must reach the window's edges, while the same padding
    // goes back around the content further down.
    json pad = view->get("padding");
    view->set("padding", 0);
    auto bar = navigation::crownrail::appbar_as_bar(std::dynamic_pointer_cast<ui::AppBar>(view->appbar()));
    view->set_appbar(nullptr);
    std::vector<ui::ControlPtr> body;
    if (bar) body.push_back(bar);
    for (auto& c : view->controls()) body.push_back(c);
    // Only null and the number 0 count as no padding; an object counts as padding even if its
    // sides are all 0.
    const bool has_pad = !pad.is_null() && !(pad.is_number() && pad.get<double>() == 0);
    ui::ControlPtr content;
    if (use_inner_viewport) {
        auto [w, h] = content_size();
        const bool d = desktop_mode_;
        host_view = view;
        // Saved before the background is overwritten on the next line, because sync_viewport later
        // takes the page colour from page_bg. Read afterwards, it would be the colour of the
        // surroundings.
        page_bg = view->bgcolor();
        view->set_bgcolor(std::string(ui::Colors::SURFACE_CONTAINER_HIGHEST));
        const std::string page_colour = page_bg.value_or(ui::Colors::SURFACE);
        ui::ControlPtr inner = ui::Column::make(
            {.spacing = 0, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .controls = body, .expand = true});
        if (has_pad) {
            auto padded = ui::Container::make({.content = inner});
            padded->set("padding", pad);
            // The padded container gets the same fixed w by h as the viewport around it. In
            // desktop mode both expand instead and have no size of their own.
            if (!d) {
                padded->set_width(w);
                padded->set_height(h);
            }
            padded->set("expand", d);
            inner = padded;
        }
        viewport = ui::Container::make({.bgcolor = page_colour, .content = inner});
        if (d) {
            viewport->set("expand", true);
            viewport->set("clip_behavior", ui::ClipBehavior::NONE);
        } else {
            viewport->set_width(w);
            viewport->set_height(h);
            viewport->set("expand", false);
            viewport->set("border", ui::border::all(2, ui::Colors::OUTLINE));
            viewport->set("clip_behavior", ui::ClipBehavior::HARD_EDGE);
        }
        // Takes all the room below the strip, so a viewport smaller than the window has something
        // to be centred in.
        stage = ui::Container::make({.content = viewport, .expand = true});
        if (d) {
            stage->set_bgcolor(page_colour);
        } else {
            stage->set_bgcolor(std::string(ui::Colors::SURFACE_CONTAINER_HIGHEST));
            stage->set("alignment", ui::alignment::CENTER);
        }
        content = stage;
    } else {
        // With viewport null, sync_viewport returns at once and cannot restyle controls left from
        // a view wrapped earlier.
        viewport = nullptr;
        stage = nullptr;
        host_view = nullptr;
        page_bg = std::nullopt;
        content = ui::Column::make(
            {.spacing = 0, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .controls = body, .expand = true});
        if (has_pad) {
            auto padded = ui::Container::make({.content = content, .expand = true});
            padded->set("padding", pad);
            content = padded;
        }
    }
    // Stretched: the strip spans the window, its spacer pushes the buttons right.
    view->set_controls({ui::Column::make({.spacing = 0,
                                          .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                          .controls = {build(), content},
                                          .expand = true})});
    return view;
}

// Does nothing in desktop mode, where no device is shown. A newly chosen device starts unrotated,
// whatever the last one was.
void EmulatorToolbar::select_index(int i) {
    if (desktop_mode_) return;
    index = i;
    landscape = false;
    persist_device();
    // Set before apply, so that fire_viewport_change_if_pending finds it when the sizing is done.
    pending_viewport_refresh = true;
    apply({.center = false});
}

void EmulatorToolbar::on_rotate() {
    if (desktop_mode_) return;
    landscape = !landscape;
    persist_device();
    pending_viewport_refresh = true;
    apply({.center = false});
}

// Flips the mode, stores it and then applies it. Unlike a device choice or a rotation, which leave
// the window where it is, this asks for centring.
void EmulatorToolbar::on_toggle_viewport() {
    const bool before = desktop_mode_;
    desktop_mode_ = !before;
    desktop_window_ready = false;
    if (desktop_mode_) desktop_user_restored = false;
    persist_viewport();
    // The orientation comes back from the settings on the return to device mode: a stored 1 gives
    // landscape, a missing value reads as 0 and gives false.
    if (!desktop_mode_) landscape = settings.get_int(KEY_ORIENTATION, 0) == 1;
    log().info("视口模式切换 desktop %s → %s %s", before, desktop_mode_, viewport_summary());
    pending_viewport_refresh = true;
    apply({.center = true});
}

}  // namespace tessal::views::controls::mimicstrip
