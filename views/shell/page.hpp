#pragma once
// The "/shell" view: the Dazo web client of one account in the platform's web
// view with its session, the address bar and its tools, the offline, failure
// and unsupported panels, and the station's end of the web bridge (inbound
// calls, the method table, replies).
#include <memory>

#include "models/users.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppController;
}

namespace tessal::views::shell::page {

using controllers::app::AppController;
using models::users::DazoUser;

// Logical pixels.
inline constexpr double ADDRESS_BAR_H = 48;
inline constexpr double DESKTOP_RAIL_W = 73;

// The "/shell" view of the account; with no account, the account list when
// accounts are stored, else the login view. The record is the controller's
// own: the page reads and updates it in place (the OCN token). The page object
// behind the view lives in the body's `data` (see shell_page_of) and in the
// handlers of its controls; the controller keeps the view, the body it gets
// through bind_shell_nav_body and the web view it gets through
// bind_shell_webview.
ui::ViewPtr build(AppController& app, std::shared_ptr<DazoUser> user);

class ShellPage;
// The page object of a shell body (the control handed to bind_shell_nav_body),
// or null for any other control.
std::shared_ptr<ShellPage> shell_page_of(const ui::ControlPtr& body);

}  // namespace tessal::views::shell::page
