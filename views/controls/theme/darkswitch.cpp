#include "views/controls/theme/darkswitch.hpp"

#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::theme::darkswitch {

namespace {
const char* icon_for(const std::string& mode) {
    return mode == ui::theme_mode::DARK ? ui::Icons::WB_SUNNY_OUTLINED : ui::Icons::DARK_MODE_OUTLINED;
}
std::string tooltip_for(const std::string& mode) {
    return mode == ui::theme_mode::DARK ? _("Switch to light mode") : _("Switch to dark mode");
}
}  // namespace

ui::IconButtonPtr build_darkswitch(ui::Page& page, models::settings::SettingsStore* settings) {
    std::string mode = page.theme_mode();
    auto btn = ui::IconButton::make({.icon = icon_for(mode), .tooltip = tooltip_for(mode)});
    ui::Ref<ui::IconButton> ref = btn;
    ui::Page* p = &page;
    btn->set_on_click([p, settings, ref](ui::Event&) {
        std::string next = p->theme_mode() == ui::theme_mode::LIGHT ? ui::theme_mode::DARK : ui::theme_mode::LIGHT;
        p->set_theme_mode(next);
        if (auto b = ref.current()) {
            b->set_icon(icon_for(next));
            b->set_tooltip(tooltip_for(next));
        }
        if (settings) settings->set_param("theme_mode", next == ui::theme_mode::DARK ? "dark" : "light");
        p->update();
    });
    return btn;
}

}  // namespace tessal::views::controls::theme::darkswitch
