/*
 * Forwards the caller's callback and footer, by move, to the login view's form builder, so both
 * views share one form.
 */
#include "views/controls/account/form.hpp"

#include "views/login/form.hpp"

namespace tessal::views::controls::account::form {

ui::ControlPtr build_connect_form(controllers::app::AppState& app, BuildConnectFormOptions options) {
    return login::form::LoginScreen::make_form(
        app, {.on_success = std::move(options.on_success), .footer = std::move(options.footer)});
}

}  // namespace tessal::views::controls::account::form
