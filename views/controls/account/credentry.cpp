/*
 * Creates the styled database, username and password controls of the login form and returns them
 * as one AuthFields group. They start hidden and the database list starts empty, so the form that
 * uses them has to fill the options and reveal what it needs.
 */
#include "views/controls/account/credentry.hpp"

#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::controls::account::credentry {

// The dropdown is not listed because it already sits inside database_row; adding it too would
// place one control twice.
std::vector<ui::ControlPtr> AuthFields::controls() const { return {database_row, username, password}; }

AuthFields build_credentry() {
    const ui::json text_style = core::theme::login_field_style();
    const ui::json dropdown_style = core::theme::login_field_style({.for_text = false});

    AuthFields f;
    f.database = ui::Dropdown::make();
    f.database->set_props(dropdown_style);
    f.database->set_label(_("Database"));
    f.database->set_dense(true);
    f.database->set_expand(true);
    f.database->set_leading_icon(ui::Icons::STORAGE);
    f.database->set_options(ui::DropdownOptions{});
    f.database->set_editable(false);

    f.database_row = ui::Row::make({.controls = {f.database}});
    // Hide or show the row, not the dropdown: the dropdown's own visibility is left alone here.
    f.database_row->set_visible(false);

    f.username = ui::TextField::make();
    f.username->set_props(text_style);
    f.username->set_label(_("Username"));
    f.username->set_prefix_icon("person_outline");
    f.username->set_visible(false);

    f.password = ui::TextField::make();
    f.password->set_props(text_style);
    f.password->set_label(_("Password"));
    f.password->set_password(true);
    f.password->set_can_reveal_password(true);
    f.password->set_prefix_icon(ui::Icons::LOCK_OUTLINE);
    f.password->set_visible(false);
    return f;
}

}  // namespace tessal::views::controls::account::credentry
