#pragma once
// The about entry of every header bar: the station's name, its version and the
// engine version of the web view.
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppController;
}

namespace tessal::views::controls::about {

// app may be null.
ui::ControlPtr build_about_button(controllers::app::AppController* app);

}  // namespace tessal::views::controls::about
