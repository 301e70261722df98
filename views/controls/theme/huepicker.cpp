/*
 * Builds a popup menu with one item for each theme seed and applies the seed that is picked. The
 * items share one State, which holds the page, the optional store and the list of items to check.
 * A pick goes through apply(): theme the page, store seed and mode, move the check mark, update
 * the page, then call the host's callback.
 */
#include "views/controls/theme/huepicker.hpp"

#include <map>
#include <memory>

#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::theme::huepicker {

namespace ct = core::theme;

namespace {

// `_` on literals, when shown.
const std::map<std::string, std::string (*)(), std::less<>> SEED_LABELS = {
    {"purple", [] { return _("Purple"); }},
    {"teal", [] { return _("Teal"); }},
    {"light_purple", [] { return _("Light purple"); }},
    {"blue", [] { return _("Blue"); }},
    {"green", [] { return _("Green"); }},
    {"deeporange", [] { return _("Deep orange"); }},
    {"indigo", [] { return _("Indigo"); }},
};

struct State {
    ui::Page* page;
    models::settings::SettingsStore* settings;
    std::function<void()> on_applied;
    std::vector<std::string> seed_keys;
    // Weak, because an item's click handler owns this State; strong pointers here would close a
    // circle and neither would be freed. Index i here belongs to seed_keys[i].
    std::vector<std::weak_ptr<ui::PopupMenuItem>> items;

    std::string current_key() const {
        if (!settings) return ct::DEFAULT_THEME_SEED;
        auto stored = settings->get_param("theme_seed");
        // An absent value is passed on as nullopt, so normalize_theme_seed decides the fallback
        // for it as for a stored key.
        return ct::normalize_theme_seed(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
    }
    void sync_checked(const std::string& key) {
        for (std::size_t i = 0; i < items.size() && i < seed_keys.size(); ++i)
            if (auto it = items[i].lock()) it->set_checked(seed_keys[i] == key);
    }
    void apply(const std::string& key) {
        // The mode comes from the page, so a new colour keeps light or dark as shown; anything but
        // DARK counts as light.
        std::string mode = page->theme_mode() == ui::theme_mode::DARK ? "dark" : "light";
        std::string seed = ct::normalize_theme_seed(key);
        ct::apply_page_theme(*page, {.theme_mode = mode, .theme_seed = seed});
        if (settings) {
            settings->set_param("theme_seed", seed);
            settings->set_param("theme_mode", mode);
        }
        // The normalized seed is used, so the check mark sits on the key that was stored, not on
        // the raw one.
        sync_checked(seed);
        page->update();
        if (on_applied) on_applied();
    }
};

}  // namespace

ui::PopupMenuButtonPtr build_huepicker(ui::Page& page, models::settings::SettingsStore* settings,
                                       BuildHuepickerOptions options) {
    auto st = std::make_shared<State>(State{&page, settings, std::move(options.on_applied), {}, {}});
    std::vector<ui::ControlPtr> items;
    for (auto& [key, color] : ct::THEME_SEEDS) {
        st->seed_keys.push_back(key);
        auto label = SEED_LABELS.find(key);
        // A seed with no entry in SEED_LABELS shows its raw key.
        std::string text = label != SEED_LABELS.end() ? label->second() : key;
        auto swatch = ui::Container::make({.bgcolor = color,
                                           .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
                                           .border_radius = ui::border_radius::all(9),
                                           .width = 18,
                                           .height = 18});
        auto item = ui::PopupMenuItem::make({
            .checked = key == st->current_key(),
            .on_click = [st, seed_key = key](ui::Event&) { st->apply(seed_key); },
            .content =
                ui::Row::make({.spacing = 10, .tight = true, .controls = {swatch, ui::Text::make({.value = text})}}),
        });
        st->items.push_back(item);
        items.push_back(item);
    }
    return ui::PopupMenuButton::make({.icon = ui::Icons::COLOR_LENS_OUTLINED,
                                      .icon_color = ui::Colors::PRIMARY,
                                      .menu_position = ui::PopupMenuPosition::UNDER,
                                      .items = items,
                                      .tooltip = _("Theme color")});
}

}  // namespace tessal::views::controls::theme::huepicker
