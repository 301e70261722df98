#pragma once
// The account connection form: the login view's form pane (server, database,
// credentials, "Log in"), for the add-account view.
#include <functional>
#include <vector>

#include "ui/control.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::controls::account::form {

struct BuildConnectFormOptions {
    // Called without arguments once the account is stored and active.
    std::function<void()> on_success{};
    // Shown at the end of the form; may be empty.
    std::vector<ui::ControlPtr> footer{};
};

ui::ControlPtr build_connect_form(controllers::app::AppState& app, BuildConnectFormOptions options);

}  // namespace tessal::views::controls::account::form
