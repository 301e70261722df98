#pragma once
// The primary navigation chrome around the screens of the four places: the
// side rail with a header on desktop, the bottom bar on narrow windows.
#include <optional>

#include "ui/controls.hpp"
#include "views/controls/navigation/crownrail.hpp"

namespace tessal::controllers::app {
class AppState;
class Navigation;
}  // namespace tessal::controllers::app

namespace tessal::views::controls::navigation {

using crownrail::PrimaryPlace;
inline constexpr PrimaryPlace NAV_HOME = 0;
inline constexpr PrimaryPlace NAV_SERVICES = 1;
inline constexpr PrimaryPlace NAV_DEVICES = 2;
inline constexpr PrimaryPlace NAV_SETTINGS = 3;

// Below this window width the chrome takes its mobile form.
inline constexpr double DESKTOP_NAV_MIN_WIDTH = 768;

// Whether the desktop form of the chrome is in use.
bool is_desktop_nav(controllers::app::AppState& app);

struct AttachPrimaryNavOptions {
    // None: no place is current (the rail selects nothing, the bar Home, the
    // header shows the station's name).
    std::optional<PrimaryPlace> selected_index = NAV_HOME;
    ui::ControlPtr body{};
    // The header's subtitle when the view is a screen within its place (the
    // place's own subtitle otherwise), so the header says where the user is.
    std::optional<std::string> subtitle = std::nullopt;
};
// Puts the chrome and the body into the view and returns the view.
ui::ViewPtr attach_primary_nav(controllers::app::Navigation& app, ui::ViewPtr view,
                               AttachPrimaryNavOptions options = {});

}  // namespace tessal::views::controls::navigation
