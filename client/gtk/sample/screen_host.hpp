#pragma once
// A screen of the station drawn by the GTK renderer in a window of its own,
// around the test fake application object (it opens nothing), for looking at
// it and for reference screenshots. A sample program's main is one call:
//
//   int main(int argc, char** argv) {
//       return tessal::client::gtk::sample::run_screen_sample(argc, argv, [](auto& app) {
//           return views::home::build(app);
//       });
//   }
//
// Options: --mode light|dark, --seed KEY, --size WxH (1280x720), --screenshot
// out.png (saved once the window has settled, and no sooner than --settle ms
// after the first frame; then the program ends).
// Other options are left to the caller. The database is a scratch one of the
// program's own.
#include <functional>

#include "ui/control.hpp"

namespace tessal::controllers::app {
class AppController;
}

namespace tessal::client::gtk::sample {

using ScreenBuilder = std::function<ui::ControlPtr(controllers::app::AppController& app)>;

// Returns 0, or 1 when the screenshot could not be saved or the window did not settle.
int run_screen_sample(int argc, char** argv, ScreenBuilder build);

}  // namespace tessal::client::gtk::sample
