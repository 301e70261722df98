#pragma once
// The theme colour menu: the seeds with a swatch each, the current one checked;
// a pick re-themes the page and keeps "theme_seed" and "theme_mode".
#include <functional>

#include "models/settings.hpp"
#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::views::controls::theme::huepicker {

struct BuildHuepickerOptions {
    std::function<void()> on_applied{};
};
ui::PopupMenuButtonPtr build_huepicker(ui::Page& page, models::settings::SettingsStore* settings = nullptr,
                                       BuildHuepickerOptions options = {});

}  // namespace tessal::views::controls::theme::huepicker
