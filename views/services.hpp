#pragma once
// The services screen, "/services": the local services by type and subtype, their settings,
// device binding, start and stop and the device test.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppController;
}

namespace tessal::views::services_screen {

using controllers::app::AppController;
using models::users::DazoUser;

ui::ViewPtr build(AppController& app);

}  // namespace tessal::views::services_screen
