#pragma once
// The account switcher: a menu of the accounts recently opened in the shell,
// and the way to the account list.
#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::controls::account::accountswap {

// The menu button, or null when no account was opened recently.
ui::PopupMenuButtonPtr build_accountswap(controllers::app::AccountsHost& app);

namespace detail {
struct AvatarOptions {
    int radius = 14;
};
ui::CircleAvatarPtr avatar(const models::users::DazoUser& u, AvatarOptions options = {});
}  // namespace detail

}  // namespace tessal::views::controls::account::accountswap
