#pragma once
// The generic web view with the account's session: drawn by the client as
// its plain "WebView", with the session cookie's value and address added.
#include "ui/controls.hpp"

namespace tessal::views::shell::erpview {

#define TESSAL_SHELL_DAZO_WEB_VIEW(F) \
    F(P, std::string, session_id)     \
    F(P, std::string, cookie_url)
TESSAL_UI_SUBCONTROL(DazoWebView, "WebView", ::tessal::ui::WebView, TESSAL_UI_WEB_VIEW, TESSAL_SHELL_DAZO_WEB_VIEW)

}  // namespace tessal::views::shell::erpview
