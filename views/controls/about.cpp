/*
 * Builds the info button and the dialog behind it, which shows the application version and the web
 * engine version reported by the page. A click finds a page, opens the dialog there, and the
 * dialog's Close button pops it again.
 */
#include "views/controls/about.hpp"

#include "controllers/app.hpp"
#include "core/translation/lingokit.hpp"
#include "ui/page.hpp"

namespace tessal::views::controls::about {

namespace {

// Replaces only the first %s and returns a template without one unchanged. The text is translated
// before filling, so a translation may place the value anywhere: "Version %s" with "1.2" is found
// at 8 and gives "Version 1.2".
std::string fill(std::string tmpl, const std::string& value) {
    auto at = tmpl.find("%s");
    if (at != std::string::npos) tmpl.replace(at, 2, value);
    return tmpl;
}

}  // namespace

void open_about_dialog(ui::Page& page, controllers::app::AppState*) {
    std::string engine = page.engine_version();
    if (engine.empty()) engine = _("not reported");
    auto dlg = ui::AlertDialog::make({.modal = false});
    dlg->set_icon(ui::Icon::make({.name = ui::Icons::INFO_OUTLINE, .color = ui::Colors::PRIMARY}));
    dlg->set_title(ui::Text::make({.value = "Tessal"}));
    dlg->set_content(ui::Column::make({
        .spacing = 8,
        .tight = true,
        .controls =
            {ui::Text::make({.value = fill(_("Version %s"), TESSAL_VERSION)}),
             ui::Text::make({.value = fill(_("Web engine %s"), engine), .color = ui::Colors::ON_SURFACE_VARIANT}),
             ui::Text::make({.value = _("Point of sale station for Dazo"), .color = ui::Colors::ON_SURFACE_VARIANT})},
        .width = 320,
    }));
    dlg->set_actions({ui::TextButton::make({.text = _("Close"), .on_click = [](ui::Event& e) {
                                                if (e.page) e.page->pop_dialog();
                                            }})});
    page.show_dialog(dlg);
}

ui::ControlPtr build_about_button(controllers::app::AppState* app) {
    return ui::IconButton::make({
        .icon = ui::Icons::INFO_OUTLINE,
        .on_click =
            [app](ui::Event& e) {
                // The app's page wins when there is an app, otherwise the event's page is used;
                // with neither, the click does nothing. The raw app pointer is kept by the
                // handler, so a non-null app must outlive the button.
                ui::Page* page = app ? &app->page : e.page;
                if (page) open_about_dialog(*page, app);
            },
        .tooltip = _("About"),
    });
}

}  // namespace tessal::views::controls::about
