/*
 * Lays out settings rows and the card that frames them. A row is built from a title and a
 * description plus the caller's control, and finished rows are then handed to the card, which
 * stacks them in the given order.
 */
#include "views/settings/sections.hpp"

namespace tessal::views::settings::sections {

ui::ControlPtr section(const std::string& title, const std::string& description, ui::ControlPtr control,
                       SectionOptions options) {
    // In the trailing layout, expand lets the texts take the width the control leaves over, which
    // keeps the control at the right end.
    auto texts = ui::Column::make({
        .spacing = 4,
        .tight = true,
        .controls = {ui::Text::make({.value = title, .size = 16, .weight = ui::FontWeight::W_500}),
                     ui::Text::make({.value = description, .size = 13, .color = ui::Colors::ON_SURFACE_VARIANT})},
        .expand = true,
    });
    if (!options.trailing) {
        // Stretched, so that a control below its texts takes the row's width.
        return ui::Column::make({.spacing = 12,
                                 .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                 .tight = true,
                                 .controls = {texts, std::move(control)}});
    }
    return ui::Row::make({.alignment = ui::MainAxisAlignment::SPACE_BETWEEN,
                          .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                          .controls = {texts, std::move(control)}});
}

ui::ContainerPtr card(const std::vector<ui::ControlPtr>& sections) {
    std::vector<ui::ControlPtr> body;
    for (const auto& s : sections) {
        // A divider goes in only once something precedes it, so three sections give five children
        // and neither edge has a line. An empty list gives an empty card.
        if (!body.empty()) body.push_back(ui::Divider::make({.color = ui::Colors::OUTLINE_VARIANT, .height = 1}));
        body.push_back(s);
    }
    return ui::Container::make({
        .bgcolor = ui::Colors::SURFACE,
        .border = ui::border::all(1, ui::Colors::OUTLINE_VARIANT),
        .border_radius = ui::border_radius::all(8),
        .padding = ui::padding::all(20),
        .content = ui::Column::make(
            {.spacing = 20, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .tight = true, .controls = body}),
    });
}

}  // namespace tessal::views::settings::sections
