#pragma once
// The about entry of every header bar: the station's name, its version and the
// engine version of the web view.
#include "ui/controls.hpp"
#include "ui/page.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::controls::about {

// app may be null.
ui::ControlPtr build_about_button(controllers::app::AppState* app);
// The dialog the button opens; callable from any thread (the tray's About).
void open_about_dialog(ui::Page& page, controllers::app::AppState* app);

}  // namespace tessal::views::controls::about
