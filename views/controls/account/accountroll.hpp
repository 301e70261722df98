#pragma once
// The account list, "/user-list": one card per stored account, open, remove
// (after a confirmation) and the way to the add-account view.
#include <functional>

#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::controls::account::accountroll {

using controllers::app::AccountsHost;
using models::users::DazoUser;

ui::ViewPtr build(AccountsHost& app);

// Opens an account as every way into it does (this list, the switcher, the
// home screen): it becomes the active one, then its shell opens when it holds
// a session, else "Session expired" asks for its password.
void open_account(AccountsHost& app, const DazoUser& account);

struct AvatarOptions {
    int radius = 20;
};
// The picture, else the upper-cased first letter of the name or username ("?").
ui::CircleAvatarPtr avatar(const DazoUser& u, AvatarOptions options = {});

}  // namespace tessal::views::controls::account::accountroll
