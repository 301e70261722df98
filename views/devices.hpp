#pragma once
// The devices screen, "/devices": the registered devices, a rescan through discovery, register,
// rename, activate, remove, a printer test page and a drawer pulse.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Navigation;
}

namespace tessal::views::devices {

using controllers::app::Navigation;
using models::users::DazoUser;

ui::ViewPtr build(Navigation& app);

}  // namespace tessal::views::devices
