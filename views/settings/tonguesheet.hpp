#pragma once
// The languages panel of the settings screen: a searchable, sortable table of
// every stored language with enable, disable and export, the import of a
// language pack, and a tab to drag the active languages into order.
#include <functional>
#include <optional>
#include <string>

#include "models/languages.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Navigation;
}

namespace tessal::views::settings::tonguesheet {

struct BuildTonguesheetOptions {
    // Called after every reload of the list and after a reorder.
    std::function<void()> on_changed = nullptr;
};
ui::TabsPtr build_tonguesheet(controllers::app::Navigation& app, BuildTonguesheetOptions options = {});

namespace detail {
std::string direction_label(const std::optional<std::string>& direction);
bool is_template_lang(const models::languages::Language& lang);
// The languages in the order of a sort column (none: the store's order).
std::vector<models::languages::Language> sort_langs(std::vector<models::languages::Language> langs,
                                                    std::optional<int> column, bool ascending);
}  // namespace detail

}  // namespace tessal::views::settings::tonguesheet
