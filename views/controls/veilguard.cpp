/*
 * Builds a container that expands over the page and centres a logo, a progress bar and at most one
 * more control under them. That last control is the status text if there is one, else the accounts
 * button if it is allowed and has a handler. The container is returned to the caller, who decides
 * when it shows; visible sets only the starting state.
 */
#include "views/controls/veilguard.hpp"

#include "core/text.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::veilguard {

using core::text::trim;

ui::ContainerPtr build_veilguard(BuildVeilguardOptions options) {
    std::vector<ui::ControlPtr> content = {
        ui::Image::make({.src = detail::LOGO_SRC, .fit = ui::ImageFit::CONTAIN, .width = 180}),
        ui::ProgressBar::make({.color = ui::Colors::ON_PRIMARY,
                               .bgcolor = detail::TRACK,
                               .bar_height = 3,
                               .border_radius = ui::border_radius::all(1),
                               .width = 220}),
    };
    // Blanks count as no text: a status of "  " trims to "" and leaves room for the button.
    std::string status = trim(options.status_text.value_or(""));
    if (!status.empty()) {
        content.push_back(ui::Text::make(
            {.value = status, .size = 14, .color = ui::Colors::ON_PRIMARY, .text_align = ui::TextAlign::CENTER}));
    } else if (options.show_manage_accounts && options.on_manage_accounts) {
        // A show flag without a handler gives no button, so there is none that does nothing when
        // pressed.
        content.push_back(ui::TextButton::make({.text = _("Manage accounts"),
                                                .style = {{"color", ui::Colors::ON_PRIMARY}},
                                                .on_click = options.on_manage_accounts}));
    }
    std::string bg = options.bgcolor.value_or("");
    return ui::Container::make({
        .bgcolor = bg.empty() ? std::string(ui::Colors::PRIMARY) : bg,
        .alignment = ui::alignment::CENTER,
        // Clicks on the cover go nowhere.
        .on_click = [](ui::Event&) {},
        .content = ui::Column::make({.spacing = 28,
                                     .alignment = ui::MainAxisAlignment::CENTER,
                                     .horizontal_alignment = ui::CrossAxisAlignment::CENTER,
                                     .tight = true,
                                     .controls = content}),
        .visible = options.visible,
        .expand = true,
    });
}

}  // namespace tessal::views::controls::veilguard
