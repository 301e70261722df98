#pragma once
// The add-account view, "/user-add": the connection form under a title.
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AccountsHost;
}

namespace tessal::views::controls::account::accountnew {

ui::ViewPtr build(controllers::app::AccountsHost& app);

}  // namespace tessal::views::controls::account::accountnew
