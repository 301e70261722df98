/*
 * Builds the view for adding an account by placing the shared connection form in a card inside the
 * primary navigation. A successful connection leads to the home screen, and a footer link leads to
 * the account list when there is one to manage.
 */
#include "views/controls/account/accountnew.hpp"

#include "controllers/app.hpp"
#include "core/translation/lingokit.hpp"
#include "models/store.hpp"
#include "views/controls/account/form.hpp"
#include "views/controls/navigation.hpp"

namespace tessal::views::controls::account::accountnew {

ui::ViewPtr build(controllers::app::AccountsHost& app) {
    // The callbacks keep this pointer and run long after build() returns, so the host must outlive
    // the view.
    auto* a = &app;
    std::vector<ui::ControlPtr> footer;
    // With an empty store the footer stays empty, since there would be nothing to manage. The link
    // uses the on-primary colour because the form sits on the primary-coloured container below.
    if (!app.store.all().empty()) {
        footer.push_back(ui::TextButton::make({.text = _("Manage accounts"),
                                               .style = ui::json{{"color", ui::Colors::ON_PRIMARY}},
                                               .on_click = [a](ui::Event&) { a->show_accounts(); }}));
    }
    auto connect = form::build_connect_form(app, {.on_success = [a] { a->show_home(); }, .footer = footer});
    const bool desktop = navigation::is_desktop_nav(app);

    auto card = ui::Column::make({
        .spacing = 16,
        .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
        .scroll = ui::ScrollMode::AUTO,
        .controls = {ui::Text::make({.value = _("Add account"), .size = 22, .weight = ui::FontWeight::BOLD}),
                     // The form is drawn for the brand colour, as on the login screen.
                     ui::Container::make({.bgcolor = ui::Colors::PRIMARY,
                                          .border_radius = ui::border_radius::all(16),
                                          .padding = ui::padding::all(24),
                                          .content = connect})},
        .width = 420,
    });
    auto body = ui::Container::make({
        .padding = ui::padding::all(24),
        .alignment = desktop ? ui::alignment::CENTER : ui::alignment::TOP_LEFT,
        .content = card,
        .expand = true,
    });
    // The view has no padding of its own; the body already brings 24 on every side, and the
    // navigation can reach the edges.
    auto view = ui::View::make({.route = "/user-add", .padding = ui::padding::all(0)});
    return navigation::attach_primary_nav(
        app, view, {.selected_index = navigation::NAV_HOME, .body = body, .subtitle = _("Add account")});
}

}  // namespace tessal::views::controls::account::accountnew
