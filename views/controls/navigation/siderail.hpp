#pragma once
// The desktop side rail: Home, Services and Devices at the top, a Settings
// tile pinned to the bottom. It only shows the current place and reports clicks.
#include <optional>

#include "ui/controls.hpp"

namespace tessal::views::controls::navigation::siderail {

struct BuildSiderailOptions {
    // A primary place, or none when no place is current; fractions are dropped.
    std::optional<double> selected_index = 0;
    ui::Handler on_change{};    // the rail's change event (index 0…2)
    ui::Handler on_settings{};  // the Settings tile's click
    bool extended = false;
};
ui::NavigationRailPtr build_siderail(BuildSiderailOptions options = {});

namespace detail {
inline constexpr int NAV_DEVICES = 2;
inline constexpr int NAV_SETTINGS = 3;
}  // namespace detail

}  // namespace tessal::views::controls::navigation::siderail
