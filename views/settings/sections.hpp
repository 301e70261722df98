#pragma once
// One look for every settings panel: a titled row that explains a setting
// beside or above its control, and a bordered card of such rows.
#include <string>
#include <vector>

#include "ui/controls.hpp"

namespace tessal::views::settings::sections {

struct SectionOptions {
    // The control at the right end of the row instead of below the texts.
    bool trailing = false;
};
// The control is placed as it is (not copied): callers keep their reference.
ui::ControlPtr section(const std::string& title, const std::string& description, ui::ControlPtr control,
                       SectionOptions options = {});
// The rows in order with a thin divider between neighbours.
ui::ContainerPtr card(const std::vector<ui::ControlPtr>& sections);

}  // namespace tessal::views::settings::sections
