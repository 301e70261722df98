#pragma once
// The home screen, "/home": the stored accounts as the way into the point of sale, and the
// state of the local services with a way to fix each.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::home {

using controllers::app::AccountsHost;
using models::users::DazoUser;

ui::ViewPtr build(AccountsHost& app);

}  // namespace tessal::views::home
