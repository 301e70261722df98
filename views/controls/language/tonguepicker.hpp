#pragma once
// The interface-language button: active languages that have a catalogue,
// the current one checked; a pick switches the interface at once.
#include <optional>
#include <string>

#include "models/languages.hpp"
#include "models/settings.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Navigation;
}

namespace tessal::views::controls::language::tonguepicker {

// Also binds its refill as the controller's tonguepicker rebuild hook.
ui::PopupMenuButtonPtr build_tonguepicker(controllers::app::Navigation& app);

// The language to start in: the code of the language the stored choice
// ("default_lang") names while it is active; none without one, and the
// translation layer then goes by the environment.
std::optional<std::string> start_lang(models::languages::LanguageStore& store,
                                      models::settings::SettingsStore& settings);

}  // namespace tessal::views::controls::language::tonguepicker
