#pragma once
// The two alerts about the web bridge between the ERP page and the station:
// the server lacks the bridge add-on, and the loopback bridge port is taken.
#include <string>

#include "asio/awaitable.hpp"

namespace tessal::controllers::app {
class AppState;
class Navigation;
}  // namespace tessal::controllers::app

namespace tessal::views::settings::dialogs {

// The support contacts of the missing-add-on alert are settings, with these defaults.
inline constexpr const char* SUPPORT_URL_KEY = "vevivi_support_url";
inline constexpr const char* SUPPORT_EMAIL_KEY = "vevivi_support_email";
inline constexpr const char* DEFAULT_SUPPORT_URL = "https://tessal.app/support";
inline constexpr const char* DEFAULT_SUPPORT_EMAIL = "support@tessal.app";

// Shows the "Vevivi module not installed" alert with the support contacts
// (settings "vevivi_support_url" and "vevivi_support_email").
void show_vevivi_module_missing_dialog(controllers::app::AppState& app);
// Shows the "JS bridge port in use" alert for that port.
void show_js_vevivi_port_busy_dialog(controllers::app::Navigation& app, int port);

}  // namespace tessal::views::settings::dialogs
