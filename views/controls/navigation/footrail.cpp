/*
 * Builds a four-place navigation bar whose destination order defines the indices that go in as the
 * selection and come out in the change event.
 */
#include "views/controls/navigation/footrail.hpp"

#include <cmath>

#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::navigation::footrail {

ui::NavigationBarPtr build_footrail(BuildFootrailOptions options) {
    // Truncation goes toward zero, so 2.9 selects 2 (Devices), and an absent index becomes 0.
    int index = options.selected_index ? static_cast<int>(std::trunc(*options.selected_index)) : 0;
    auto dest = [](const std::string& label, const char* icon, const char* selected) {
        return ui::NavigationBarDestination::make({.label = label, .icon = icon, .selected_icon = selected});
    };
    // Settings at position 3 matches NAV_SETTINGS in the side rail, so a new order here must be
    // made there too.
    return ui::NavigationBar::make({
        .selected_index = index,
        .on_change = options.on_change,
        .destinations = {dest(_("Home"), ui::Icons::HOME_OUTLINED, ui::Icons::HOME),
                         dest(_("Services"), ui::Icons::MISCELLANEOUS_SERVICES_OUTLINED,
                              ui::Icons::MISCELLANEOUS_SERVICES),
                         dest(_("Devices"), ui::Icons::DEVICES_OTHER_OUTLINED, ui::Icons::DEVICES),
                         dest(_("Settings"), ui::Icons::SETTINGS_OUTLINED, ui::Icons::SETTINGS)},
    });
}

}  // namespace tessal::views::controls::navigation::footrail
