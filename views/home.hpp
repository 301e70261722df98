#pragma once
// The home screen, "/home": the stored accounts as the way into the point of sale, and the
// state of the local services with a way to fix each.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppController;
}

namespace tessal::views::home {

using controllers::app::AppController;
using models::users::DazoUser;

ui::ViewPtr build(AppController& app);

}  // namespace tessal::views::home
