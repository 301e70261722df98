#pragma once
// The mobile bottom bar: the four primary places as equal destinations.
#include <optional>

#include "ui/controls.hpp"

namespace tessal::views::controls::navigation::footrail {

struct BuildFootrailOptions {
    // A primary place; none shows Home. Fractions are dropped.
    std::optional<double> selected_index = 0;
    ui::Handler on_change{};  // the bar's change event (index 0…3)
};
ui::NavigationBarPtr build_footrail(BuildFootrailOptions options = {});

}  // namespace tessal::views::controls::navigation::footrail
