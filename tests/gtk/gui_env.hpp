#pragma once
// What every GTK test needs: a display (an Xvfb of its own when none is set),
// a session bus, a scratch home and GTK started once; and a way to run the
// main loop until something happens.
#include <chrono>
#include <functional>
#include <string>

namespace tessal::tests::gtk {

// Sets up the environment once per process; returns the scratch home.
const std::string& gui_env();
// gui_env on an Xvfb of this process even when DISPLAY is set, when GTK has
// not started yet: no other test's window covers ours or takes the clipboard.
const std::string& gui_env_own_display();
// Runs the GTK main loop until done() or the time runs out; returns done().
// A display of known size for pictures that are compared: always an Xvfb of
// this process (1600x1000), whatever DISPLAY says.
const std::string& own_display();
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds d);

}  // namespace tessal::tests::gtk
