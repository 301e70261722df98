/*
 * Supplies the icon, name and tagline of the login page as loose controls, in the order they are
 * stacked; the caller lays them out. The tagline is translated at each call, while the name stays
 * the same in every language.
 */
#include "views/login/header.hpp"

#include "core/translation/lingokit.hpp"
#include "ui/controls.hpp"

namespace tessal::views::login::header {

std::vector<ui::ControlPtr> build_header() {
    return {
        ui::Icon::make({.name = "point_of_sale", .color = ui::Colors::ON_PRIMARY, .size = 72}),
        ui::Text::make({.value = "Tessal",
                        .size = 34,
                        .weight = ui::FontWeight::BOLD,
                        .color = ui::Colors::ON_PRIMARY,
                        .text_align = ui::TextAlign::CENTER}),
        ui::Text::make({.value = _("Sign in to your Dazo server"),
                        .size = 16,
                        .color = ui::Colors::ON_PRIMARY,
                        .text_align = ui::TextAlign::CENTER,
                        .opacity = 0.85}),
    };
}

}  // namespace tessal::views::login::header
