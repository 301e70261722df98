#pragma once
// The light and dark mode button; with a settings store it keeps "theme_mode".
#include "models/settings.hpp"
#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::views::controls::theme::darkswitch {

ui::IconButtonPtr build_darkswitch(ui::Page& page, models::settings::SettingsStore* settings = nullptr);

}  // namespace tessal::views::controls::theme::darkswitch
