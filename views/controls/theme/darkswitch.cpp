/*
 * Builds an icon button that flips a page between light and dark and keeps its sibling buttons on
 * that page in step. A built button goes into a process-wide list beside its page. A click sets
 * the page's mode, gives the listed buttons of that page the new icon and tooltip, saves the
 * choice when there is a store, and updates the page last, after the controls have changed.
 */
#include "views/controls/theme/darkswitch.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::theme::darkswitch {

namespace {
const char* icon_for(const std::string& mode) {
    return mode == ui::theme_mode::DARK ? ui::Icons::WB_SUNNY_OUTLINED : ui::Icons::DARK_MODE_OUTLINED;
}
std::string tooltip_for(const std::string& mode) {
    return mode == ui::theme_mode::DARK ? _("Switch to light mode") : _("Switch to dark mode");
}
// Every switch a page shows (the header's, the Appearance card's) follows
// a flip made on any of them.
std::mutex shown_mutex;
std::vector<std::pair<const ui::Page*, ui::Ref<ui::IconButton>>> shown;

void remember(const ui::Page* page, const ui::IconButtonPtr& btn) {
    std::lock_guard lock(shown_mutex);
    // Empty references are dropped here, the one place where the list shrinks.
    std::erase_if(shown, [](const auto& s) { return !s.second; });
    shown.emplace_back(page, btn);
}

void show_mode(const ui::Page* page, const std::string& mode) {
    std::vector<ui::IconButtonPtr> live;
    {
        std::lock_guard lock(shown_mutex);
        for (const auto& [p, ref] : shown)
            if (p == page)
                if (auto b = ref.current()) live.push_back(std::move(b));
    }
    // The lock is released by now; the strong pointers in live keep the buttons alive without it.
    for (const auto& b : live) {
        b->set_icon(icon_for(mode));
        b->set_tooltip(tooltip_for(mode));
    }
}
}  // namespace

ui::IconButtonPtr build_darkswitch(ui::Page& page, models::settings::SettingsStore* settings) {
    std::string mode = page.theme_mode();
    auto btn = ui::IconButton::make({.icon = icon_for(mode), .tooltip = tooltip_for(mode)});
    remember(&page, btn);
    ui::Page* p = &page;
    btn->set_on_click([p, settings](ui::Event&) {
        std::string next = p->theme_mode() == ui::theme_mode::LIGHT ? ui::theme_mode::DARK : ui::theme_mode::LIGHT;
        p->set_theme_mode(next);
        show_mode(p, next);
        if (settings) settings->set_param("theme_mode", next == ui::theme_mode::DARK ? "dark" : "light");
        p->update();
    });
    return btn;
}

}  // namespace tessal::views::controls::theme::darkswitch
