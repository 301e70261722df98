#pragma once
// "Session expired": asks for an account's password again, signs it in anew,
// stores it as the active account and opens its shell.
#include "models/users.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::controls::account::repassgate {

// Builds and shows the dialog and returns at once. Any thread may call it.
void open_repassgate_dialog(controllers::app::AccountsHost& app, const models::users::DazoUser& user);

}  // namespace tessal::views::controls::account::repassgate
