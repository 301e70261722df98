#pragma once
// The services screen, "/services": the local services by type and subtype, their settings,
// device binding, start and stop and the device test.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Navigation;
}

namespace tessal::views::services_screen {

using controllers::app::Navigation;
using models::users::DazoUser;

ui::ViewPtr build(Navigation& app);

}  // namespace tessal::views::services_screen
