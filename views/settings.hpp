#pragma once
// The settings screen, "/settings": appearance, language and the loopback bridge port.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Navigation;
}

namespace tessal::views::settings {

using controllers::app::Navigation;
using models::users::DazoUser;

ui::ViewPtr build(Navigation& app);

// The section a settings screen shows now ("" for any other view): a
// rebuild (a language switch) opens it again there.
std::string section_of(const ui::ControlPtr& view);

// The screen opened on one section ("appearance", "languages", "logs",
// "bridge", "about").
ui::ViewPtr build_at(Navigation& app, const std::string& section);

}  // namespace tessal::views::settings
