#pragma once
// The quit confirmation: asks, then closes the customer displays, stops the
// tray, lifts the close prevention and destroys the main window, with progress.
// A failed shut-down leaves the dialog open with "Quit failed" to try again.
#include <functional>
#include <optional>

#include "ui/page.hpp"

namespace tessal::controllers::app {
class WebViewOverlay;
}

namespace tessal::views::controls::exitprompt {

// What the dialog uses of the desktop tray. An empty prepare_quit counts as
// none: then stop runs and the dialog lifts the close prevention itself.
// restart brings the icon back after a failed quit that had stopped it.
struct QuitTray {
    std::function<void()> prepare_quit{};
    std::function<void()> stop{};
    std::function<void()> restart{};
};

struct OpenQuitConfirmDialogOptions {
    std::optional<QuitTray> tray = std::nullopt;
    // Closes the customer displays (on a worker thread); the real one by default.
    std::function<void()> close_displays{};
};
// Shows (and raises) a window hidden in the tray first. app may be null.
void open_quit_confirm_dialog(ui::Page& page, controllers::app::WebViewOverlay* app,
                              OpenQuitConfirmDialogOptions options = {});

}  // namespace tessal::views::controls::exitprompt
