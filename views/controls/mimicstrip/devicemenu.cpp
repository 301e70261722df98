// Emulator toolbar: the device menu.
#include "views/controls/mimicstrip/internal.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;
using namespace internal;

// Builds the device menu and handles picks from it. The items are rebuilt as a whole, and each one
// captures its position in the preset list, which a pick hands to select_index, so menu order and
// device index have to agree. In desktop mode no item is checked. Overlay targets are hidden while
// the menu is open and requested back on closing or picking.
void EmulatorToolbar::refresh_device_menu_items() {
    if (!device_menu) return;
    auto presets = device_presets();
    std::vector<ui::ControlPtr> items;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const auto& p = presets[i];
        items.push_back(ui::PopupMenuItem::make(
            {.text = p.name + "  (" + std::to_string(p.width) + "\u00d7" + std::to_string(p.height) + ")",
             .checked = !desktop_mode_ && static_cast<int>(i) == index,
             .on_click = pick_device(static_cast<int>(i))}));
    }
    device_menu->set_items(std::move(items));
}

std::function<void(ui::Event&)> EmulatorToolbar::pick_device(int i) {
    return [this, i](ui::Event&) {
        // A pick closes the menu without a dismissal: show the overlay here.
        set_overlay_targets_visible(true);
        select_index(i);
    };
}

void EmulatorToolbar::on_device_menu_open() { set_overlay_targets_visible(false); }
void EmulatorToolbar::on_device_menu_close() { set_overlay_targets_visible(true); }

}  // namespace tessal::views::controls::mimicstrip
