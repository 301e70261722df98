#pragma once
// The end of the login form: "Switch user" while accounts are stored.
#include <vector>

#include "ui/control.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::login::footer {

// Empty when no account is stored, else the one "Switch user" button.
std::vector<ui::ControlPtr> build_footer(controllers::app::AccountsHost& app);

}  // namespace tessal::views::login::footer
