/*
 * Splits one current place between two controls: a rail that knows indices 0 to 2 and a separate
 * tile that stands for index 3. The index is first truncated, then used to mark either a rail
 * destination or the tile, or neither. Clicks leave by two handlers, on_change for the rail and
 * on_settings for the tile. The tile's highlight is fixed at build time.
 */
#include "views/controls/navigation/siderail.hpp"

#include <cmath>

#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::navigation::siderail {

using detail::NAV_DEVICES;
using detail::NAV_SETTINGS;

ui::NavigationRailPtr build_siderail(BuildSiderailOptions options) {
    std::optional<int> index;
    if (options.selected_index) index = static_cast<int>(std::trunc(*options.selected_index));
    bool settings_current = index && *index == NAV_SETTINGS;
    ui::json rail_selected = nullptr;
    // Settings and higher indices become null, which leaves the rail with no selected destination:
    // 1.7 selects 1, while 3 gives null here and marks the tile instead.
    if (index && !settings_current && *index <= NAV_DEVICES) rail_selected = *index;

    auto tile = ui::Container::make({
        .border_radius = ui::border_radius::all(16),
        .padding = ui::padding::symmetric(0, 8),
        .margin = ui::padding::only(8, 0, 8, 12),
        .ink = true,
        .on_click = options.on_settings,
        .content = ui::Column::make(
            {.spacing = 4,
             .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
             .tight = true,
             .controls = {ui::Icon::make({.name = settings_current ? ui::Icons::SETTINGS : ui::Icons::SETTINGS_OUTLINED,
                                          .size = 24}),
                          ui::Text::make({.value = _("Settings"), .size = 12})}}),
        .tooltip = _("Settings"),
    });
    // The tile is not a rail destination, so the rail's indicator can't mark it; it gets its own
    // fill to go with the filled icon above.
    if (settings_current) tile->set_bgcolor(ui::Colors::SECONDARY_CONTAINER);

    auto dest = [](const std::string& label, const char* icon, const char* selected) {
        return ui::NavigationRailDestination::make({.label = label, .icon = icon, .selected_icon = selected});
    };
    return ui::NavigationRail::make({
        .selected_index = rail_selected,
        .extended = options.extended,
        .label_type = ui::NavigationRailLabelType::ALL,
        .min_width = 72,
        .min_extended_width = 200,
        .group_alignment = -0.9,
        .use_indicator = true,
        .pin_trailing_to_bottom = true,
        .on_change = options.on_change,
        .destinations = {dest(_("Home"), ui::Icons::HOME_OUTLINED, ui::Icons::HOME),
                         dest(_("Services"), ui::Icons::MISCELLANEOUS_SERVICES_OUTLINED,
                              ui::Icons::MISCELLANEOUS_SERVICES),
                         dest(_("Devices"), ui::Icons::DEVICES_OTHER_OUTLINED, ui::Icons::DEVICES)},
        .trailing = tile,
    });
}

}  // namespace tessal::views::controls::navigation::siderail
